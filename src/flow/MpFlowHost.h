#pragma once

#include <cstdint>

#include "platform/DevNode.h"
#include "reader/WorkerServices.h"

namespace qmv {

// What the test flows need from the worker that runs them, beyond what the
// reader layers need: the stop flag, failed steps, the robot thread, the
// summary panel and the reader's position. The worker implements it; the
// flow tests use a recording fake.
class MpFlowHost : public WorkerServices {
public:
    // The station's stop flag, read under its mutex.
    virtual bool IsStopRequested() = 0;
    // A failed step (WM_RESULT_ITEM_FAIL); sets the station result code
    // while it is still 0 (the first failed step wins).
    virtual void PostStepFail(uint32_t textId) = 0;
    // Posts to the robot thread; nothing when the station has none.
    virtual void PostRobot(uint32_t message, uintptr_t wParam) = 0;
    virtual bool HasSummaryPanel() = 0;
    // The reader's position key; its low byte is the hub port that numbers
    // the COM-port signals.
    virtual uint32_t TopologyKey() = 0;

    // A reset takes the reader off the bus; the controller finds it again
    // and writes its new instance into the worker's record. The record's
    // instance (0 while the reader is away), read and written under the
    // worker's record lock; a host without a record answers 0.
    virtual DevInst ReaderInstance() { return 0; }
    virtual void SetReaderInstance(DevInst /*inst*/) {}
    // Posts to the worker's picture panel; nothing when it has none.
    virtual void PostPicture(uint32_t /*message*/, uintptr_t /*wParam*/, intptr_t /*lParam*/ = 0) {}
    // Posts to the controller thread.
    virtual void PostController(uint32_t /*message*/, uintptr_t /*wParam*/, intptr_t /*lParam*/) {}
    // The controller's reset counter: while it is not 0 the controller's
    // device polls neither release nor bind readers.
    virtual void IncrementResetCount() {}
    virtual void DecrementResetCount() {}
};

}  // namespace qmv
