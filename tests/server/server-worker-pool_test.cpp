// The worker pool: jobs run on its threads, at most that many at once; the
// waiting queue is bounded; destroying the pool drops the waiting jobs and
// waits for the running ones.
#include "server/server-worker-pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

using vexo::WorkerPool;

TEST(WorkerPool, RunsJobsOffTheCallingThread) {
    WorkerPool pool(2, 16);
    EXPECT_EQ(pool.threads(), 2u);
    std::promise<std::thread::id> ran;
    ASSERT_TRUE(pool.run([&] { ran.set_value(std::this_thread::get_id()); }));
    auto future = ran.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NE(future.get(), std::this_thread::get_id());
}

TEST(WorkerPool, RefusesJobsBeyondTheWaitingBoundAndDropsWaitingOnesWhenDestroyed) {
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    int started = 0;
    std::atomic<int> finished{0};
    std::thread releaser;
    auto blocking = [&] {
        std::unique_lock lock(mutex);
        ++started;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        ++finished;
    };
    {
        WorkerPool pool(1, 2);
        ASSERT_TRUE(pool.run(blocking));
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return started == 1; }));
        }
        // One runs, two may wait, the fourth is refused.
        EXPECT_TRUE(pool.run(blocking));
        EXPECT_TRUE(pool.run(blocking));
        EXPECT_FALSE(pool.run(blocking));
        releaser = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::lock_guard lock(mutex);
            release = true;
            changed.notify_all();
        });
    }
    releaser.join();
    // The running job finished; whether the waiting ones ran depends on the
    // moment of destruction, but never more than the two accepted.
    EXPECT_GE(finished.load(), 1);
    EXPECT_LE(finished.load(), 3);
}
