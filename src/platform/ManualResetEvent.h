#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/StationClock.h"

namespace qmv {

// An event that stays set until it is reset: every waiter returns while it is
// set. The controller and a worker hand a reader over with two of them.
class ManualResetEvent {
public:
    explicit ManualResetEvent(bool initiallySet = false);
    ManualResetEvent(const ManualResetEvent&) = delete;
    ManualResetEvent& operator=(const ManualResetEvent&) = delete;

    void Set();
    void Reset();
    bool IsSet() const;

    // Waits up to stationMs of station time (kInfinite: no limit) for the
    // event to be set; returns whether it is set. 0 only tests it.
    bool Wait(uint32_t stationMs = kInfinite);

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool set_;
};

}  // namespace qmv
