#pragma once

// Worlds for the discovery tests: simulated lines built in-process with the
// world model, and hand-made sysfs trees for what a simulated line never
// shows (damaged attribute and descriptor files).

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "../sim/SimTestSupport.h"
#include "config/ModeSettings.h"
#include "discovery/DevFind8.h"
#include "platform/DevNodeRegistry.h"
#include "reader/ZuLib.h"
#include "sim/World.h"

namespace qmv::disctest {

using simtest::TempWorld;

// A simulated line and a discovery object on its sysfs tree. The library
// table is empty unless a test loads the simulated library into it.
class SimLine : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("QMV_SIM_TIME_SCALE", "1000", 1);
        ::setenv(sim::kWorldEnv, world.Dir().c_str(), 1);
    }
    void TearDown() override {
        ZULib_Free(table);
        ::unsetenv(sim::kWorldEnv);
    }

    void Init(int hubCount, int ports = 7, bool usb11 = false) {
        ASSERT_EQ(sim::World::Create(world.Dir(), hubCount, ports, usb11, 1.0), "");
    }
    int AddHub(int hub, int port, int ports = 4, bool usb11 = false) {
        int number = 0;
        EXPECT_EQ(model.AddHub(hub, port, ports, usb11, &number), "");
        return number;
    }
    std::string Plug(int hub, int port, const std::string& modelName = "default") {
        std::string id;
        EXPECT_EQ(model.PlugReader({hub, port, 0}, modelName, 0, 0, &id), "");
        return id;
    }
    std::string PlugPcie(int slot) {
        std::string id;
        EXPECT_EQ(model.PlugReader({0, 0, slot}, "pcie", 0, 0, &id), "");
        return id;
    }
    void PlugForeign(int hub, int port, uint16_t vid, uint16_t pid,
                     const std::string& cls = "vendor") {
        EXPECT_EQ(model.PlugForeign(hub, port, vid, pid, cls), "");
    }
    void Unplug(int hub, int port) { EXPECT_EQ(model.Unplug({hub, port, 0}), ""); }

    // The reader's record in the world.
    sim::ReaderRecord Reader(const std::string& id) {
        sim::ReaderRecord r;
        EXPECT_TRUE(model.LoadReader(id, r)) << id;
        return r;
    }
    // `qmv-sim show` of the world, parsed.
    simtest::JsonValue Show() {
        std::string json;
        EXPECT_EQ(model.ShowJson(&json), "");
        return simtest::JsonParser(json).Parse().value_or(simtest::JsonValue{});
    }

    // One USB poll into hubs and devices.
    void Poll() { ASSERT_EQ(find.UsbEnumeration(hubs, devices), 1); }
    const CDevInfo* DeviceAt(const std::string& path) const {
        for (const CDevInfo& d : devices) {
            if (d.m_devPath == path) {
                return &d;
            }
        }
        return nullptr;
    }
    void LoadSimLibrary() {
        ASSERT_NE(ZULib_LoadFrom(table, QMV_SIM_LIB_DIR), 0);
        ASSERT_EQ(ZULib_Resolve(table), 1);
    }

    TempWorld world;
    sim::World model{world.Dir()};
    ModeSettings settings;
    ZuLibTable table;
    DevNodeRegistry registry{world.Sys()};
    CDevFind8 find{settings, table, registry, world.Sys()};
    DevList hubs;
    DevList devices;
};

// A sysfs tree written file by file in a temporary directory.
class FakeSysfs {
public:
    FakeSysfs() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qmv-disc-XXXXXX").string();
        root_ = ::mkdtemp(tmpl.data());
    }
    ~FakeSysfs() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    FakeSysfs(const FakeSysfs&) = delete;
    FakeSysfs& operator=(const FakeSysfs&) = delete;

    const std::string& Root() const { return root_; }

    void Write(const std::string& rel, const std::string& bytes) {
        const std::filesystem::path p = root_ + "/" + rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
    }
    void Remove(const std::string& rel) { std::filesystem::remove(root_ + "/" + rel); }
    // A link below the root, relative as sysfs makes them.
    void Link(const std::string& linkRel, const std::string& targetRel) {
        const std::filesystem::path link = root_ + "/" + linkRel;
        std::filesystem::create_directories(link.parent_path());
        std::filesystem::create_directory_symlink(
            std::filesystem::path(targetRel).lexically_relative(
                std::filesystem::path(linkRel).parent_path()),
            link);
    }
    // A USB device node with its attribute files and its bus link.
    void UsbDevice(const std::string& path, const std::map<std::string, std::string>& attrs) {
        std::filesystem::create_directories(root_ + "/" + path);
        for (const auto& [name, value] : attrs) {
            Write(path + "/" + name, value);
        }
        const std::string name = path.substr(path.rfind('/') + 1);
        Link("bus/usb/devices/" + name, path);
    }

private:
    std::string root_;
};

// The raw descriptors of a device: an 18-byte device descriptor, then `config`.
inline std::string RawDescriptors(const std::vector<int>& config) {
    std::string s = {18,
                     1,
                     0,
                     2,
                     0,
                     0,
                     0,
                     64,
                     0x2B,
                     0x1A,
                     static_cast<char>(0xC3),
                     1,
                     0x22,
                     static_cast<char>(0x8E),
                     1,
                     2,
                     3,
                     1};
    for (const int b : config) {
        s += static_cast<char>(b & 0xFF);
    }
    return s;
}

// A configuration of one mass-storage interface (total length 32).
inline std::vector<int> StorageConfig() {
    return {9, 2, 32,   0, 1, 1, 0, 0x80, 250,                  // configuration
            9, 4, 0,    0, 2, 8, 6, 0x50, 0,                    // interface 0: 8/6/0x50
            7, 5, 0x81, 2, 0, 2, 0, 7,    5,   2, 2, 0, 2, 0};  // two bulk endpoints
}

}  // namespace qmv::disctest
