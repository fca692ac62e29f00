// Fills the provided map (virtual name -> its providers) from the "Provides"
// fields of records handed over in reading order. Each name's providers are
// listed once each, in the order their records came.
//
// On a large index the map is filled on threads of its own, each owning the
// names of one share, so that no name's list depends on how many there are:
// every thread takes every record in order and adds only the names of its
// share; `finish` puts the shares together.
//
// Threads: `add` and `finish` are called on one thread, the scan's.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/deb/package.hpp"
#include "core/util/mutex.hpp"

namespace vexo {

class ProvidedMapBuilder {
public:
    /// Adds to `target`, which must outlive the builder.
    explicit ProvidedMapBuilder(ProvidedMap& target);
    /// Joins the threads, leaving the target as it was if `finish` was not called.
    ~ProvidedMapBuilder();
    ProvidedMapBuilder(const ProvidedMapBuilder&) = delete;
    ProvidedMapBuilder& operator=(const ProvidedMapBuilder&) = delete;

    /// From here on, the records go to `threads` threads of their own. Only
    /// while the target is empty and before the first `add`.
    void start_threads(unsigned threads);
    /// Adds the names the record provides, after those of the records before.
    void add(const std::shared_ptr<Package>& record);
    /// No more records come: the threads finish on their own, and the last
    /// one to end moves what they made into the target.
    void close();
    /// Closes and waits for the threads; the target is then complete.
    void finish();
    /// After `finish`: the lists of the target that this builder gave a
    /// second provider (all that have several, when the target started empty).
    const std::vector<std::string*>& lists_with_several() const { return lists_with_several_; }

private:
    using Batch = std::vector<std::shared_ptr<Package>>;

    // The batches of records handed to one share's thread, in order. Every
    // share reads the same batches: one reference per batch, not per record.
    class Batches {
    public:
        void put(std::shared_ptr<const Batch> batch);
        /// No more batches will come.
        void close();
        /// Waits for batches and moves them into `taken` (which must be
        /// empty); false once the queue is closed and everything is taken.
        bool take(std::vector<std::shared_ptr<const Batch>>& taken);

    private:
        Mutex mutex_;
        std::condition_variable_any changed_;
        std::vector<std::shared_ptr<const Batch>> batches_ GUARDED_BY(mutex_);
        bool closed_ GUARDED_BY(mutex_) = false;
    };

    // One share of the virtual names, with what speeds up its look-ups.
    struct Share {
        ProvidedMap* map = nullptr;
        ProvidedMap own;  // the map of a share filled on a thread
        unsigned index = 0;
        unsigned count = 1;
        std::string key_buffer;
        std::vector<std::string_view> keys;
        std::optional<ProvidedMap::iterator> near;  // the entry of the previous look-up
        // Provider names of the virtual names that have many, for a
        // membership test that does not read the whole list each time.
        std::unordered_map<std::string, std::unordered_set<std::string>> many_providers;
        std::vector<std::string*> lists_with_several;  // in the map's nodes, which the merge keeps
        Batches batches;
        std::thread thread;
    };

    static void add_to(Share& share, const Package& record);
    void put_batch();
    void merge_shares();
    void stop_threads();

    ProvidedMap& target_;
    std::vector<std::unique_ptr<Share>> shares_;
    Batch batch_;
    std::vector<std::string*> lists_with_several_;
    std::atomic<unsigned> running_{0};  // share threads still adding
    bool threaded_ = false;
    bool added_ = false;
    std::atomic<bool> closed_{false};
};

}  // namespace vexo
