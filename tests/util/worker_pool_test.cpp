// The blocking pool: its bounds, and a stop that lets queued work finish and joins every thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "util/worker_pool.h"

namespace {

// Holds the tasks given to it until released.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    void wait() {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return open; });
    }
    void release() {
        std::lock_guard lock(mu);
        open = true;
        cv.notify_all();
    }
};

TEST(WorkerPool, RefusesPastItsThreadsAndQueueAndStopRunsWhatWasQueued) {
    util::WorkerPool pool(2, 1);
    Gate gate;
    std::atomic<int> started{0}, ran{0};
    auto task = [&] {
        ++started;
        gate.wait();
        ++ran;
    };
    EXPECT_TRUE(pool.try_submit(task));
    EXPECT_TRUE(pool.try_submit(task));
    while (started.load() < 2) std::this_thread::yield();
    EXPECT_TRUE(pool.try_submit(task)) << "one may wait";
    EXPECT_FALSE(pool.try_submit(task)) << "both threads busy and the queue full";
    std::thread stopper([&] { pool.stop(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ran.load(), 0) << "stop waits for the tasks";
    gate.release();
    stopper.join();
    EXPECT_EQ(ran.load(), 3) << "the queued task ran too";
    EXPECT_FALSE(pool.try_submit(task)) << "a stopped pool takes nothing";
    pool.stop();
}

// Many submitters against a small pool: every accepted task runs exactly once, and the
// destructor returns with no thread left behind.
TEST(WorkerPool, EveryAcceptedTaskRunsOnceUnderConcurrentSubmitters) {
    std::atomic<int> accepted{0}, ran{0};
    {
        util::WorkerPool pool(4, 8);
        std::vector<std::thread> submitters;
        for (int t = 0; t < 6; ++t)
            submitters.emplace_back([&] {
                for (int i = 0; i < 500; ++i)
                    if (pool.try_submit([&] { ++ran; })) ++accepted;
            });
        for (auto& s : submitters) s.join();
    }
    EXPECT_GT(accepted.load(), 0);
    EXPECT_EQ(ran.load(), accepted.load());
}

}  // namespace
