#pragma once

#include <atomic>
#include <cstdint>

namespace qmv {

// The operator wait for cards, shared by all workers: seconds, 255 = no
// limit. The controller takes it from `WaitTime` each time it hands a reader
// to a worker; every wait reads it once, when it starts.
extern std::atomic<uint8_t> g_nWaitTime;

// The wait time that never runs out.
inline constexpr uint8_t kWaitTimeUnlimited = 255;

}  // namespace qmv
