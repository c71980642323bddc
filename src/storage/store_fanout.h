// The store's pipeline: one reader hands every buffer of a stream to several stages, each on a
// thread of its own, so hashing and writing overlap and the store takes about as long as its
// slowest stage.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace storage {

// Every stage sees every buffer once and in order; a buffer is not refilled until all stages
// are done with it, so at most kSlots * kSlotSize bytes are in flight. The first failure, of
// the reader or of a stage, stops the reader and every stage.
class Fanout {
public:
    static constexpr std::size_t kSlots = 4;
    static constexpr std::size_t kSlotSize = 1 << 20;

    // Fills up to n bytes of buf; 0 at the end of the stream.
    using ReadFn = std::function<util::Result<std::size_t>(char* buf, std::size_t n)>;
    using Stage = std::function<util::Status(std::string_view data)>;

    explicit Fanout(std::vector<Stage> stages);
    Fanout(const Fanout&) = delete;
    Fanout& operator=(const Fanout&) = delete;

    // Reads on the calling thread until the stream ends, and returns once every stage has
    // seen every buffer or stopped. The first failure, as its reader or stage returned it.
    util::Status run(const ReadFn& read);

private:
    struct Slot {
        std::unique_ptr<char[]> data;
        std::size_t size = 0;
    };

    void consume(std::size_t stage);
    void fail(util::Error e);  // with mu_ held
    uint64_t slowest() const;  // with mu_ held

    std::vector<Stage> stages_;
    std::vector<Slot> slots_;
    // mu_ guards the cursors, ended_ and failure_. The slot of buffer n is written by the
    // reader only after every stage passed buffer n - kSlots, and read by a stage only after
    // the reader published buffer n.
    std::mutex mu_;
    std::condition_variable cv_;
    uint64_t produced_ = 0;
    std::vector<uint64_t> consumed_;  // per stage
    bool ended_ = false;
    std::optional<util::Error> failure_;
};

}  // namespace storage
