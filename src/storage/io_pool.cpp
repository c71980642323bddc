/*
 * Runs queued functions on a fixed set of threads, and lets one caller bound how many of its own
 * tasks are outstanding. A task goes from TaskGroup::run through IoPool::post to the shared queue;
 * when it ends it gives its place back under the group's mutex and records a failure there. Called
 * on a pool thread, run() bypasses the queue and the limit.
 */
#include "storage/io_pool.h"

#include <deque>
#include <thread>
#include <vector>

namespace storage {
namespace {

thread_local bool pool_thread = false;

}  // namespace

struct IoPool::State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    bool stopping = false;
    std::vector<std::thread> threads;
};

IoPool::IoPool(std::size_t threads) : state_(std::make_shared<State>()) {
    for (std::size_t i = 0; i < threads; ++i)
        state_->threads.emplace_back([s = state_] {
            pool_thread = true;
            for (;;) {
                std::function<void()> f;
                {
                    std::unique_lock lock(s->mu);
                    s->cv.wait(lock, [&] { return s->stopping || !s->queue.empty(); });
                    // Stopping alone does not end a thread: the queue is drained first, so a task
                    // posted before destruction still runs and a group waiting for it is released.
                    if (s->queue.empty()) return;
                    f = std::move(s->queue.front());
                    s->queue.pop_front();
                }
                f();
            }
        });
}

IoPool::~IoPool() {
    {
        std::lock_guard lock(state_->mu);
        state_->stopping = true;
    }
    state_->cv.notify_all();
    for (auto& t : state_->threads) t.join();
}

void IoPool::post(std::function<void()> f) {
    {
        std::lock_guard lock(state_->mu);
        state_->queue.push_back(std::move(f));
    }
    state_->cv.notify_one();
}

bool IoPool::on_pool_thread() { return pool_thread; }

util::Status TaskGroup::run(std::function<util::Status()> f) {
    if (IoPool::on_pool_thread()) {
        // Waiting here for other pool threads could wait for ever once all of them do so.
        {
            std::lock_guard lock(mu_);
            if (failure_) return *failure_;
        }
        auto s = f();
        done(s);
        std::lock_guard lock(mu_);
        if (failure_) return *failure_;
        return util::ok();
    }
    {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return failure_ || running_ < limit_; });
        if (failure_) return *failure_;
        ++running_;
    }
    pool_.post([this, f = std::move(f)] {
        bool skip;
        {
            std::lock_guard lock(mu_);
            skip = failure_.has_value();
        }
        // A skipped task still goes through the bookkeeping below, or running_ would never reach 0
        // and wait() would hang.
        auto s = skip ? util::Status(util::ok()) : f();
        std::lock_guard lock(mu_);
        --running_;
        if (!s && !failure_) failure_ = s.error();
        // Notified with the lock held: once wait() can see running_ at 0 the group may be
        // destroyed, so nothing of it may be touched after the unlock.
        cv_.notify_all();
    });
    return util::ok();
}

void TaskGroup::done(util::Status s) {
    std::lock_guard lock(mu_);
    if (!s && !failure_) failure_ = s.error();
}

util::Status TaskGroup::wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ == 0; });
    if (failure_) return *failure_;
    return util::ok();
}

}  // namespace storage
