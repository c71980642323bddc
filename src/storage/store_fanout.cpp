/*
 * Runs a ring of buffers between one reading thread and one thread per stage. The reader fills a
 * slot outside the lock and publishes it by raising produced_; each stage works through the
 * published buffers with its own cursor in consumed_. One condition variable signals progress, end
 * and failure alike. Nothing resets this state, so an object serves a single run.
 */
#include "storage/store_fanout.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace storage {

Fanout::Fanout(std::vector<Stage> stages) : stages_(std::move(stages)), slots_(kSlots), consumed_(stages_.size(), 0) {
    // Untouched pages cost nothing, so a small store pays for what it reads only.
    for (auto& s : slots_) s.data = std::make_unique_for_overwrite<char[]>(kSlotSize);
}

void Fanout::fail(util::Error e) {
    if (!failure_) failure_ = std::move(e);
    cv_.notify_all();
}

uint64_t Fanout::slowest() const {
    // Without stages the difference to produced_ is 0, so the reader never waits.
    return consumed_.empty() ? produced_ : *std::min_element(consumed_.begin(), consumed_.end());
}

void Fanout::consume(std::size_t stage) {
    for (;;) {
        uint64_t n;
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return failure_ || ended_ || consumed_[stage] < produced_; });
            // The end of the stream alone does not stop a stage: it first works off the buffers
            // still published.
            if (failure_ || consumed_[stage] == produced_) return;
            n = consumed_[stage];
        }
        const Slot& slot = slots_[n % kSlots];
        auto s = stages_[stage](std::string_view(slot.data.get(), slot.size));
        std::lock_guard lock(mu_);
        if (!s) return fail(s.error());
        ++consumed_[stage];
        cv_.notify_all();
    }
}

util::Status Fanout::run(const ReadFn& read) {
    std::vector<std::thread> threads;
    threads.reserve(stages_.size());
    try {
        for (std::size_t i = 0; i < stages_.size(); ++i) threads.emplace_back([this, i] { consume(i); });
    } catch (const std::system_error& e) {
        std::lock_guard lock(mu_);
        // The failure makes the loop below stop before reading, and the threads already started
        // are still joined.
        fail(util::wrap("failed to start store thread", util::Error(e.what())));
    }
    for (;;) {
        {
            std::unique_lock lock(mu_);
            // With produced_ at 7 and the slowest stage at 3, the reader waits, because buffer 7
            // would overwrite slot 3, which still holds buffer 3.
            cv_.wait(lock, [&] { return failure_ || produced_ - slowest() < kSlots; });
            if (failure_) break;
        }
        Slot& slot = slots_[produced_ % kSlots];
        auto n = read(slot.data.get(), kSlotSize);
        std::lock_guard lock(mu_);
        if (!n) {
            fail(n.error());
            break;
        }
        if (*n == 0) {
            ended_ = true;
            cv_.notify_all();
            break;
        }
        slot.size = *n;
        ++produced_;
        cv_.notify_all();
    }
    for (auto& t : threads) t.join();
    if (failure_) return *failure_;
    return util::ok();
}

}  // namespace storage
