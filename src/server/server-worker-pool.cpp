/*
 * Runs queued jobs on long-lived threads: run() appends a job and wakes one thread, and work()
 * takes the oldest and calls it with the lock released.
 */
#include "server/server-worker-pool.hpp"

#include <algorithm>

namespace vexo {

WorkerPool::WorkerPool(size_t threads, size_t max_waiting) : max_waiting_(max_waiting) {
    threads_.reserve(std::max<size_t>(threads, 1));
    for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
    // Outlives the locked block and the joins, so the dropped jobs are destroyed without mutex_
    // held.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(waiting_);
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
}

bool WorkerPool::run(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || waiting_.size() >= max_waiting_) return false;
        waiting_.push_back(std::move(job));
    }
    wake_.notify_one();
    return true;
}

size_t WorkerPool::default_threads() {
    // 6 processors give 3 threads and 16 give 4; an unknown count is reported as 0 and gives 2.
    return std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 2, 4);
}

void WorkerPool::work() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            while (!stopping_ && waiting_.empty()) wake_.wait(lock);
            // Tested before the queue, so stopping wins over waiting jobs.
            if (stopping_) return;
            job = std::move(waiting_.front());
            waiting_.pop_front();
        }
        job();
    }
}

}  // namespace vexo
