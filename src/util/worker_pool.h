// The pool of threads for blocking work (SQLite, disk, hashing, relay round trips): a fixed
// number of threads and a bounded queue. A full queue refuses the task instead of letting
// callers pile up, so the caller can answer "busy" at once. Threads start on first use and
// idle ones retire after a minute.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace util {

class WorkerPool {
public:
    WorkerPool(std::size_t max_threads, std::size_t max_queued);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // False, and the task is dropped, when every thread is busy and the queue is full.
    bool try_submit(std::function<void()> task);
    // Changes the bounds; taken at start, before the pool is busy.
    void resize(std::size_t max_threads, std::size_t max_queued);

    std::size_t max_threads() const;
    std::size_t queued() const;

private:
    void run();

    mutable std::mutex mu_;  // guards everything below
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    std::size_t max_threads_;
    std::size_t max_queued_;
};

// The process-wide pool, sized from the core count until the configuration resizes it.
// Never destroyed, so detached workers outlive static destruction.
WorkerPool& blocking_pool();

}  // namespace util
