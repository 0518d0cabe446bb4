// USB discovery on simulated lines: hub order, ports, descriptors, position
// keys, the USB11 rule and the search by position key.

#include <algorithm>

#include "DiscoveryTestSupport.h"
#include "discovery/UsbChangeWatch.h"
#include "platform/SystemPaths.h"

namespace qmv::disctest {
namespace {

constexpr const char* kBus1 = "devices/pci0000:00/0000:00:14.0/usb1";
constexpr const char* kBus2 = "devices/pci0000:00/0000:00:14.1/usb2";

using UsbLine = SimLine;

std::vector<std::string> Paths(const DevList& list) {
    std::vector<std::string> out;
    for (const CDevInfo& d : list) {
        out.push_back(d.m_devPath);
    }
    return out;
}

TEST_F(UsbLine, ReadersOnPort3OfTwoHubsGetTheKeysOfTheirHubPositions) {
    Init(2);
    const std::string r1 = Plug(1, 3);
    const std::string r2 = Plug(2, 3);
    Poll();

    ASSERT_EQ(Paths(hubs), (std::vector<std::string>{kBus1, kBus2}));
    for (const CDevInfo& hub : hubs) {
        EXPECT_EQ(hub.m_devInst, DevInstFromPath(hub.m_devPath));
        EXPECT_EQ(static_cast<const CUsbDevInfo&>(hub), CUsbDevInfo{});
    }
    ASSERT_EQ(devices.size(), 2u);
    const struct {
        std::string id;
        size_t hub;
        uint32_t key;
    } expected[] = {{r1, 0, 0x103}, {r2, 1, 0x203}};
    for (size_t i = 0; i < 2; ++i) {
        CDevInfo want;
        want.m_vid = 0x1A2B;
        want.m_pid = 0x01C3;
        want.m_bcdDevice = 0x8E22;
        want.m_bDeviceClass = 0;
        want.m_bDeviceSubClass = 0;
        want.m_bDeviceProtocol = 0;
        want.m_hubInst = hubs[expected[i].hub].m_devInst;
        want.m_iPort = 3;
        want.m_topologyKey = expected[i].key;
        want.m_nInterfaceNum = 1;
        want.m_nStorInterface = 0;
        want.m_devPath = Reader(expected[i].id).path;
        want.m_devInst = DevInstFromPath(want.m_devPath);
        EXPECT_EQ(devices[i], want) << expected[i].id;
    }
}

TEST_F(UsbLine, InterfaceBytesAndIdsComeFromEachDevicesOwnFiles) {
    Init(1);
    Plug(1, 1, "default");
    Plug(1, 2, "smartcard");
    Plug(1, 3, "composite");
    Plug(1, 4, "hid");
    PlugForeign(1, 5, 0x046D, 0x0825, "video");
    PlugForeign(1, 6, 0x0781, 0x5567, "storage");
    PlugForeign(1, 7, 0x1234, 0x5678, "vendor");
    Poll();

    const struct {
        int port;
        uint16_t vid, pid;
        uint8_t cls, interfaces, stor, ccid, camera;
    } cases[] = {
        {1, 0x1A2B, 0x01C3, 0x00, 1, 0, 0xFF, 0xFF},    {2, 0x1A2B, 0x0302, 0x00, 2, 0, 1, 0xFF},
        {3, 0x2C4E, 0x0A07, 0xEF, 3, 2, 0xFF, 0},       {4, 0x1A2B, 0x0175, 0x00, 2, 0, 0xFF, 0xFF},
        {5, 0x046D, 0x0825, 0xEF, 2, 0xFF, 0xFF, 0},    {6, 0x0781, 0x5567, 0x00, 1, 0, 0xFF, 0xFF},
        {7, 0x1234, 0x5678, 0xFF, 1, 0xFF, 0xFF, 0xFF},
    };
    ASSERT_EQ(devices.size(), std::size(cases));
    for (const auto& c : cases) {
        const CDevInfo* d = DeviceAt(std::string(kBus1) + "/1-" + std::to_string(c.port));
        ASSERT_NE(d, nullptr) << "port " << c.port;
        EXPECT_EQ(d->m_vid, c.vid) << "port " << c.port;
        EXPECT_EQ(d->m_pid, c.pid) << "port " << c.port;
        EXPECT_EQ(d->m_bDeviceClass, c.cls) << "port " << c.port;
        EXPECT_EQ(d->m_nInterfaceNum, c.interfaces) << "port " << c.port;
        EXPECT_EQ(d->m_nStorInterface, c.stor) << "port " << c.port;
        EXPECT_EQ(d->m_nCcidInterface, c.ccid) << "port " << c.port;
        EXPECT_EQ(d->m_nCameraInterface, c.camera) << "port " << c.port;
        EXPECT_EQ(d->m_nReserved1, 0xFF);
        EXPECT_EQ(d->m_nReserved2, 0xFF);
        EXPECT_EQ(d->m_topologyKey, 0x100u + static_cast<uint32_t>(c.port));
    }
}

TEST_F(UsbLine, AReaderBehindAUsb11HubIsDroppedUnlessUsb11IsOne) {
    struct Case {
        const char* name;
        bool rootUsb11;  // the root hub itself is USB 1.1, else an external hub is
        int32_t usb11;
        std::vector<std::string> hubs;     // below usb1
        std::vector<std::string> devices;  // below usb1
        std::vector<uint32_t> keys;
    };
    const Case cases[] = {
        {"USB 1.1 root hub, USB11 0", true, 0, {}, {}, {}},
        {"USB 1.1 root hub, USB11 1", true, 1, {""}, {"/1-1", "/1-2"}, {0x101, 0x102}},
        {"USB 1.1 external hub, USB11 0", false, 0, {""}, {"/1-1"}, {0x101}},
        {"USB 1.1 external hub, USB11 1",
         false,
         1,
         {"", "/1-2"},
         {"/1-1", "/1-2/1-2.1"},
         {0x101, 0x201}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempWorld w;
        ASSERT_EQ(sim::World::Create(w.Dir(), 1, 7, c.rootUsb11, 1.0), "");
        sim::World m(w.Dir());
        std::string id;
        ASSERT_EQ(m.PlugReader({1, 1, 0}, "default", 0, 0, &id), "");
        if (c.rootUsb11) {
            ASSERT_EQ(m.PlugReader({1, 2, 0}, "default", 0, 0, &id), "");
        } else {
            int hub = 0;
            ASSERT_EQ(m.AddHub(1, 2, 4, true, &hub), "");
            ASSERT_EQ(m.PlugReader({hub, 1, 0}, "default", 0, 0, &id), "");
        }
        ModeSettings s;
        s.m_bUsb11 = c.usb11;
        CDevFind8 f(s, table, registry, w.Sys());
        DevList h;
        DevList d;
        ASSERT_EQ(f.UsbEnumeration(h, d), 1);
        std::vector<std::string> wantHubs;
        for (const auto& rel : c.hubs) {
            wantHubs.push_back(std::string(kBus1) + rel);
        }
        std::vector<std::string> wantDevices;
        for (const auto& rel : c.devices) {
            wantDevices.push_back(std::string(kBus1) + rel);
        }
        EXPECT_EQ(Paths(h), wantHubs);
        EXPECT_EQ(Paths(d), wantDevices);
        std::vector<uint32_t> keys;
        for (const CDevInfo& dev : d) {
            keys.push_back(dev.m_topologyKey);
        }
        EXPECT_EQ(keys, c.keys);
    }
}

TEST_F(UsbLine, IsUsb20HubReadsSpeedOrVersion) {
    Init(1);
    const int fast = AddHub(1, 1, 4, false);
    const int slow = AddHub(1, 2, 4, true);
    ASSERT_EQ(fast, 2);
    ASSERT_EQ(slow, 3);
    const std::string base(kBus1);
    EXPECT_EQ(find.IsUsb20Hub(base), 1);
    EXPECT_EQ(find.IsUsb20Hub(base + "/1-1"), 1);
    EXPECT_EQ(find.IsUsb20Hub(base + "/1-2"), 0);
    EXPECT_EQ(find.IsUsb20Hub(base + "/1-7"), 0);  // nothing there
    EXPECT_EQ(find.IsUsb20Hub("devices/none"), 0);
}

TEST_F(UsbLine, HubsComeInBusAndPortPathOrderWhateverOrderTheyWereAddedIn) {
    Init(2, 12);
    // Added out of order; "1-10" must not come before "1-2".
    AddHub(2, 5);                  // 2-5
    const int h17 = AddHub(1, 7);  // 1-7
    AddHub(h17, 2);                // 1-7.2
    AddHub(1, 10);                 // 1-10
    AddHub(1, 2);                  // 1-2
    const std::vector<std::string> order = {
        kBus1,
        kBus2,
        std::string(kBus1) + "/1-2",
        std::string(kBus1) + "/1-7",
        std::string(kBus1) + "/1-7/1-7.2",
        std::string(kBus1) + "/1-10",
        std::string(kBus2) + "/2-5",
    };
    // A reader on port 1 of every external hub and on the root hubs.
    const simtest::JsonValue shown = Show();
    for (size_t i = 0; i < shown["hubs"].Size(); ++i) {
        Plug(static_cast<int>(shown["hubs"][i]["hub"].Num()), 1);
    }
    Poll();
    ASSERT_EQ(Paths(hubs), order);

    // Every reader's key is its hub's position; the simulated line agrees.
    const simtest::JsonValue readers = Show()["readers"];
    ASSERT_EQ(devices.size(), readers.Size());
    for (size_t i = 0; i < readers.Size(); ++i) {
        const CDevInfo* d = DeviceAt(readers[i]["path"].Str());
        ASSERT_NE(d, nullptr) << readers[i]["path"].Str();
        const std::string hubPath = d->m_devPath.substr(0, d->m_devPath.rfind('/'));
        const auto pos = std::find(order.begin(), order.end(), hubPath) - order.begin() + 1;
        EXPECT_EQ(d->m_topologyKey, static_cast<uint32_t>(pos << 8 | 1)) << d->m_devPath;
        char shownKey[16];
        std::snprintf(shownKey, sizeof(shownKey), "0x%04x", d->m_topologyKey);
        EXPECT_EQ(readers[i]["position_key"].Str(), shownKey) << d->m_devPath;
    }

    // Unplugging and plugging again changes no position.
    const std::vector<uint32_t> before = [&] {
        std::vector<uint32_t> k;
        for (const CDevInfo& d : devices) {
            k.push_back(d.m_topologyKey);
        }
        return k;
    }();
    Unplug(1, 1);
    Poll();
    EXPECT_EQ(Paths(hubs), order);
    EXPECT_EQ(devices.size(), before.size() - 1);
    Plug(1, 1);
    Poll();
    std::vector<uint32_t> after;
    for (const CDevInfo& d : devices) {
        after.push_back(d.m_topologyKey);
    }
    EXPECT_EQ(after, before);
}

TEST_F(UsbLine, HubsAreListedAsHubsAndNeverAsDevices) {
    Init(1);
    const int ext = AddHub(1, 3);
    Plug(ext, 2);
    PlugForeign(1, 1, 0x1234, 0x0001);
    Poll();
    EXPECT_EQ(Paths(hubs), (std::vector<std::string>{kBus1, std::string(kBus1) + "/1-3"}));
    EXPECT_EQ(Paths(devices), (std::vector<std::string>{std::string(kBus1) + "/1-1",
                                                        std::string(kBus1) + "/1-3/1-3.2"}));
    EXPECT_EQ(devices[1].m_topologyKey, 0x202u);
    EXPECT_EQ(devices[1].m_hubInst, hubs[1].m_devInst);
    EXPECT_EQ(find.HubPortCount(hubs[0]), 7);
    EXPECT_EQ(find.HubPortCount(hubs[1]), 4);
}

TEST_F(UsbLine, TheKeyOfAPortOnAHubOutsideTheListHasAllOnesAbove) {
    DevList list(2);
    list[0].m_devInst = 11;
    list[1].m_devInst = 22;
    EXPECT_EQ(CDevFind3::TopologyKey(list, 11, 3), 0x103u);
    EXPECT_EQ(CDevFind3::TopologyKey(list, 22, 7), 0x207u);
    EXPECT_EQ(CDevFind3::TopologyKey(list, 33, 5), 0xFFFFFF05u);
    EXPECT_EQ(CDevFind3::PortDeviceName("devices/pci0000:00/0000:00:14.0/usb12", 4), "12-4");
    EXPECT_EQ(CDevFind3::PortDeviceName("devices/x/usb1/1-2/1-2.7", 3), "1-2.7.3");
}

TEST_F(UsbLine, FindDevByTopologyKeyRunsAFreshEnumeration) {
    Init(2);
    const std::string id = Plug(2, 5);
    const DevInst inst = DevInstFromPath(Reader(id).path);
    EXPECT_EQ(find.FindDevByTopologyKey(0x205), inst);
    EXPECT_EQ(find.FindDevByTopologyKey(0x105), 0u);
    EXPECT_EQ(find.FindDevByTopologyKey(0xFFFFFFFF), 0u);
    Unplug(2, 5);
    EXPECT_EQ(find.FindDevByTopologyKey(0x205), 0u);
    Plug(2, 5);
    EXPECT_EQ(find.FindDevByTopologyKey(0x205), inst);  // same node, same instance
}

TEST_F(UsbLine, PcieReadersAreTheMakersPciDevicesKeyedByInstance) {
    Init(1);
    Plug(1, 1);
    const std::string a = PlugPcie(3);
    const std::string b = PlugPcie(1);
    DevList pcie;
    ASSERT_EQ(find.PcieEnumeration(pcie), 1);
    ASSERT_EQ(pcie.size(), 2u);
    const std::string paths[] = {Reader(b).path, Reader(a).path};
    for (size_t i = 0; i < 2; ++i) {
        CDevInfo want;
        want.m_devPath = paths[i];
        want.m_devInst = DevInstFromPath(paths[i]);
        want.m_topologyKey = want.m_devInst;
        EXPECT_EQ(pcie[i], want);
    }
    EXPECT_EQ(Show()["readers"][1]["position_key"].Str().size(), 10u);  // 0x + 8 digits

    // A poll starts from an empty list.
    model.Unplug({0, 0, 3});
    ASSERT_EQ(find.PcieEnumeration(pcie), 1);
    ASSERT_EQ(pcie.size(), 1u);
    EXPECT_EQ(pcie[0].m_devPath, paths[0]);
}

TEST_F(UsbLine, AMissingSysfsGivesEmptyListsAndZero) {
    ModeSettings s;
    CDevFind8 f(s, table, registry, world.Path("nothing-here"));
    hubs.resize(3);
    devices.resize(2);
    EXPECT_EQ(f.UsbEnumeration(hubs, devices), 0);
    EXPECT_TRUE(hubs.empty());
    EXPECT_TRUE(devices.empty());
    DevList pcie(1);
    EXPECT_EQ(f.PcieEnumeration(pcie), 0);
    EXPECT_TRUE(pcie.empty());
    EXPECT_EQ(f.FindDevByTopologyKey(0x101), 0u);
}

TEST_F(UsbLine, TheStationsSysfsRootIsReadAtEachCall) {
    Init(1);
    Plug(1, 4);
    const std::string saved = SysfsRoot();
    ModeSettings s;
    CDevFind8 f(s, table, registry);  // no fixed root
    SetSysfsRoot(world.Sys());
    EXPECT_NE(f.FindDevByTopologyKey(0x104), 0u);
    SetSysfsRoot(world.Path("nothing-here"));
    EXPECT_EQ(f.FindDevByTopologyKey(0x104), 0u);
    SetSysfsRoot(saved);
}

// The watch of a tree's bus listing: the first question and every plug,
// unplug or replaced listing answer "changed", a quiet tree does not; a tree
// without a listing cannot be watched and always answers "changed".
TEST(UsbChangeWatchTest, AnswersChangedOnlyAfterTheListingChanged) {
    FakeSysfs tree;
    tree.UsbDevice("devices/usb1", {{"bDeviceClass", "09\n"}});
    UsbChangeWatch watch;
    EXPECT_TRUE(watch.TakeChanged(tree.Root()));
    EXPECT_TRUE(watch.Watching());
    EXPECT_FALSE(watch.TakeChanged(tree.Root()));
    tree.Write("devices/usb1/maxchild", "4\n");  // not the listing
    EXPECT_FALSE(watch.TakeChanged(tree.Root()));
    tree.UsbDevice("devices/usb1/1-2", {{"idVendor", "1a2b\n"}});
    EXPECT_TRUE(watch.TakeChanged(tree.Root()));
    EXPECT_FALSE(watch.TakeChanged(tree.Root()));
    tree.Remove("bus/usb/devices/1-2");
    EXPECT_TRUE(watch.TakeChanged(tree.Root()));
    // The listing replaced as a whole: watched anew.
    std::filesystem::rename(tree.Root() + "/bus/usb/devices", tree.Root() + "/old");
    std::filesystem::create_directories(tree.Root() + "/bus/usb/devices");
    EXPECT_TRUE(watch.TakeChanged(tree.Root()));
    EXPECT_TRUE(watch.TakeChanged(tree.Root()));
    EXPECT_FALSE(watch.TakeChanged(tree.Root()));
    tree.Link("bus/usb/devices/usb1", "devices/usb1");
    EXPECT_TRUE(watch.TakeChanged(tree.Root()));

    FakeSysfs bare;
    EXPECT_TRUE(watch.TakeChanged(bare.Root()));
    EXPECT_FALSE(watch.Watching());
    EXPECT_TRUE(watch.TakeChanged(bare.Root()));
}

}  // namespace
}  // namespace qmv::disctest
