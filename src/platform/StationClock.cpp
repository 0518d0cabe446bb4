#include "platform/StationClock.h"

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

namespace qmv {

namespace {

using Steady = std::chrono::steady_clock;

// Station time is baseStationMs at baseReal plus the real time elapsed since
// then times the scale. A change of scale moves the base to "now", so the
// time already counted is kept.
struct ClockState {
    std::mutex mu;
    Steady::time_point baseReal = Steady::now();
    double baseStationMs = 0.0;
    std::atomic<double> scale{1.0};
};

ClockState& State() {
    static ClockState state;
    return state;
}

// Station time counts from process start, not from the first use.
[[maybe_unused]] const ClockState& kStartedAtLoad = State();

double StationMsLocked(const ClockState& s, Steady::time_point now) {
    const double elapsedNs = std::chrono::duration<double, std::nano>(now - s.baseReal).count();
    return s.baseStationMs + elapsedNs * s.scale.load(std::memory_order_relaxed) / 1e6;
}

}  // namespace

void StationClock::SetScale(double scale) {
    if (!std::isfinite(scale) || scale <= 0.0) {
        return;
    }
    ClockState& s = State();
    std::lock_guard lock(s.mu);
    const Steady::time_point now = Steady::now();
    s.baseStationMs = StationMsLocked(s, now);
    s.baseReal = now;
    s.scale.store(scale, std::memory_order_relaxed);
}

double StationClock::Scale() {
    return State().scale.load(std::memory_order_relaxed);
}

uint32_t StationClock::TickCount() {
    ClockState& s = State();
    double ms = 0.0;
    {
        std::lock_guard lock(s.mu);
        ms = StationMsLocked(s, Steady::now());
    }
    // fmod keeps the conversion defined however long the station has run.
    return static_cast<uint32_t>(std::fmod(std::floor(ms), 4294967296.0));
}

void StationClock::Sleep(uint32_t stationMs) {
    const std::chrono::nanoseconds real = ToReal(stationMs);
    if (real.count() == 0) {
        std::this_thread::yield();
        return;
    }
    std::this_thread::sleep_for(real);
}

std::chrono::nanoseconds StationClock::ToReal(uint32_t stationMs) {
    // Bounded far below the range of nanoseconds, so that a caller may add
    // the result to the current time even at a tiny scale.
    constexpr double kMaxNs = 1e18;
    const double ns = std::ceil(static_cast<double>(stationMs) * 1e6 / Scale());
    return std::chrono::nanoseconds(static_cast<int64_t>(std::fmin(ns, kMaxNs)));
}

}  // namespace qmv
