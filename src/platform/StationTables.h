#pragma once

#include <memory>

#include "platform/PostTarget.h"

namespace qmv {

// The process-wide tables through which the station's threads and views reach
// each other: every window registers itself here when it is created, every
// thread when it is created. Entries are shared pointers, so a post through a
// table entry is safe even while the target is going away (it is dropped).
enum class StationSlot {
    MainFrame,
    DeviceTree,
    ConfigView,
    SummaryPanel,
    Controller,
    Robot,
};

constexpr int kPanelCount = 8;  // result panels, picture panels and workers

using TargetPtr = std::shared_ptr<PostTarget>;

void RegisterTarget(StationSlot slot, TargetPtr target);
TargetPtr GetTarget(StationSlot slot);

void RegisterResultPanel(int index, TargetPtr target);
TargetPtr GetResultPanel(int index);
void RegisterPicturePanel(int index, TargetPtr target);
TargetPtr GetPicturePanel(int index);
void RegisterWorker(int index, TargetPtr target);
TargetPtr GetWorker(int index);

// Posts through a table entry; does nothing when the slot is empty.
void PostTo(StationSlot slot, uint32_t message, uintptr_t wParam = 0, intptr_t lParam = 0);

// Empties every table (end of run, tests).
void ClearStationTables();

}  // namespace qmv
