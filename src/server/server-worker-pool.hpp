// WorkerPool: a fixed number of threads that run the heavy commands (closures,
// searches, list building) so that the main loop stays free for the quick ones.
//
// Threads: run() may be called from any thread; jobs run on the pool's
// threads in the order they were accepted, as many at once as there are
// threads. The queue is guarded by mutex_, which is held only to put a job in
// or take one out, never while a job runs. The waiting queue is bounded:
// run() refuses a job once max_waiting are waiting, so a flood of requests
// costs a bounded amount of memory. Destroying the pool drops the jobs still
// waiting and waits for the running ones.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/util/mutex.hpp"

namespace vexo {

class WorkerPool {
public:
    WorkerPool(size_t threads, size_t max_waiting);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    /// Queues the job; false (and the job dropped) when max_waiting jobs already wait.
    bool run(std::function<void()> job);
    size_t threads() const { return threads_.size(); }

    /// The threads the program gives its heavy commands: half the processors, from 2 to 4.
    static size_t default_threads();

private:
    void work();

    Mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<std::function<void()>> waiting_ GUARDED_BY(mutex_);
    size_t max_waiting_;
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::vector<std::thread> threads_;
};

}  // namespace vexo
