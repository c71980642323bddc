/*
 * Passes a ring of buffers from one coroutine to several stages. The coroutine alternates
 * acquire() and submit(), then awaits finish(); submit() posts a drain to the blocking pool for
 * each idle stage, and a drain works until its stage has caught up or the pipeline has failed.
 * Both sides meet in the counters under mu_, and a stage that moves them wakes the coroutine
 * through the single stored waiter.
 */
#include "upload/pipeline.h"

#include <algorithm>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/worker_pool.h"

namespace upload {

std::shared_ptr<Pipeline> Pipeline::make(std::vector<Stage> stages, std::size_t slots, std::size_t slot_size) {
    return std::shared_ptr<Pipeline>(new Pipeline(std::move(stages), slots, slot_size));
}

Pipeline::Pipeline(std::vector<Stage> stages, std::size_t slots, std::size_t slot_size)
    : stages_(std::move(stages)), slots_(std::max<std::size_t>(1, slots)), slot_size_(slot_size),
      consumed_(stages_.size(), 0), running_(stages_.size(), false) {
    // Untouched pages cost nothing, so a small upload pays for what it sends only.
    for (auto& s : slots_) s.data = std::make_unique_for_overwrite<char[]>(slot_size_);
}

uint64_t Pipeline::slowest() const {
    return consumed_.empty() ? produced_ : *std::min_element(consumed_.begin(), consumed_.end());
}

// After a failure unread buffers no longer count, but a running stage must still return, as it may
// be reading a slot.
bool Pipeline::settled() const {
    const bool idle = std::none_of(running_.begin(), running_.end(), [](bool r) { return r; });
    return idle && (failure_ || slowest() == produced_);
}

void Pipeline::fail(util::Error e) {
    // The first failure stays; a later one, or a cancel() after it, is dropped.
    if (!failure_) failure_ = std::move(e);
}

Pipeline::Waiter Pipeline::take_waiter() { return std::exchange(waiter_, Waiter{}); }

http::Task<void> Pipeline::wait_for(std::function<bool()> ready) {
    auto ex = co_await boost::asio::this_coro::executor;
    // A named initiation: GCC 12 destroys a temporary with captures in a co_await expression
    // twice.
    auto initiation = [this, ex, &ready](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        // The loop counts the resumption as work until the stage's thread is out of post(): a
        // loop that ran out of work could otherwise end, and go, while that thread still
        // signals it.
        auto work = std::make_shared<boost::asio::executor_work_guard<boost::asio::any_io_executor>>(ex);
        Waiter resume = [h, ex, work] {
            boost::asio::post(ex, [h] { (*h)(); });
            work->reset();
        };
        // Checked again under the lock that stores the waiter: a stage finishing since the loop's
        // own check found no waiter to wake, and its signal would otherwise be lost.
        std::unique_lock lock(mu_);
        if (!ready()) {
            waiter_ = std::move(resume);
            return;
        }
        lock.unlock();
        resume();
    };
    // A stage wakes the waiter after each buffer, whether or not the condition holds by then, so
    // every resumption checks again.
    for (;;) {
        {
            std::lock_guard lock(mu_);
            if (ready()) co_return;
        }
        co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(initiation,
                                                                                           boost::asio::use_awaitable);
    }
}

http::Task<std::span<char>> Pipeline::acquire() {
    // With 8 slots, 8 buffers produced and the slowest stage at 0, 8 - 0 < 8 fails and the
    // coroutine waits. Once that stage has passed buffer 0, 8 - 1 < 8 holds and buffer 8 reuses
    // slot 0.
    co_await wait_for([this] { return failure_ || produced_ - slowest() < slots_.size(); });
    std::lock_guard lock(mu_);
    if (failure_) co_return std::span<char>{};
    co_return std::span<char>(slots_[produced_ % slots_.size()].data.get(), slot_size_);
}

void Pipeline::submit(std::size_t n) {
    std::vector<std::size_t> idle;
    {
        std::lock_guard lock(mu_);
        // An upload that ends exactly at a buffer's edge submits 0 bytes: nothing is published and
        // the slot stays free.
        if (failure_ || n == 0) return;
        slots_[produced_ % slots_.size()].size = std::min(n, slot_size_);
        ++produced_;
        for (std::size_t i = 0; i < stages_.size(); ++i)
            if (!running_[i]) {
                // Set under the lock, before the drain is posted, so that a second submit() cannot
                // start another drain of this stage and break its order.
                running_[i] = true;
                idle.push_back(i);
            }
    }
    start(std::move(idle));
}

void Pipeline::start(std::vector<std::size_t> stages) {
    for (std::size_t i : stages) {
        auto task = [self = shared_from_this(), i]() mutable {
            Pipeline& p = *self;
            p.drain(i, std::move(self));
        };
        if (util::blocking_pool().try_submit(std::move(task))) continue;
        Waiter w;
        {
            std::lock_guard lock(mu_);
            // No drain will run to clear the flag, and finish() would wait for this stage forever.
            running_[i] = false;
            fail(util::Error(util::Errc::busy, "the blocking pool is full"));
            w = take_waiter();
        }
        if (w) w();
    }
}

void Pipeline::drain(std::size_t stage, std::shared_ptr<Pipeline> keep) {
    for (;;) {
        uint64_t n;
        {
            std::unique_lock lock(mu_);
            // The check and the clearing of the flag share one lock: a concurrent submit() is
            // either seen here or finds the stage idle and starts it again.
            if (failure_ || consumed_[stage] == produced_) {
                running_[stage] = false;
                Waiter w = take_waiter();
                lock.unlock();
                // Let go first: a coroutine that finish() resumes holds the last reference.
                keep.reset();
                if (w) w();
                return;
            }
            n = consumed_[stage];
        }
        const Slot& slot = slots_[n % slots_.size()];
        auto s = stages_[stage](std::string_view(slot.data.get(), slot.size));
        Waiter w;
        {
            std::lock_guard lock(mu_);
            if (!s)
                fail(s.error());
            else
                ++consumed_[stage];
            w = take_waiter();
        }
        if (w) w();
    }
}

http::Task<util::Status> Pipeline::finish() {
    co_await wait_for([this] { return settled(); });
    std::lock_guard lock(mu_);
    if (failure_) co_return *failure_;
    co_return util::ok();
}

// Returns without waiting for the stages; finish() must still be awaited to know that they have
// stopped.
void Pipeline::cancel(util::Error why) {
    Waiter w;
    {
        std::lock_guard lock(mu_);
        fail(std::move(why));
        w = take_waiter();
    }
    if (w) w();
}

}  // namespace upload
