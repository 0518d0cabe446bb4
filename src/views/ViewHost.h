#pragma once

#include <cstdint>
#include <ctime>
#include <optional>

#include "app/StationCommands.h"
#include "platform/DevNode.h"
#include "platform/PostTarget.h"

namespace qmv {
struct CStationSettings;
}

namespace qmv::views {

using qmv::WorkerDevice;

// What the views need from the station around them. The console frame
// implements it with the station tables and the workers; tests fake it.
class ViewHost {
public:
    virtual ~ViewHost() = default;

    virtual const CStationSettings& Settings() const = 0;
    virtual std::tm LocalTime() const = 0;

    // The device record of worker `index` (0-7), if that worker exists.
    virtual std::optional<WorkerDevice> WorkerDeviceOf(int index) const = 0;
    // Appends a typed character to the key queue of worker `index`.
    virtual bool PushKey(int index, char16_t key) = 0;
    virtual void PostToWorker(int index, uint32_t message, uintptr_t wParam, intptr_t lParam) = 0;
    // Posts to a view of the same thread (behind everything already queued).
    virtual void PostToView(uint32_t view, uint32_t message, uintptr_t wParam = 0,
                            intptr_t lParam = 0) = 0;
    // The result panel a worker names in a message: its index, or the
    // address of its station-table entry. -1 when it names none.
    virtual int PanelFromParam(intptr_t lParam) const = 0;

    // The device tree has found the reader of panel `panel`'s worker.
    virtual void ReaderFound(int panel, DevInst reader) = 0;
};

}  // namespace qmv::views
