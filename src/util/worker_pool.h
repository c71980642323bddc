// The pool of threads for blocking work (SQLite, disk, hashing, relay round trips): a fixed
// number of threads and a bounded queue. A full queue refuses the task instead of letting
// callers pile up, so the caller can answer "busy" at once. Threads start on first use and
// idle ones retire after a minute; every thread is joined (a retired one by the next submit or
// by stop), none is detached.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace util {

class WorkerPool {
public:
    WorkerPool(std::size_t max_threads, std::size_t max_queued);
    // Stops and joins.
    ~WorkerPool() { stop(); }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // False, and the task is dropped, when every thread is busy and the queue is full.
    bool try_submit(std::function<void()> task);
    // Changes the bounds; taken at start, before the pool is busy.
    void resize(std::size_t max_threads, std::size_t max_queued);

    std::size_t max_threads() const;
    std::size_t queued() const;
    // Tasks already queued still run; later ones are refused. Returns once every thread has
    // ended. Idempotent; not from a pool thread.
    void stop();

private:
    using Threads = std::list<std::thread>;
    void run(Threads::iterator self);
    // Joins the threads that have retired; called with mu_ not held.
    void join_retired();

    mutable std::mutex mu_;          // guards everything below
    std::condition_variable cv_;     // a task queued, or stopping
    std::condition_variable ended_;  // the last thread retired
    std::deque<std::function<void()>> queue_;
    Threads threads_;                   // running, each with its own entry
    std::vector<std::thread> retired_;  // ended or ending, to be joined
    std::size_t idle_ = 0;
    bool stopping_ = false;
    std::size_t max_threads_;
    std::size_t max_queued_;
};

// The process-wide pool, sized from the core count until the configuration resizes it. The
// program ends without destroying it: handlers still running are cut, not waited for.
WorkerPool& blocking_pool();

}  // namespace util
