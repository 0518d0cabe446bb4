#pragma once

#include <chrono>
#include <cstdint>

namespace qmv {

// A wait time that never runs out.
constexpr uint32_t kInfinite = 0xFFFFFFFF;

// Station time: milliseconds since the process started, running `Scale()`
// times faster than real time. Every sleep, poll and time-out of the station
// goes through this clock, so a simulated line runs many times faster while
// the station's own timings (poll periods, card waits) stay as configured.
class StationClock {
public:
    StationClock() = delete;

    // Sets the speed factor (--time-scale). A value that is not a finite
    // number above 0 is ignored. Station time goes on from where it stands,
    // so TickCount never jumps backwards.
    static void SetScale(double scale);
    static double Scale();

    // Station milliseconds since process start; wraps at 32 bits like a
    // tick counter, so compare ticks by unsigned difference.
    static uint32_t TickCount();

    // Sleeps stationMs of station time; 0 only yields the processor.
    static void Sleep(uint32_t stationMs);

    // The real duration of stationMs at the current scale, rounded up so that
    // a wait of that length never ends before the station time has passed.
    static std::chrono::nanoseconds ToReal(uint32_t stationMs);
};

}  // namespace qmv
