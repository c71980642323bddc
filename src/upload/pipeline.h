// The receiving side of an upload: buffers filled by a connection's coroutine and handed, each
// once and in order, to several stages (hashes, the staged store) that run side by side on the
// blocking pool, so an upload takes about the time of its slowest stage. A stage runs only
// while it has a buffer to work on, so no thread waits on the client; the coroutine waits
// (without a thread) while every buffer is still in use, which holds back the socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "http/http.h"
#include "util/result.h"

namespace upload {

class Pipeline : public std::enable_shared_from_this<Pipeline> {
public:
    using Stage = std::function<util::Status(std::string_view data)>;

    // At most slots * slot_size bytes are held at once.
    static std::shared_ptr<Pipeline> make(std::vector<Stage> stages, std::size_t slots, std::size_t slot_size);
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // The next buffer to fill, once no stage needs it any more; empty after a failure.
    http::Task<std::span<char>> acquire();
    // Hands the buffer last acquired, holding its first n bytes, to every stage.
    void submit(std::size_t n);
    // No more buffers: waits until every stage has seen every buffer, or, after a failure,
    // until no stage is running. The first failure of a stage, or the reason given to cancel.
    http::Task<util::Status> finish();
    // Stops every stage after the buffer it is on.
    void cancel(util::Error why);

private:
    struct Slot {
        std::unique_ptr<char[]> data;
        std::size_t size = 0;
    };
    using Waiter = std::function<void()>;

    Pipeline(std::vector<Stage> stages, std::size_t slots, std::size_t slot_size);
    // Resumes the calling coroutine once ready() holds (checked with mu_ held).
    http::Task<void> wait_for(std::function<bool()> ready);
    // Runs the stage over the buffers it has not seen; keep holds the pipeline until then.
    void drain(std::size_t stage, std::shared_ptr<Pipeline> keep);
    void start(std::vector<std::size_t> stages);
    void fail(util::Error e);  // with mu_ held
    Waiter take_waiter();      // with mu_ held
    uint64_t slowest() const;  // with mu_ held
    bool settled() const;      // with mu_ held

    std::vector<Stage> stages_;
    std::vector<Slot> slots_;
    const std::size_t slot_size_;
    // Guards everything below. The slot of buffer n is filled only once every stage has passed
    // buffer n - slots, and read by a stage only after submit() published buffer n.
    std::mutex mu_;
    uint64_t produced_ = 0;
    std::vector<uint64_t> consumed_;  // per stage
    std::vector<bool> running_;       // per stage: a drain is posted or running
    std::optional<util::Error> failure_;
    Waiter waiter_;  // the coroutine waiting in acquire() or finish()
};

}  // namespace upload
