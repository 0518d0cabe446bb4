#include "views/StationViewHost.h"

#include <ctime>

#include "platform/StationTables.h"

namespace qmv::views {

std::tm StationViewHost::LocalTime() const {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return tm;
}

std::optional<WorkerDevice> StationViewHost::WorkerDeviceOf(int index) const {
    return Station().WorkerDeviceOf(index);
}

bool StationViewHost::PushKey(int index, char16_t key) {
    return Station().PushKey(index, key);
}

void StationViewHost::PostToWorker(int index, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    Station().PostToWorker(index, message, wParam, lParam);
}

int StationViewHost::PanelFromParam(intptr_t lParam) const {
    if (lParam >= 0 && lParam < kPanelCount) {
        return static_cast<int>(lParam);
    }
    for (int i = 0; i < kPanelCount; ++i) {
        const TargetPtr panel = GetResultPanel(i);
        if (panel && reinterpret_cast<intptr_t>(panel.get()) == lParam) {
            return i;
        }
    }
    return -1;
}

}  // namespace qmv::views
