// StreamHasher computes the SHA256 of files while they are written, on
// threads of its own: the writer hands each written piece over and goes on
// reading, so a file's digest is ready when its last byte has arrived
// instead of being read back and hashed after. One stream's pieces are
// hashed in order on one thread; the pieces waiting are bounded, and a
// writer that gets ahead of the hashers waits for them.
//
// Locking: each thread's queue has its mutex; the checksums belong to their
// thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vexo {

class StreamHasher {
public:
    using Done = std::function<void(const std::optional<std::string>& sha256)>;

    explicit StreamHasher(unsigned threads);
    /// Hashes what is queued and joins the threads.
    ~StreamHasher();
    StreamHasher(const StreamHasher&) = delete;
    StreamHasher& operator=(const StreamHasher&) = delete;

    /// Starts the digest of `stream`, first over the `prefix_bytes` the file
    /// at `path` held before (a resumed file).
    void begin(size_t stream, const std::string& path, long long prefix_bytes);
    /// The next written piece of `stream`.
    void add(size_t stream, std::unique_ptr<char[]> data, size_t size);
    /// Calls `done` on a hashing thread once every piece of `stream` is hashed
    /// (std::nullopt when its prefix could not be read).
    void finish(size_t stream, Done done);
    /// Forgets `stream` (its file did not arrive).
    void discard(size_t stream);
    /// Waits until everything queued has been hashed.
    void drain();

private:
    struct Job;
    struct Worker;
    void post(size_t stream, Job job);
    void run(Worker& worker);

    std::vector<std::unique_ptr<Worker>> workers_;
    // The pieces waiting, over all threads.
    std::mutex bound_mutex_;
    std::condition_variable bound_cv_;
    size_t waiting_pieces_ = 0;
};

}  // namespace vexo
