#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "platform/PostTarget.h"

namespace qmv {

// What the reader operations need from the worker that runs them, so that
// this subsystem stays below the engine. The worker implements it; tests use
// a fake that records the posts. The stop flag is not here: every layer reads
// it through the channel's hook (ReaderChannel::isStopRequested), which the
// worker points at the controller's flag.
class WorkerServices {
public:
    virtual ~WorkerServices() = default;

    // The worker's result panel; null when it has none (nothing is posted).
    virtual PostTarget* ResultPanel() = 0;
    // An error line (WM_RESULT_ERROR) that also sets the station result code
    // (the latest error wins).
    virtual void PostErrorText(uint32_t textId) = 0;
    // A warning line (WM_RESULT_WARNING).
    virtual void PostWarningText(uint32_t textId) = 0;
    // Whether the controller still has a reader assigned to this worker (its
    // start event, tested without waiting). False once the reader is gone.
    virtual bool IsReaderAssigned() = 0;
    // `Phy Type` of the run's settings (the copy the controller runs with,
    // unchanged until a restart): 0 USB, 1 PCIe.
    virtual int32_t PhyType() = 0;
    // Whether the quick-format, copy-file or copy-directory test is switched
    // on in the run's settings.
    virtual bool IsFileTestSelected() = 0;
    // The worker's own random generator: 0 to 32767.
    virtual int32_t Rand() = 0;

    // Posts to the result panel if there is one.
    void PostResult(uint32_t message, uintptr_t wParam, intptr_t lParam = 0) {
        if (PostTarget* panel = ResultPanel()) {
            panel->Post(message, wParam, lParam);
        }
    }
    // The same with a text that travels with the message.
    void PostResultText(uint32_t message, std::string text, uintptr_t wParam = 0,
                        intptr_t lParam = 0) {
        if (PostTarget* panel = ResultPanel()) {
            panel->PostText(message, std::move(text), wParam, lParam);
        }
    }
};

}  // namespace qmv
