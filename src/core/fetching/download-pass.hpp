// The hand-over of one pass over the download queue, shared by the queue and
// the runs of each program.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <utility>

#include "core/fetching/download-manager.hpp"
#include "core/util/mutex.hpp"

namespace vexo {

// The transfers of one pass over the queue hand their ended items to one
// checking thread, so a file is verified off the thread that reads the
// programs' output and while other files still arrive.
class DownloadManager::Pass {
public:
    void push(size_t index, DownloadResult result) {
        {
            std::lock_guard lock(mutex_);
            ended_.emplace_back(index, std::move(result));
        }
        cv_.notify_one();
    }
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        cv_.notify_all();
    }
    // Blocks until an item arrives; false once closed and drained.
    bool pop(size_t& index, DownloadResult& result) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return closed_ || !ended_.empty(); });
        if (ended_.empty()) return false;
        index = ended_.front().first;
        result = std::move(ended_.front().second);
        ended_.pop_front();
        return true;
    }
    // Waits up to `period`; true when the pass has ended.
    bool wait_done(std::chrono::milliseconds period) {
        std::unique_lock lock(mutex_);
        return done_cv_.wait_for(lock, period, [this] { return transfers_done_; });
    }
    void transfers_ended() {
        {
            std::lock_guard lock(mutex_);
            transfers_done_ = true;
        }
        done_cv_.notify_all();
    }

private:
    Mutex mutex_;
    std::condition_variable_any cv_;
    std::condition_variable_any done_cv_;
    std::deque<std::pair<size_t, DownloadResult>> ended_;
    bool closed_ = false;
    bool transfers_done_ = false;
};

}  // namespace vexo
