#include "platform/StationTables.h"

#include <array>
#include <mutex>

namespace qmv {

namespace {

struct Tables {
    std::mutex mu;
    std::array<TargetPtr, 6> slots;
    std::array<TargetPtr, kPanelCount> results;
    std::array<TargetPtr, kPanelCount> pictures;
    std::array<TargetPtr, kPanelCount> workers;
};

Tables& T() {
    static Tables tables;
    return tables;
}

bool ValidIndex(int index) {
    return index >= 0 && index < kPanelCount;
}

using IndexedTable = std::array<TargetPtr, kPanelCount> Tables::*;

void RegisterIndexed(IndexedTable table, int index, TargetPtr target) {
    if (ValidIndex(index)) {
        std::lock_guard lock(T().mu);
        (T().*table)[static_cast<size_t>(index)] = std::move(target);
    }
}

TargetPtr GetIndexed(IndexedTable table, int index) {
    if (!ValidIndex(index)) {
        return nullptr;
    }
    std::lock_guard lock(T().mu);
    return (T().*table)[static_cast<size_t>(index)];
}

}  // namespace

void RegisterTarget(StationSlot slot, TargetPtr target) {
    std::lock_guard lock(T().mu);
    T().slots[static_cast<size_t>(slot)] = std::move(target);
}

TargetPtr GetTarget(StationSlot slot) {
    std::lock_guard lock(T().mu);
    return T().slots[static_cast<size_t>(slot)];
}

void RegisterResultPanel(int index, TargetPtr target) {
    RegisterIndexed(&Tables::results, index, std::move(target));
}
TargetPtr GetResultPanel(int index) {
    return GetIndexed(&Tables::results, index);
}
void RegisterPicturePanel(int index, TargetPtr target) {
    RegisterIndexed(&Tables::pictures, index, std::move(target));
}
TargetPtr GetPicturePanel(int index) {
    return GetIndexed(&Tables::pictures, index);
}
void RegisterWorker(int index, TargetPtr target) {
    RegisterIndexed(&Tables::workers, index, std::move(target));
}
TargetPtr GetWorker(int index) {
    return GetIndexed(&Tables::workers, index);
}

void PostTo(StationSlot slot, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    if (TargetPtr target = GetTarget(slot)) {
        target->Post(message, wParam, lParam);
    }
}

void ClearStationTables() {
    // Release outside the lock: dropping the last reference may end a thread.
    Tables old;
    {
        std::lock_guard lock(T().mu);
        old.slots.swap(T().slots);
        old.results.swap(T().results);
        old.pictures.swap(T().pictures);
        old.workers.swap(T().workers);
    }
}

}  // namespace qmv
