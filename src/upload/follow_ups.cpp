/*
 * Hands tasks from post() to one worker thread, which runs them one at a time in the order they
 * were queued; the mutex is held only while the queue changes hands.
 */
#include "upload/follow_ups.h"

namespace upload {

FollowUps::FollowUps(std::size_t capacity) : capacity_(capacity), worker_([this] { run(); }) {}

FollowUps::~FollowUps() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    worker_.join();
}

bool FollowUps::post(std::function<void()> task) {
    {
        std::lock_guard lock(mu_);
        if (stopping_ || queue_.size() >= capacity_) return false;
        queue_.push_back(std::move(task));
    }
    cv_.notify_all();
    return true;
}

void FollowUps::run() {
    std::unique_lock lock(mu_);
    for (;;) {
        cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // Empty here means stopping, so tasks queued before the destructor began still run.
        if (queue_.empty()) return;
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();
        lock.lock();
    }
}

}  // namespace upload
