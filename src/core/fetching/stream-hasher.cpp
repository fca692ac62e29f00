#include "core/fetching/stream-hasher.hpp"

#include <glib.h>

#include <cstdio>
#include <map>

#include "core/util/glib-holders.hpp"

namespace vexo {

namespace {

// Enough pieces in flight to keep every hasher busy (each is one read of the
// writer, up to 256 KiB), few enough to bound the memory they hold.
constexpr size_t max_waiting_pieces = 128;

enum class JobKind { BEGIN, DATA, FINISH, DISCARD };

}  // namespace

struct StreamHasher::Job {
    JobKind kind = JobKind::DATA;
    size_t stream = 0;
    std::unique_ptr<char[]> data;
    size_t size = 0;
    std::string path;
    long long prefix_bytes = 0;
    Done done;
};

struct StreamHasher::Worker {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Job> jobs;
    bool busy = false;
    bool closing = false;
    std::thread thread;
};

StreamHasher::StreamHasher(unsigned threads) {
    for (unsigned i = 0; i < std::max(1u, threads); ++i) {
        workers_.push_back(std::make_unique<Worker>());
        Worker* worker = workers_.back().get();
        worker->thread = std::thread([this, worker] { run(*worker); });
    }
}

StreamHasher::~StreamHasher() {
    for (auto& worker : workers_) {
        {
            std::lock_guard lock(worker->mutex);
            worker->closing = true;
        }
        worker->cv.notify_all();
    }
    for (auto& worker : workers_) worker->thread.join();
}

void StreamHasher::post(size_t stream, Job job) {
    job.stream = stream;
    Worker& worker = *workers_[stream % workers_.size()];
    {
        std::lock_guard lock(worker.mutex);
        worker.jobs.push_back(std::move(job));
    }
    worker.cv.notify_all();
}

void StreamHasher::begin(size_t stream, const std::string& path, long long prefix_bytes) {
    Job job;
    job.kind = JobKind::BEGIN;
    job.path = path;
    job.prefix_bytes = prefix_bytes;
    post(stream, std::move(job));
}

void StreamHasher::add(size_t stream, std::unique_ptr<char[]> data, size_t size) {
    {
        std::unique_lock lock(bound_mutex_);
        bound_cv_.wait(lock, [this] { return waiting_pieces_ < max_waiting_pieces; });
        ++waiting_pieces_;
    }
    Job job;
    job.data = std::move(data);
    job.size = size;
    post(stream, std::move(job));
}

void StreamHasher::finish(size_t stream, Done done) {
    Job job;
    job.kind = JobKind::FINISH;
    job.done = std::move(done);
    post(stream, std::move(job));
}

void StreamHasher::discard(size_t stream) {
    Job job;
    job.kind = JobKind::DISCARD;
    post(stream, std::move(job));
}

void StreamHasher::drain() {
    for (auto& worker : workers_) {
        std::unique_lock lock(worker->mutex);
        worker->cv.wait(lock, [&] { return worker->jobs.empty() && !worker->busy; });
    }
}

namespace {

// Hashes the first `bytes` of the file at `path`; false when they cannot be read.
bool hash_prefix(GChecksum* checksum, const std::string& path, long long bytes) {
    if (bytes <= 0) return true;
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return false;
    std::vector<unsigned char> buffer(1 << 16);
    while (bytes > 0) {
        const size_t want = static_cast<size_t>(std::min<long long>(bytes, static_cast<long long>(buffer.size())));
        const size_t count = std::fread(buffer.data(), 1, want, file.get());
        if (count == 0) return false;
        g_checksum_update(checksum, buffer.data(), static_cast<gssize>(count));
        bytes -= static_cast<long long>(count);
    }
    return true;
}

}  // namespace

void StreamHasher::run(Worker& worker) {
    // A stream whose prefix could not be read has no checksum but stays known.
    std::map<size_t, GChecksumPtr> checksums;
    while (true) {
        Job job;
        {
            std::unique_lock lock(worker.mutex);
            worker.busy = false;
            worker.cv.notify_all();
            worker.cv.wait(lock, [&] { return worker.closing || !worker.jobs.empty(); });
            if (worker.jobs.empty()) return;
            job = std::move(worker.jobs.front());
            worker.jobs.pop_front();
            worker.busy = true;
        }
        switch (job.kind) {
            case JobKind::BEGIN: {
                GChecksumPtr checksum(g_checksum_new(G_CHECKSUM_SHA256));
                if (!hash_prefix(checksum.get(), job.path, job.prefix_bytes)) checksum.reset();
                checksums[job.stream] = std::move(checksum);
                break;
            }
            case JobKind::DATA: {
                const auto found = checksums.find(job.stream);
                if (found != checksums.end() && found->second) {
                    g_checksum_update(found->second.get(), reinterpret_cast<const guchar*>(job.data.get()),
                                      static_cast<gssize>(job.size));
                }
                job.data.reset();
                {
                    std::lock_guard lock(bound_mutex_);
                    --waiting_pieces_;
                }
                bound_cv_.notify_one();
                break;
            }
            case JobKind::FINISH: {
                std::optional<std::string> digest;
                const auto found = checksums.find(job.stream);
                if (found != checksums.end() && found->second) digest = g_checksum_get_string(found->second.get());
                if (found != checksums.end()) checksums.erase(found);
                job.done(digest);
                break;
            }
            case JobKind::DISCARD:
                checksums.erase(job.stream);
                break;
        }
    }
}

}  // namespace vexo
