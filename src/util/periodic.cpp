/*
 * Runs a tick on one thread that sleeps on a condition variable and drops the mutex while the tick
 * runs, so wake() and stop() can set their flags meanwhile.
 */
#include "util/periodic.h"

namespace util {

void PeriodicWorker::start(std::chrono::nanoseconds interval, std::function<void()> tick) {
    std::lock_guard lock(mu_);
    if (stopping_ || thread_.joinable()) return;
    tick_ = std::move(tick);
    thread_ = std::thread([this, interval] { run(interval); });
}

void PeriodicWorker::wake() {
    {
        std::lock_guard lock(mu_);
        woken_ = true;
    }
    cv_.notify_all();
}

void PeriodicWorker::stop() {
    std::thread ending;
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        // Taken under the lock so one caller joins; joined outside it, since run() needs mu_ to
        // see stopping_.
        ending = std::move(thread_);
    }
    cv_.notify_all();
    if (ending.joinable()) ending.join();
}

void PeriodicWorker::run(std::chrono::nanoseconds interval) {
    std::unique_lock lock(mu_);
    for (;;) {
        cv_.wait_for(lock, interval, [this] { return stopping_ || woken_; });
        if (stopping_) return;
        // Cleared before the tick, so a wake() during it brings another.
        woken_ = false;
        lock.unlock();
        tick_();
        lock.lock();
    }
}

}  // namespace util
