// A worker's search for a USB device runs while the controller polls the
// same line for readers: each works on discovery objects and lists of its
// own, so neither disturbs the other (the ThreadSanitizer run of this suite
// checks that they share no state).

#include <algorithm>
#include <atomic>
#include <thread>

#include "EngineTestSupport.h"
#include "cardtests/UsbDeviceTest.h"
#include "config/ModeSettings.h"
#include "discovery/DevFind8.h"

namespace qmv::enginetest {
namespace {

constexpr uint16_t kVid = 0x0781;
constexpr uint16_t kPid = 0x5567;
constexpr int kDevicePort = 6;
constexpr int kRounds = 60;

using UsbDeviceSearch = SimLineFixture;

TEST_F(UsbDeviceSearch, RunsBesideTheControllersPollWithoutSharingState) {
    Plug(2);
    ASSERT_EQ(model_.PlugForeign(1, kDevicePort, kVid, kPid, "storage"), "");
    DevNodeRegistry registry(world_.Sys());
    std::atomic<bool> go{false};

    // The worker's side: a flow context of its own, as every worker has.
    int found = 0;
    int foundOther = 0;
    std::thread worker([&] {
        FakeHost host;
        CUcrMpConfig config;
        MpFlowContext ctx(host, config, registry);
        CMpFlow_UsbDevice usb(ctx);
        while (!go.load()) {
            std::this_thread::yield();
        }
        for (int i = 0; i < kRounds; ++i) {
            found += usb.MP_FindUsbDevice(kVid, kPid);
            foundOther += usb.MP_FindUsbDevice(kVid, kPid + 1);
        }
    });

    // The controller's side: its discovery object and its lists, polled as
    // the controller polls them.
    int seen = 0;
    std::thread controller([&] {
        ModeSettings settings;
        ZuLibTable lib;
        CDevFind8 find(settings, lib, registry);
        DevList hubs;
        DevList devices;
        while (!go.load()) {
            std::this_thread::yield();
        }
        for (int i = 0; i < kRounds; ++i) {
            find.UsbEnumeration(hubs, devices);
            seen += static_cast<int>(
                std::count_if(devices.begin(), devices.end(), [](const CDevInfo& d) {
                    return d.m_vid == kVid && d.m_pid == kPid && d.m_iPort == kDevicePort &&
                           (d.m_topologyKey & 0xFF) == kDevicePort;
                }));
        }
    });

    go.store(true);
    // Meanwhile the line changes elsewhere: a camera comes and goes.
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(model_.PlugForeign(1, 4, 0x046D, 0x0825, "video"), "");
        EXPECT_EQ(model_.Unplug({1, 4, 0}), "");
    }
    worker.join();
    controller.join();
    EXPECT_EQ(found, kRounds);
    EXPECT_EQ(foundOther, 0);
    EXPECT_EQ(seen, kRounds);
}

}  // namespace
}  // namespace qmv::enginetest
