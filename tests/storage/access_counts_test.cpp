/*
 * Checks when counted downloads reach the database: on a timer, when the table is full, or on
 * stop. A recording writer stands in for the database and keeps each batch apart, so tests see
 * both the sums and how many writes there were. The batches are filled from another thread, hence
 * the lock around every access.
 */
#include "storage/access_counts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

namespace storage_test {
namespace {

using namespace std::chrono_literals;

// What the writer was handed, batch by batch.
struct Recorder {
    std::mutex mu;
    std::vector<std::map<std::string, int64_t>> batches;

    // The returned function keeps a pointer to this object, so tests declare the recorder before
    // the counter that uses it.
    storage::AccessCounts::Writer writer() {
        return [this](std::span<const storage::BlobAccessCount> counts) -> util::Status {
            std::lock_guard lock(mu);
            auto& b = batches.emplace_back();
            for (const auto& c : counts) b[c.hash] += c.count;
            return util::ok();
        };
    }
    std::size_t size() {
        std::lock_guard lock(mu);
        return batches.size();
    }
    // Polls for about two seconds at most, then reports whether enough batches came.
    bool wait_for_batches(std::size_t n) {
        for (int i = 0; i < 400 && size() < n; ++i) std::this_thread::sleep_for(5ms);
        return size() >= n;
    }
};

TEST(AccessCounts, RepeatedDownloadsBecomeOneRowPerBlobInTheNextBatch) {
    Recorder rec;
    storage::AccessCounts counts(rec.writer(), 20ms, 100);
    for (int i = 0; i < 5; ++i) counts.add("a");
    counts.add("b");
    ASSERT_TRUE(rec.wait_for_batches(1)) << "the timer never wrote";
    counts.stop();
    std::lock_guard lock(rec.mu);
    EXPECT_EQ(rec.batches.front(), (std::map<std::string, int64_t>{{"a", 5}, {"b", 1}}));
    EXPECT_EQ(rec.batches.size(), 1u) << "nothing new, nothing written";
}

TEST(AccessCounts, StopWritesWhatIsPendingAndLaterDownloadsAreDropped) {
    Recorder rec;
    // With an hour on the timer and room for 100 hashes, only stop() can cause the write.
    storage::AccessCounts counts(rec.writer(), std::chrono::hours(1), 100);
    counts.add("a");
    counts.stop();
    counts.add("late");
    counts.stop();
    std::lock_guard lock(rec.mu);
    ASSERT_EQ(rec.batches.size(), 1u);
    EXPECT_EQ(rec.batches[0], (std::map<std::string, int64_t>{{"a", 1}}));
}

TEST(AccessCounts, AFullTableIsWrittenWithoutWaitingForTheTimer) {
    Recorder rec;
    // The table holds two hashes, so the second add fills it long before the hour is up.
    storage::AccessCounts counts(rec.writer(), std::chrono::hours(1), 2);
    counts.add("a");
    counts.add("b");
    ASSERT_TRUE(rec.wait_for_batches(1)) << "a full table waited for the timer";
    counts.stop();
    std::lock_guard lock(rec.mu);
    EXPECT_EQ(rec.batches[0], (std::map<std::string, int64_t>{{"a", 1}, {"b", 1}}));
}

}  // namespace
}  // namespace storage_test
