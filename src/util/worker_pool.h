// A pool of threads for blocking work that grows when every thread is busy, so one slow task
// (a database wait, a relay round trip) never delays the others. Idle threads retire.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace util {

class WorkerPool {
public:
    explicit WorkerPool(std::size_t max_threads = 4096);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void submit(std::function<void()> task);

private:
    void run();

    std::mutex mu_;  // guards everything below
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    std::size_t max_threads_;
};

// The process-wide pool; never destroyed, so detached workers outlive static destruction.
WorkerPool& blocking_pool();

}  // namespace util
