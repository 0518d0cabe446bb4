#include "platform/StationClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "PlatformTestSupport.h"

namespace qmv {
namespace {

using std::chrono::nanoseconds;
using test::ScopedScale;
using test::TicksBetween;

TEST(StationClockTest, ToRealDividesByTheScaleAndRoundsUp) {
    struct Case {
        double scale;
        uint32_t stationMs;
        int64_t realNs;
    };
    const Case cases[] = {
        {1.0, 0, 0},
        {1.0, 1000, 1'000'000'000},
        {4.0, 1000, 250'000'000},
        {1000.0, 256, 256'000},
        {0.5, 10, 20'000'000},
        {3.0, 1, 333'334},  // never shorter than the station time
        {1.0, kInfinite, 4'294'967'295'000'000},
        {1e-9, kInfinite, 1'000'000'000'000'000'000},  // bounded, safe to add to now()
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "scale " << c.scale << ", " << c.stationMs << " ms");
        ScopedScale scale(c.scale);
        EXPECT_DOUBLE_EQ(StationClock::Scale(), c.scale);
        EXPECT_EQ(StationClock::ToReal(c.stationMs), nanoseconds(c.realNs));
    }
    EXPECT_DOUBLE_EQ(StationClock::Scale(), 1.0);
}

TEST(StationClockTest, SetScaleIgnoresValuesThatAreNotAPositiveNumber) {
    ScopedScale scale(2.5);
    const double invalid[] = {0.0,
                              -0.0,
                              -1.0,
                              std::numeric_limits<double>::quiet_NaN(),
                              std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity()};
    for (double value : invalid) {
        SCOPED_TRACE(value);
        StationClock::SetScale(value);
        EXPECT_DOUBLE_EQ(StationClock::Scale(), 2.5);
    }
}

TEST(StationClockTest, TickCountCountsScaledRealTime) {
    ScopedScale scale(1000.0);
    const uint32_t before = StationClock::TickCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // 20 ms of real time are at least 20 station seconds (less one for rounding).
    EXPECT_GE(TicksBetween(before, StationClock::TickCount()), 19'999u);
}

TEST(StationClockTest, TickCountNeverGoesBackWhileTheScaleChanges) {
    std::atomic<bool> stop{false};
    std::atomic<int> backwards{0};
    std::atomic<long> reads{0};
    auto reader = [&] {
        uint32_t last = StationClock::TickCount();
        while (!stop.load()) {
            const uint32_t now = StationClock::TickCount();
            // Signed difference, so that a wrap would not count as going back.
            if (static_cast<int32_t>(now - last) < 0) {
                backwards.fetch_add(1);
            }
            last = now;
            reads.fetch_add(1);
        }
    };
    std::thread r1(reader);
    std::thread r2(reader);
    const double scales[] = {1.0, 1000.0, 0.25, 50'000.0, 1.0, 7.0, 0.01, 300.0};
    for (int round = 0; round < 20; ++round) {
        for (double s : scales) {
            StationClock::SetScale(s);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    StationClock::SetScale(1.0);
    ASSERT_TRUE(test::Eventually([&] { return reads.load() > 1000; }));
    stop = true;
    r1.join();
    r2.join();
    EXPECT_EQ(backwards.load(), 0);
}

TEST(StationClockTest, SleepLastsAtLeastTheStationTimeAndScales) {
    struct Case {
        double scale;
        uint32_t stationMs;
    };
    // The last two would take a minute of real time without the scale.
    const Case cases[] = {{1.0, 0}, {1.0, 5}, {100.0, 300}, {10'000.0, 60'000}, {60'000.0, 60'000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "scale " << c.scale << ", " << c.stationMs << " ms");
        ScopedScale scale(c.scale);
        const uint32_t tick0 = StationClock::TickCount();
        const auto real0 = std::chrono::steady_clock::now();
        StationClock::Sleep(c.stationMs);
        const auto real = std::chrono::steady_clock::now() - real0;
        EXPECT_GE(real, StationClock::ToReal(c.stationMs));
        EXPECT_GE(TicksBetween(tick0, StationClock::TickCount()) + 1, c.stationMs);
    }
}

}  // namespace
}  // namespace qmv
