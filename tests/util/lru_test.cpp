// The bounded LRU both content caches are built on: eviction order, the entry and byte bounds,
// the maximum age, and the bytes readers and rooms hold.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util/lru.h"

namespace {

using namespace std::chrono_literals;
using Cache = util::BoundedLru<std::string>;

std::shared_ptr<const std::string> value(std::size_t n) { return std::make_shared<const std::string>(n, 'x'); }

Cache::SizeOf length() {
    return [](const std::string& v) { return static_cast<int64_t>(v.size()); };
}

struct FakeClock {
    std::shared_ptr<std::atomic<int64_t>> ns = std::make_shared<std::atomic<int64_t>>(0);
    Cache::Clock fn() const {
        auto p = ns;
        const auto start = std::chrono::steady_clock::now();
        return [p, start] { return start + std::chrono::nanoseconds(p->load()); };
    }
};

TEST(BoundedLru, EvictsLeastRecentlyUsedWithinEntriesAndBytes) {
    // Each step is an operation and the keys the cache holds afterwards.
    const struct {
        const char* name;
        std::size_t max_entries;
        int64_t max_bytes;
        std::vector<std::pair<std::string, std::size_t>> puts;  // size 0: a get of the key
        std::vector<std::string> kept;
        std::vector<std::string> gone;
    } cases[] = {
        {"entries: a get keeps A", 2, 1000, {{"A", 10}, {"B", 10}, {"A", 0}, {"C", 10}}, {"A", "C"}, {"B"}},
        {"bytes: the oldest goes first", 10, 100, {{"A", 60}, {"B", 30}, {"C", 30}}, {"B", "C"}, {"A"}},
        {"bytes: several go for a big one", 10, 100, {{"A", 30}, {"B", 30}, {"C", 90}}, {"C"}, {"A", "B"}},
        {"larger than the cache is not kept", 10, 100, {{"A", 50}, {"B", 150}}, {"A"}, {"B"}},
        {"replacing frees the old bytes", 10, 100, {{"A", 60}, {"A", 70}, {"B", 30}}, {"A", "B"}, {}},
        {"no entries: nothing is kept", 0, 100, {{"A", 10}}, {}, {"A"}},
    };
    for (const auto& c : cases) {
        Cache cache({.max_entries = c.max_entries, .max_bytes = c.max_bytes}, length());
        for (const auto& [key, size] : c.puts) {
            if (size == 0)
                (void)cache.get(key);
            else
                cache.put(key, value(size));
        }
        for (const auto& k : c.kept) EXPECT_NE(cache.get(k), nullptr) << c.name << ": " << k;
        for (const auto& k : c.gone) EXPECT_EQ(cache.get(k), nullptr) << c.name << ": " << k;
        EXPECT_LE(cache.bytes(), c.max_bytes) << c.name;
        EXPECT_LE(cache.size(), c.max_entries) << c.name;
    }
}

TEST(BoundedLru, OldEntriesAreMissesAndReadersKeepTheirCopy) {
    FakeClock clock;
    Cache cache({.max_entries = 2, .max_bytes = 1000, .max_age = 1h}, length(), clock.fn());
    cache.put("A", value(10));
    auto held = cache.get("A");
    clock.ns->fetch_add(std::chrono::nanoseconds(1h).count());
    EXPECT_NE(cache.get("A"), nullptr) << "exactly the maximum age is still fresh";
    clock.ns->fetch_add(1);
    EXPECT_EQ(cache.get("A"), nullptr);
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(held->size(), 10u);
    EXPECT_EQ(cache.bytes(), 10) << "a reader's copy still counts";
    held.reset();
    EXPECT_EQ(cache.bytes(), 0);
}

// The byte bound holds for everything the cache has handed out or set aside: values evicted
// while a reader still sends them, and room taken for a value still being built.
TEST(BoundedLru, BytesReadersHoldAndRoomTakenCountAgainstTheBound) {
    Cache cache({.max_entries = 10, .max_bytes = 100}, length());
    auto a = cache.put("A", value(60));
    auto b = cache.put("B", value(60));
    EXPECT_EQ(cache.get("A"), nullptr) << "evicted for B";
    EXPECT_EQ(cache.get("B"), nullptr) << "no room while A is read";
    EXPECT_LE(cache.bytes(), 100);
    EXPECT_EQ(b->size(), 60u) << "the caller still gets its value";
    b.reset();
    EXPECT_FALSE(cache.reserve(50)) << "A's reader holds 60";
    a.reset();
    auto room = cache.reserve(50);
    ASSERT_TRUE(room);
    EXPECT_EQ(cache.bytes(), 50);
    EXPECT_FALSE(cache.reserve(60));
    auto c = cache.put("C", value(70), std::move(*room));
    EXPECT_NE(cache.get("C"), nullptr) << "the room grows when it can";
    EXPECT_EQ(cache.bytes(), 70);
    { auto unused = cache.reserve(30); }
    EXPECT_EQ(cache.bytes(), 70) << "room dropped unused goes back";
    c.reset();
    cache.clear();
    EXPECT_EQ(cache.bytes(), 0) << "cleared entries give their bytes back";
}

// Readers and writers on many threads: the bounds hold at every step and every count comes
// back once the last copy goes.
TEST(BoundedLru, BoundsHoldUnderConcurrentUse) {
    Cache cache({.max_entries = 8, .max_bytes = 400}, length());
    std::atomic<bool> over{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                const std::string key = std::to_string((i * 7 + t) % 20);
                auto got = cache.get(key);
                if (!got) got = cache.put(key, value(static_cast<std::size_t>(10 + (i % 50))));
                if (cache.bytes() > 400 || cache.size() > 8) over = true;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_FALSE(over);
    cache.clear();
    EXPECT_EQ(cache.bytes(), 0);
}

}  // namespace
