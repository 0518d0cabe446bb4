/*
 * Stands in for the station so that views can be tested without workers or windows. Tests fill in
 * settings, clock and worker records, which the views read through the host interface; whatever a
 * view sends out is appended to lists in the order of the calls. Nothing is delivered, so a test
 * must pass on a posted message itself.
 */
#pragma once

// A station around the views for their tests: settings objects, workers'
// device records by index, and a record of everything the views post.
#include <map>
#include <optional>
#include <vector>

#include "config/StationSettings.h"
#include "views/ViewHost.h"

namespace qmv::views::test {

// One recorded post; the defaulted comparison lets a test check all four fields at once.
struct Posted {
    int target = 0;  // worker index or view number
    uint32_t message = 0;
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
    bool operator==(const Posted&) const = default;
};

class FakeViewHost : public ViewHost {
public:
    // 2012-05-02 09:30:15. Years count from 1900 and months from 0, so 4 is May.
    FakeViewHost() {
        now.tm_year = 2012 - 1900;
        now.tm_mon = 4;
        now.tm_mday = 2;
        now.tm_hour = 9;
        now.tm_min = 30;
        now.tm_sec = 15;
    }

    const CStationSettings& Settings() const override { return settings; }
    std::tm LocalTime() const override { return now; }
    // An index without a record gives an empty result, as for a worker with no device.
    std::optional<WorkerDevice> WorkerDeviceOf(int index) const override {
        auto it = workers.find(index);
        return it == workers.end() ? std::nullopt : std::optional<WorkerDevice>(it->second);
    }
    bool PushKey(int index, char16_t key) override {
        keys.emplace_back(index, key);
        return true;
    }
    void PostToWorker(int index, uint32_t message, uintptr_t wParam, intptr_t lParam) override {
        toWorkers.push_back({index, message, wParam, lParam});
    }
    void PostToView(uint32_t view, uint32_t message, uintptr_t wParam, intptr_t lParam) override {
        toViews.push_back({static_cast<int>(view), message, wParam, lParam});
    }
    // Panels are 0 to 7: 7 is accepted, 8 and -1 both give -1.
    int PanelFromParam(intptr_t lParam) const override {
        return lParam >= 0 && lParam < 8 ? static_cast<int>(lParam) : -1;
    }
    void ReaderFound(int panel, DevInst reader) override { found.emplace_back(panel, reader); }

    CStationSettings settings;
    std::tm now{};
    std::map<int, WorkerDevice> workers;
    std::vector<std::pair<int, char16_t>> keys;
    std::vector<Posted> toWorkers;
    std::vector<Posted> toViews;
    std::vector<std::pair<int, DevInst>> found;
};

}  // namespace qmv::views::test
