/*
 * Supplies the simulation's clock and turns simulated durations into real waits by dividing them
 * by the time scale in force.
 */
#include "sim/SimClock.h"

#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

namespace qmv::sim {

int64_t NowMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

double EffectiveTimeScale(double worldScale) {
    if (const char* env = std::getenv(kTimeScaleEnv); env != nullptr && *env != '\0') {
        char* end = nullptr;
        const double v = std::strtod(env, &end);
        // The whole text must be a finite number, so "2x" or "inf" falls through to the world's
        // setting.
        if (end != nullptr && *end == '\0' && v > 0 && std::isfinite(v)) {
            return v;
        }
    }
    return worldScale > 0 ? worldScale : 1.0;
}

int64_t ScaledMs(int64_t ms, double scale) {
    if (ms <= 0) {
        return 0;
    }
    // Rounds to the nearest millisecond: 1500 at scale 10 becomes 150, and 1 becomes 0.
    return static_cast<int64_t>(std::llround(static_cast<double>(ms) / scale));
}

void SleepMs(int64_t ms) {
    if (ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
}

}  // namespace qmv::sim
