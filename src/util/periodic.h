// Background work that runs every interval on a thread of its own: started, woken early,
// stopped and joined by its owner; never detached.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace util {

class PeriodicWorker {
public:
    PeriodicWorker() = default;
    // Stops and joins.
    ~PeriodicWorker() { stop(); }
    PeriodicWorker(const PeriodicWorker&) = delete;
    PeriodicWorker& operator=(const PeriodicWorker&) = delete;

    // Calls tick once per interval, the first time one interval after start, until stop().
    // At most once per worker; a stopped worker does not start again.
    void start(std::chrono::nanoseconds interval, std::function<void()> tick);
    // The next tick comes now rather than at the end of the interval.
    void wake();
    // Returns once the thread has ended: a tick under way finishes, none starts after.
    // Idempotent; safe from any thread but the worker's own.
    void stop();

private:
    void run(std::chrono::nanoseconds interval);

    std::function<void()> tick_;
    std::mutex mu_;  // guards stopping_ and woken_
    std::condition_variable cv_;
    bool stopping_ = false;
    bool woken_ = false;
    std::thread thread_;
};

}  // namespace util
