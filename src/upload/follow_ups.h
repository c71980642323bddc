// Work an upload leaves to be done after its answer (a DHT announce, rebuilding a file for the
// transcoder): a bounded queue run by one thread the owner starts and joins. A full queue
// refuses the task, so a burst of uploads cannot pile up work without bound.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace upload {

class FollowUps {
public:
    explicit FollowUps(std::size_t capacity);
    // Runs what is queued, then joins the thread.
    ~FollowUps();
    FollowUps(const FollowUps&) = delete;
    FollowUps& operator=(const FollowUps&) = delete;

    // False, and the task is dropped, when the queue holds capacity tasks or is stopping.
    bool post(std::function<void()> task);

private:
    void run();

    const std::size_t capacity_;
    std::mutex mu_;  // guards queue_ and stopping_
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::thread worker_;  // started last, joined first
};

}  // namespace upload
