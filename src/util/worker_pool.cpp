#include "util/worker_pool.h"

#include <chrono>
#include <thread>

namespace util {

WorkerPool::WorkerPool(std::size_t max_threads) : max_threads_(max_threads) {}

void WorkerPool::submit(std::function<void()> task) {
    std::unique_lock lock(mu_);
    queue_.push_back(std::move(task));
    if (idle_ >= queue_.size() || threads_ >= max_threads_) {
        lock.unlock();
        cv_.notify_one();
        return;
    }
    ++threads_;
    lock.unlock();
    std::thread([this] { run(); }).detach();
}

void WorkerPool::run() {
    std::unique_lock lock(mu_);
    for (;;) {
        ++idle_;
        bool got = cv_.wait_for(lock, std::chrono::seconds(60), [&] { return !queue_.empty(); });
        --idle_;
        if (!got) {
            --threads_;
            return;
        }
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
    }
}

WorkerPool& blocking_pool() {
    static WorkerPool* pool = new WorkerPool();
    return *pool;
}

}  // namespace util
