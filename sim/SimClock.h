#pragma once

#include <cstdint>

namespace qmv::sim {

// The environment variable that speeds the simulation up together with the
// station (the station sets it from --time-scale). It overrides the world's
// own time_scale setting.
inline constexpr const char* kTimeScaleEnv = "QMV_SIM_TIME_SCALE";

// Wall-clock milliseconds: comparable between the processes that share a
// world (the tool, the station, tests).
int64_t NowMs();

// The time scale in force: the environment variable when it holds a number
// above 0, else the world's setting (values of 0 or below count as 1).
double EffectiveTimeScale(double worldScale);

// A simulated duration in real milliseconds at that scale (at least 0).
int64_t ScaledMs(int64_t ms, double scale);
void SleepMs(int64_t ms);

}  // namespace qmv::sim
