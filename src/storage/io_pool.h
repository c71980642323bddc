// Threads for requests to a remote content store made ahead of their caller: chunks published
// while an upload still streams, multipart parts, the next window of a sequential read. A
// backend owns one and shares it with its content store; the threads live as long as it does,
// so the keep-alive connections each one holds are reused from request to request.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "util/result.h"

namespace storage {

class IoPool {
public:
    // Its threads mostly wait on the network: enough of them to keep a store busy.
    static constexpr std::size_t kDefaultThreads = 32;
    explicit IoPool(std::size_t threads);
    ~IoPool();
    IoPool(const IoPool&) = delete;
    IoPool& operator=(const IoPool&) = delete;

    // Runs f on a pool thread. Callers bound what they post (see TaskGroup): the queue holds
    // what they let through.
    void post(std::function<void()> f);
    // True on a thread of any IoPool: work there runs inline rather than waiting on the pool.
    static bool on_pool_thread();

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Tasks of one caller with at most `limit` of them posted and not yet done. The first failure
// is kept; tasks started after it are skipped. Destruction waits for the tasks posted.
class TaskGroup {
public:
    TaskGroup(IoPool& pool, std::size_t limit) : pool_(pool), limit_(limit < 1 ? 1 : limit) {}
    ~TaskGroup() { (void)wait(); }
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Waits for a free place, then posts f; on a pool thread f runs inline. The first failure
    // of the group so far, so that the caller stops producing work.
    util::Status run(std::function<util::Status()> f);
    // Waits for every task posted; the first failure.
    util::Status wait();

private:
    void done(util::Status s);

    IoPool& pool_;
    const std::size_t limit_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::size_t running_ = 0;
    std::optional<util::Error> failure_;
};

}  // namespace storage
