#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "upload/follow_ups.h"

namespace {

// The queue holds at most its capacity while its thread is busy, refuses beyond that, and
// runs everything it took before its owner goes.
TEST(FollowUps, BoundedAndRunsWhatItTookBeforeItGoes) {
    std::atomic<int> ran{0};
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::promise<void> started;
    {
        upload::FollowUps q(2);
        ASSERT_TRUE(q.post([&, gate] {
            started.set_value();
            gate.wait();
            ++ran;
        }));
        started.get_future().wait();  // the thread holds the first task
        EXPECT_TRUE(q.post([&] { ++ran; }));
        EXPECT_TRUE(q.post([&] { ++ran; }));
        EXPECT_FALSE(q.post([&] { ++ran; })) << "a full queue took a task";
        release.set_value();
    }
    EXPECT_EQ(ran, 3);
}

}  // namespace
