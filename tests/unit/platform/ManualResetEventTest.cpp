/*
 * Checks a manual-reset event from its basic state changes up to its behaviour under threads.
 * Single-threaded tests cover polling, repeated Set and Reset, and timeouts measured in scaled
 * station time. Threaded tests check that one Set frees all blocked waiters and that a waiter may
 * delete the event once Wait returns.
 */
#include "platform/ManualResetEvent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "PlatformTestSupport.h"

namespace qmv {
namespace {

using test::ScopedScale;
using test::TicksBetween;

TEST(ManualResetEventTest, StaysSetUntilReset) {
    for (bool initial : {false, true}) {
        SCOPED_TRACE(initial);
        ManualResetEvent event(initial);
        EXPECT_EQ(event.IsSet(), initial);
        EXPECT_EQ(event.Wait(0), initial);

        event.Set();
        EXPECT_TRUE(event.IsSet());
        // A manual-reset event lets every wait through, not just the first.
        EXPECT_TRUE(event.Wait(0));
        EXPECT_TRUE(event.Wait(kInfinite));
        EXPECT_TRUE(event.Wait(10));
        event.Set();
        EXPECT_TRUE(event.IsSet());

        // One Reset undoes any number of Sets, since the event holds a state and not a count.
        event.Reset();
        EXPECT_FALSE(event.IsSet());
        EXPECT_FALSE(event.Wait(0));
        event.Reset();
        EXPECT_FALSE(event.IsSet());
    }
}

TEST(ManualResetEventTest, WaitTimesOutAfterTheStationTime) {
    struct Case {
        double scale;
        uint32_t stationMs;
    };
    // Without the scale the last case would wait two real minutes.
    const Case cases[] = {{1.0, 3}, {100.0, 500}, {100'000.0, 120'000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "scale " << c.scale << ", " << c.stationMs << " ms");
        ScopedScale scale(c.scale);
        ManualResetEvent event;
        event.Set();
        event.Reset();
        const uint32_t tick0 = StationClock::TickCount();
        const auto real0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(event.Wait(c.stationMs));
        EXPECT_GE(std::chrono::steady_clock::now() - real0, StationClock::ToReal(c.stationMs));
        // One tick of slack is allowed: for 500 ms a measured difference of 499 still passes.
        EXPECT_GE(TicksBetween(tick0, StationClock::TickCount()) + 1, c.stationMs);
    }
}

TEST(ManualResetEventTest, SetReleasesEveryWaiter) {
    // Half wait without limit, half with a long limit that only a lost
    // wake-up would reach.
    constexpr int kWaiters = 8;
    ManualResetEvent event;
    std::atomic<int> waiting{0};
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        // A waiter that times out gets false and is not counted, so a lost wake-up leaves released
        // below 8.
        const uint32_t limit = i % 2 == 0 ? kInfinite : 600'000;
        waiters.emplace_back([&, limit] {
            waiting.fetch_add(1);
            if (event.Wait(limit)) {
                released.fetch_add(1);
            }
        });
    }
    ASSERT_TRUE(test::Eventually([&] { return waiting.load() == kWaiters; }));
    // The counter rises before Wait is called, so reaching 8 does not yet prove that the threads
    // are blocked.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // let them block
    EXPECT_EQ(released.load(), 0);
    event.Set();
    for (std::thread& t : waiters) {
        t.join();
    }
    EXPECT_EQ(released.load(), kWaiters);
}

TEST(ManualResetEventTest, WaiterMayDestroyTheEventAsSoonAsItReturns) {
    // The hand-over pattern: the waiter owns the event and drops it at once.
    for (int round = 0; round < 200; ++round) {
        auto event = std::make_unique<ManualResetEvent>();
        ManualResetEvent* raw = event.get();
        std::thread setter([raw] { raw->Set(); });
        EXPECT_TRUE(event->Wait(kInfinite));
        // Destroying before the join matters: the setter may still be inside Set, which must not
        // touch the event any more.
        event.reset();
        setter.join();
    }
}

}  // namespace
}  // namespace qmv
