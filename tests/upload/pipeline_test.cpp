#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "upload/pipeline.h"

namespace {

using upload::Pipeline;

constexpr std::size_t kSlots = 3;
constexpr std::size_t kSlotSize = 1000;

template <class T>
T run(http::Task<T> task) {
    boost::asio::io_context io;
    auto f = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return f.get();
}

// Feeds `buffers` buffers of `size` bytes, buffer i filled with the byte i % 251; stops at the
// first buffer acquire() refuses. The buffers handed over.
http::Task<int> feed(Pipeline& p, int buffers, std::size_t size) {
    for (int i = 0; i < buffers; ++i) {
        std::span<char> buf = co_await p.acquire();
        if (buf.empty()) co_return i;
        std::fill_n(buf.data(), size, static_cast<char>(i % 251));
        p.submit(size);
    }
    co_return buffers;
}

// Every stage sees every buffer once, in order, while the producer is held back: it never gets
// more than kSlots buffers ahead of the slowest stage.
TEST(Pipeline, EveryStageSeesEveryBufferInOrderAndHoldsBackTheProducer) {
    constexpr int kBuffers = 40;
    std::atomic<int> submitted{0};
    std::atomic<bool> ahead{false};
    std::vector<std::vector<int>> seen(3);
    std::vector<Pipeline::Stage> stages;
    for (std::size_t s = 0; s < seen.size(); ++s)
        stages.emplace_back([&, s](std::string_view b) {
            const int i = static_cast<int>(seen[s].size());
            if (submitted.load() - i > static_cast<int>(kSlots)) ahead = true;
            if (s == 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the slowest
            EXPECT_EQ(b.size(), kSlotSize);
            EXPECT_EQ(b.find_first_not_of(static_cast<char>(i % 251)), std::string_view::npos);
            seen[s].push_back(i);
            return util::ok();
        });
    auto p = Pipeline::make(std::move(stages), kSlots, kSlotSize);
    auto done = run([&]() -> http::Task<util::Status> {
        for (int i = 0; i < kBuffers; ++i) {
            std::span<char> buf = co_await p->acquire();
            std::fill_n(buf.data(), kSlotSize, static_cast<char>(i % 251));
            ++submitted;
            p->submit(kSlotSize);
        }
        co_return co_await p->finish();
    }());
    ASSERT_TRUE(done.ok()) << done.error().message();
    EXPECT_FALSE(ahead) << "the producer ran more than " << kSlots << " buffers ahead";
    for (const auto& s : seen) {
        ASSERT_EQ(s.size(), static_cast<std::size_t>(kBuffers));
        for (int i = 0; i < kBuffers; ++i) EXPECT_EQ(s[static_cast<std::size_t>(i)], i);
    }
}

// A stage failing at its Nth buffer, N raised until the stream gets through: finish() returns
// that failure, the producer is refused buffers soon after, and no stage sees a buffer past the
// failure.
TEST(Pipeline, TheFirstFailureStopsTheProducerAndEveryStage) {
    constexpr int kBuffers = 12;
    for (int fail_at = 0;; ++fail_at) {
        SCOPED_TRACE(fail_at);
        std::atomic<int> failing_seen{0}, other_seen{0};
        std::vector<Pipeline::Stage> stages{
            [&](std::string_view) {
                if (failing_seen++ == fail_at) return util::Status(util::Error("disk full"));
                return util::ok();
            },
            [&](std::string_view) {
                ++other_seen;
                return util::ok();
            },
        };
        auto p = Pipeline::make(std::move(stages), kSlots, kSlotSize);
        int fed = 0;
        auto done = run([&]() -> http::Task<util::Status> {
            fed = co_await feed(*p, kBuffers, kSlotSize);
            co_return co_await p->finish();
        }());
        if (fail_at >= kBuffers) {
            EXPECT_TRUE(done.ok());
            EXPECT_EQ(other_seen, kBuffers);
            break;
        }
        ASSERT_FALSE(done.ok());
        EXPECT_EQ(done.error().message(), "disk full");
        EXPECT_EQ(failing_seen, fail_at + 1);
        EXPECT_LE(fed, fail_at + 1 + static_cast<int>(kSlots));
        EXPECT_LE(other_seen, fed);
    }
}

TEST(Pipeline, ACancelledStreamEndsWithItsReason) {
    std::atomic<int> seen{0};
    std::vector<Pipeline::Stage> stages{[&](std::string_view) {
        ++seen;
        return util::ok();
    }};
    auto p = Pipeline::make(std::move(stages), kSlots, kSlotSize);
    auto done = run([&]() -> http::Task<util::Status> {
        (void)co_await feed(*p, 2, 10);
        p->cancel(util::Error("connection reset"));
        co_return co_await p->finish();
    }());
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().message(), "connection reset");
    EXPECT_LE(seen, 2);
    auto after = run([&]() -> http::Task<std::size_t> { co_return (co_await p->acquire()).size(); }());
    EXPECT_EQ(after, 0u) << "a cancelled pipeline handed out another buffer";
}

}  // namespace
