#pragma once

#include <cstdint>

namespace qmv {

// What a worker asks of the controller by a direct call rather than by a
// message: the reset counter. A worker that resets its reader counts it up
// before the reset and down when the reader is back or the reset failed;
// while the count is not 0 the controller's device polls do nothing, so a
// reader that leaves the bus and comes back during its reset is neither
// released nor bound anew. Safe to call from any thread (the controller
// guards the count with its device-watch mutex).
class StationControl {
public:
    virtual ~StationControl() = default;

    virtual void IncrementResetCount() = 0;
    virtual void DecrementResetCount() = 0;
    // The count now (for traces and tests).
    virtual int32_t ResetCount() const = 0;
};

}  // namespace qmv
