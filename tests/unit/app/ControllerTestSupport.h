#pragma once

// Shared pieces of the controller tests: views that record what they are
// sent, registered in the station tables, and a simulated line with the
// simulated reader library bound as the station binds it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "../platform/PlatformTestSupport.h"
#include "../sim/SimTestSupport.h"
#include "config/StationSettings.h"
#include "discovery/DevFind3.h"
#include "platform/DevNode.h"
#include "platform/FileHelpers.h"
#include "platform/StationTables.h"
#include "platform/SystemPaths.h"
#include "reader/ZuLib.h"
#include "sim/World.h"

namespace qmv::ctltest {

using RecordingView = test::RecordingView;

// Every view of a station, recording.
struct Views {
    std::shared_ptr<RecordingView> frame = std::make_shared<RecordingView>();
    std::shared_ptr<RecordingView> tree = std::make_shared<RecordingView>();
    std::shared_ptr<RecordingView> config = std::make_shared<RecordingView>();
    std::shared_ptr<RecordingView> summary = std::make_shared<RecordingView>();
    std::vector<std::shared_ptr<RecordingView>> results;
    std::vector<std::shared_ptr<RecordingView>> pictures;

    Views() {
        for (int i = 0; i < kPanelCount; ++i) {
            results.push_back(std::make_shared<RecordingView>());
            pictures.push_back(std::make_shared<RecordingView>());
        }
    }
    // Registers every view, or every view but the last picture panel.
    void Register(bool allButOne = false) const {
        RegisterTarget(StationSlot::MainFrame, frame);
        RegisterTarget(StationSlot::DeviceTree, tree);
        RegisterTarget(StationSlot::ConfigView, config);
        RegisterTarget(StationSlot::SummaryPanel, summary);
        for (int i = 0; i < kPanelCount; ++i) {
            RegisterResultPanel(i, results[static_cast<size_t>(i)]);
            if (!allButOne || i < kPanelCount - 1) {
                RegisterPicturePanel(i, pictures[static_cast<size_t>(i)]);
            }
        }
    }
    // Total number of messages every view got.
    size_t Total() const {
        size_t n = frame->Size() + tree->Size() + config->Size() + summary->Size();
        for (int i = 0; i < kPanelCount; ++i) {
            n += results[static_cast<size_t>(i)]->Size() + pictures[static_cast<size_t>(i)]->Size();
        }
        return n;
    }
    void Clear() const {
        frame->Clear();
        tree->Clear();
        config->Clear();
        summary->Clear();
        for (int i = 0; i < kPanelCount; ++i) {
            results[static_cast<size_t>(i)]->Clear();
            pictures[static_cast<size_t>(i)]->Clear();
        }
    }
};

inline intptr_t L(uint32_t value) {
    return static_cast<intptr_t>(value);
}

// A simulated line of one hub with seven ports, the station pointed at it,
// the simulated library bound into `lib`, the station directory a scratch
// directory, every view registered and recording, and settings for Normal
// mode over USB.
class SimStation : public ::testing::Test {
protected:
    // Station time runs this many times faster (the library keeps pace).
    static constexpr double kScale = 200.0;

    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qmv-ctl-XXXXXX").string();
        stationDir_ = ::mkdtemp(tmpl.data());
        SetProgramDir(stationDir_);
        StationClock::SetScale(kScale);
        ::setenv("QMV_SIM_TIME_SCALE", std::to_string(kScale).c_str(), 1);
        ASSERT_EQ(sim::World::Create(world.Dir(), 1, 7, false, kScale), "");
        ASSERT_TRUE(UseSimulatedWorld(world.Dir()));
        ASSERT_NE(ZULib_LoadFrom(lib, QMV_SIM_LIB_DIR), 0);
        ZULib_Resolve(lib);
        settings.m_mode.m_nDetectMode = 1;
        settings.m_mode.m_nPhyType = 0;
        views.Register();
    }
    void TearDown() override {
        ClearStationTables();
        ZULib_Free(lib);
        SetSysfsRoot("/sys");
        SetMountTable("/proc/self/mountinfo");
        ::unsetenv(sim::kWorldEnv);
        ::unsetenv("QMV_SIM_TIME_SCALE");
        StationClock::SetScale(1.0);
        std::error_code ec;
        std::filesystem::remove_all(stationDir_, ec);
    }

    // Plugs a reader into port `port` of hub 1; returns its instance.
    DevInst Plug(int port, uint16_t vid = 0, uint16_t pid = 0, int hub = 1) {
        std::string id;
        EXPECT_EQ(model.PlugReader({hub, port, 0}, "default", vid, pid, &id), "");
        return InstanceOf(id);
    }
    DevInst PlugPcie(int slot) {
        std::string id;
        EXPECT_EQ(model.PlugReader({0, 0, slot}, "pcie", 0, 0, &id), "");
        return InstanceOf(id);
    }
    void Unplug(int port, int hub = 1) { EXPECT_EQ(model.Unplug({hub, port, 0}), ""); }
    DevInst InstanceOf(const std::string& id) {
        sim::ReaderRecord r;
        EXPECT_TRUE(model.LoadReader(id, r)) << id;
        return DevInstFromPath(r.path);
    }
    // The hubs of the line as discovery lists them (the first is root hub 1).
    DevList Hubs() {
        DevList hubs;
        CDevFind3(settings.m_mode).EnumHubs(hubs);
        return hubs;
    }

    simtest::TempWorld world;
    sim::World model{world.Dir()};
    ZuLibTable lib;
    CStationSettings settings;
    Views views;
    std::string stationDir_;
};

// The text of the open trace file (UTF-16LE, ASCII content) as narrow text.
inline std::string ReadTraceText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string bytes = ss.str();
    std::string out;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
        out += bytes[i];
    }
    return out;
}

}  // namespace qmv::ctltest
