#include "views/StationViewHost.h"

#include <ctime>
#include <mutex>

#include "engine/UcrMpThread.h"
#include "platform/StationTables.h"

namespace qmv::views {

std::tm StationViewHost::LocalTime() const {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return tm;
}

std::optional<WorkerDevice> StationViewHost::WorkerDeviceOf(int index) const {
    const TargetPtr target = GetWorker(index);
    auto* worker = dynamic_cast<CUcrMpThread*>(target.get());
    if (worker == nullptr) {
        return std::nullopt;
    }
    std::lock_guard lock(worker->DevLock());
    const CDevInfo& rec = worker->DevRecord();
    return WorkerDevice{rec.m_devInst, rec.m_hubInst, rec.m_iPort};
}

bool StationViewHost::PushKey(int index, char16_t key) {
    return PushWorkerKey(index, key);
}

void StationViewHost::PostToWorker(int index, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    if (const TargetPtr worker = GetWorker(index)) {
        worker->Post(message, wParam, lParam);
    }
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
