/*
 * Runs submitted tasks on threads that start on demand and end themselves. try_submit queues a
 * task, then wakes an idle thread or starts a new one. A thread that waits a minute in vain, or
 * finds the queue empty while stopping, moves its own handle to retired_, because it cannot join
 * itself; the next try_submit or stop joins it. mu_ is released while a task runs.
 */
#include "util/worker_pool.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace util {

WorkerPool::WorkerPool(std::size_t max_threads, std::size_t max_queued)
    : max_threads_(std::max<std::size_t>(1, max_threads)), max_queued_(max_queued) {}

bool WorkerPool::try_submit(std::function<void()> task) {
    join_retired();
    std::unique_lock lock(mu_);
    if (stopping_) return false;
    // Tasks that idle threads are about to take do not count as waiting: 3 queued with 2 idle is
    // 1.
    const std::size_t waiting = queue_.size() >= idle_ ? queue_.size() - idle_ : 0;
    if (idle_ == 0 && threads_.size() >= max_threads_ && waiting >= max_queued_) return false;
    queue_.push_back(std::move(task));
    if (idle_ >= queue_.size() || threads_.size() >= max_threads_) {
        lock.unlock();
        cv_.notify_one();
        return true;
    }
    // The thread takes mu_ first, so its entry is filled in before it looks at it.
    auto self = threads_.emplace(threads_.end());
    *self = std::thread([this, self] { run(self); });
    return true;
}

void WorkerPool::join_retired() {
    std::vector<std::thread> done;
    {
        std::lock_guard lock(mu_);
        done.swap(retired_);
    }
    for (auto& t : done) t.join();
}

void WorkerPool::stop() {
    {
        // Threads retire themselves once the queue is empty.
        std::unique_lock lock(mu_);
        stopping_ = true;
        cv_.notify_all();
        ended_.wait(lock, [&] { return threads_.empty(); });
    }
    join_retired();
}

void WorkerPool::resize(std::size_t max_threads, std::size_t max_queued) {
    std::lock_guard lock(mu_);
    max_threads_ = std::max<std::size_t>(1, max_threads);
    max_queued_ = max_queued;
}

std::size_t WorkerPool::max_threads() const {
    std::lock_guard lock(mu_);
    return max_threads_;
}

std::size_t WorkerPool::queued() const {
    std::lock_guard lock(mu_);
    return queue_.size();
}

void WorkerPool::run(Threads::iterator self) {
    std::unique_lock lock(mu_);
    for (;;) {
        ++idle_;
        bool got = cv_.wait_for(lock, std::chrono::seconds(60), [&] { return !queue_.empty() || stopping_; });
        --idle_;
        if (!got || queue_.empty()) {
            retired_.push_back(std::move(*self));
            threads_.erase(self);
            if (threads_.empty()) ended_.notify_all();
            return;
        }
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();
        // Destroys the task's captures before mu_ is taken again; a destructor that called into
        // the pool would otherwise deadlock.
        task = nullptr;
        lock.lock();
    }
}

WorkerPool& blocking_pool() {
    static WorkerPool* pool = [] {
        // 2 cores give 8 threads, 16 give 32, and 64 are capped at 64.
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        return new WorkerPool(std::clamp<std::size_t>(2 * cores, 8, 64), 1024);
    }();
    return *pool;
}

}  // namespace util
