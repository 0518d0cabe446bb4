#pragma once

#include <cstdint>
#include <optional>

#include "platform/DevNode.h"

namespace qmv {

// The part of a worker's device record that the front ends read: which
// reader it serves and where that reader hangs.
struct WorkerDevice {
    DevInst devInst = 0;
    DevInst hubInst = 0;
    uint8_t port = 0xFF;  // hub port, 1-based
};

// The one way from a front end (the window or the console) into the station:
// what it tells the station and asks of it. The events come the other way,
// posted to the views of the station tables. StationRuntime implements it;
// its commands go to the controller the station tables name, so that a
// test's stand-in controller hears them too. The front end's own thread only.
class StationCommands {
public:
    virtual ~StationCommands() = default;

    // Whether a controller runs (the station tables name one).
    virtual bool Runs() const = 0;
    // A restart with the live settings as they are now (the controller takes
    // a copy), which recreates every thread of the station.
    virtual void Restart() = 0;
    // Stop: the controller answers WM_FRAME_STOPPED once every worker ended.
    virtual void Stop() = 0;
    // The close sequence's first step: no reader is handed over any more and
    // the controller ends (WM_FRAME_CLOSE_NOW comes back). False when no
    // controller runs: the frame closes at once.
    virtual bool Close() = 0;
    // The close sequence's last step, once the controller has ended
    // (WM_FRAME_CLOSE_NOW): waits for its thread and frees the reader
    // library; the station tables name no controller any more.
    virtual void Finish() = 0;
    // --max-readers is reached: no new reader, those under test finish
    // (WM_FRAME_DRAINED comes back). False when there is no controller.
    virtual bool Drain() = 0;

    // The device record of worker `index` (0-7), if that worker exists.
    virtual std::optional<WorkerDevice> WorkerDeviceOf(int index) const = 0;
    // A character typed for worker `index` (its panel asks for input).
    virtual bool PushKey(int index, char16_t key) = 0;
    // A message to worker `index` (the device tree's answers).
    virtual void PostToWorker(int index, uint32_t message, uintptr_t wParam, intptr_t lParam) = 0;
};

}  // namespace qmv
