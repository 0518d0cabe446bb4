#pragma once

#include "app/StationCommands.h"
#include "views/ViewHost.h"

namespace qmv::views {

// The part of a front end's ViewHost that the station answers, through the
// front end's StationCommands: the clock, the workers' device records and
// key queues, and the result panels' table entries. A front end adds its
// settings, its own view queue and what it does when the tree finds a reader.
class StationViewHost : public ViewHost {
public:
    std::tm LocalTime() const override;
    std::optional<WorkerDevice> WorkerDeviceOf(int index) const override;
    bool PushKey(int index, char16_t key) override;
    void PostToWorker(int index, uint32_t message, uintptr_t wParam, intptr_t lParam) override;
    int PanelFromParam(intptr_t lParam) const override;

protected:
    // The station the front end commands.
    virtual StationCommands& Station() = 0;
    virtual const StationCommands& Station() const = 0;
};

}  // namespace qmv::views
