// Damaged sysfs trees: every attribute, port count or descriptor file that is
// missing or malformed leaves the starting values of its fields, and nothing
// is read past a buffer.

#include <algorithm>
#include <functional>

#include "DiscoveryTestSupport.h"
#include "platform/FileHelpers.h"

namespace qmv::disctest {
namespace {

constexpr const char* kHub = "devices/pci0000:00/0000:00:14.0/usb1";
constexpr const char* kDev = "devices/pci0000:00/0000:00:14.0/usb1/1-1";

// One root hub with a reader on port 1, written by hand.
class Malformed : public ::testing::Test {
protected:
    void SetUp() override {
        tree.UsbDevice(kHub, {{"bDeviceClass", "09\n"},
                              {"speed", "480\n"},
                              {"version", " 2.00\n"},
                              {"maxchild", "4\n"}});
        tree.UsbDevice(kDev, {{"idVendor", "1a2b\n"},
                              {"idProduct", "01c3\n"},
                              {"bcdDevice", "8e22\n"},
                              {"bDeviceClass", "00\n"},
                              {"bDeviceSubClass", "00\n"},
                              {"bDeviceProtocol", "00\n"},
                              {"descriptors", RawDescriptors(StorageConfig())}});
    }
    // What a poll makes of the reader on the intact tree.
    static CDevInfo Intact() {
        CDevInfo d;
        d.m_vid = 0x1A2B;
        d.m_pid = 0x01C3;
        d.m_bcdDevice = 0x8E22;
        d.m_bDeviceClass = 0;
        d.m_bDeviceSubClass = 0;
        d.m_bDeviceProtocol = 0;
        d.m_hubInst = DevInstFromPath(kHub);
        d.m_iPort = 1;
        d.m_topologyKey = 0x101;
        d.m_nInterfaceNum = 1;
        d.m_nStorInterface = 0;
        d.m_devPath = kDev;
        d.m_devInst = DevInstFromPath(kDev);
        return d;
    }
    // The reader as discovered before any port was walked.
    static CDevInfo Unwalked() {
        CDevInfo d;
        d.m_devPath = kDev;
        d.m_devInst = DevInstFromPath(kDev);
        return d;
    }
    std::string Dev(const std::string& name) { return std::string(kDev) + "/" + name; }

    FakeSysfs tree;
    DevNodeRegistry registry{tree.Root()};
    ModeSettings settings;
    ZuLibTable table;
    CDevFind8 find{settings, table, registry, tree.Root()};
};

TEST_F(Malformed, TheIntactTreeGivesTheFullRecord) {
    DevList hubs;
    DevList devices;
    ASSERT_EQ(find.UsbEnumeration(hubs, devices), 1);
    ASSERT_EQ(hubs.size(), 1u);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0], Intact());
}

// The device descriptor at the start of the descriptors file is what a poll
// reads; the attribute files are not looked at while it can be read.
TEST_F(Malformed, TheDescriptorsFileStandsForTheAttributeFiles) {
    for (const char* file : {"idVendor", "idProduct", "bcdDevice", "bDeviceClass",
                             "bDeviceSubClass", "bDeviceProtocol"}) {
        tree.Write(Dev(file), "zz\n");
    }
    DevList hubs;
    DevList devices;
    find.UsbEnumeration(hubs, devices);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0], Intact());
}

// Without a descriptors file the attribute files tell the device's IDs and
// class.
TEST_F(Malformed, ABadAttributeLeavesItsOwnFieldAtItsStartingValue) {
    tree.Remove(Dev("descriptors"));
    struct Case {
        const char* file;
        const char* text;  // nullptr: the file is missing
        std::function<void(CDevInfo&)> expect;
    };
    const Case cases[] = {
        {"idVendor", "zz12\n", [](CDevInfo& d) { d.m_vid = 0xFFFF; }},
        {"idVendor", "12345\n", [](CDevInfo& d) { d.m_vid = 0xFFFF; }},
        {"idVendor", "1a2b junk\n", [](CDevInfo& d) { d.m_vid = 0xFFFF; }},
        {"idVendor", "-1a2b\n", [](CDevInfo& d) { d.m_vid = 0xFFFF; }},
        {"idVendor", "0x1a2b\n", [](CDevInfo&) {}},
        {"idProduct", "", [](CDevInfo& d) { d.m_pid = 0xFFFF; }},
        {"idProduct", "\n", [](CDevInfo& d) { d.m_pid = 0xFFFF; }},
        {"bcdDevice", nullptr, [](CDevInfo& d) { d.m_bcdDevice = 0xFFFF; }},
        {"bDeviceClass", "nine\n", [](CDevInfo& d) { d.m_bDeviceClass = 0xFF; }},
        {"bDeviceSubClass", "100\n", [](CDevInfo& d) { d.m_bDeviceSubClass = 0xFF; }},
        {"bDeviceProtocol", nullptr, [](CDevInfo& d) { d.m_bDeviceProtocol = 0xFF; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " = " + (c.text ? c.text : "(missing)"));
        const std::string path = Dev(c.file);
        std::string saved;
        ASSERT_TRUE(ReadWholeFile(tree.Root() + "/" + path, saved));
        if (c.text == nullptr) {
            tree.Remove(path);
        } else {
            tree.Write(path, c.text);
        }
        DevList hubs;
        DevList devices;
        find.UsbEnumeration(hubs, devices);
        CDevInfo want = Intact();
        want.m_nInterfaceNum = 0xFF;
        want.m_nStorInterface = 0xFF;
        c.expect(want);
        ASSERT_EQ(devices.size(), 1u);
        EXPECT_EQ(devices[0], want);
        tree.Write(path, saved);
    }
}

TEST_F(Malformed, ABadDescriptorsFileLeavesTheInterfaceBytes) {
    const std::vector<int> good = StorageConfig();
    const auto with = [&](size_t at, int value) {
        std::vector<int> c = good;
        c[at] = value;
        return RawDescriptors(c);
    };
    struct Case {
        const char* name;
        std::string bytes;  // empty: the file is missing
        uint8_t interfaces, stor;
    };
    const Case cases[] = {
        {"missing", "", 0xFF, 0xFF},
        {"shorter than the device descriptor", RawDescriptors({}).substr(0, 10), 0xFF, 0xFF},
        {"device descriptor only", RawDescriptors({}), 0xFF, 0xFF},
        {"configuration header cut", RawDescriptors({9, 2, 32, 0, 1}), 0xFF, 0xFF},
        {"configuration cut before its total length", RawDescriptors(good).substr(0, 18 + 20), 0xFF,
         0xFF},
        {"total length past the end", with(2, 64), 0xFF, 0xFF},
        {"total length below a header", with(2, 8), 0xFF, 0xFF},
        {"not a configuration", with(1, 3), 0xFF, 0xFF},
        {"zero length byte", with(9, 0), 1, 0xFF},
        {"length byte of one", with(9, 1), 1, 0xFF},
        {"length past the total", with(9, 200), 1, 0xFF},
        {"interface of another length", with(9, 10), 1, 0xFF},
        {"configuration of another length", with(0, 10), 0xFF, 0xFF},
        {"total length short of the interface", with(2, 12), 1, 0xFF},
        {"intact", RawDescriptors(good), 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.bytes.empty()) {
            tree.Remove(Dev("descriptors"));
        } else {
            tree.Write(Dev("descriptors"), c.bytes);
        }
        DevList hubs;
        DevList devices;
        find.UsbEnumeration(hubs, devices);
        CDevInfo want = Intact();
        want.m_nInterfaceNum = c.interfaces;
        want.m_nStorInterface = c.stor;
        ASSERT_EQ(devices.size(), 1u);
        EXPECT_EQ(devices[0], want);
    }
}

TEST_F(Malformed, AHubWithoutAReadablePortCountFillsNoDevice) {
    const struct {
        const char* maxchild;  // nullptr: missing
        bool filled;
    } cases[] = {{nullptr, false}, {"four\n", false}, {"-4\n", false}, {"", false},
                 {"1\n", true},    {"0\n", false},    {" 4\n", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maxchild ? c.maxchild : "(missing)");
        const std::string path = std::string(kHub) + "/maxchild";
        if (c.maxchild == nullptr) {
            tree.Remove(path);
        } else {
            tree.Write(path, c.maxchild);
        }
        DevList hubs;
        DevList devices;
        find.UsbEnumeration(hubs, devices);
        ASSERT_EQ(hubs.size(), 1u);
        ASSERT_EQ(devices.size(), 1u);  // still behind a listed hub
        EXPECT_EQ(devices[0], c.filled ? Intact() : Unwalked());
        EXPECT_EQ(find.HubPortCount(hubs[0]), c.filled ? (c.maxchild[1] == '4' ? 4 : 1) : 0);
    }
}

TEST_F(Malformed, AHubOfUnreadableSpeedAndVersionIsNotUsb20) {
    const struct {
        const char* speed;
        const char* version;
        int32_t usb20;
    } cases[] = {
        {"480\n", " 2.00\n", 1},  {"5000\n", " 3.00\n", 1}, {"12\n", " 2.00\n", 1},
        {"12\n", " 1.10\n", 0},   {"1.5\n", " 1.00\n", 0},  {nullptr, " 2.00\n", 1},
        {"fast\n", " 1.10\n", 0}, {nullptr, nullptr, 0},    {"12\n", "2\n", 0},
        {"12\n", " 2.0\n", 0},    {"480\n", nullptr, 1},    {"12\n", "junk\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.speed ? c.speed : "-") + "/" + (c.version ? c.version : "-"));
        const std::string speed = std::string(kHub) + "/speed";
        const std::string version = std::string(kHub) + "/version";
        c.speed ? tree.Write(speed, c.speed) : tree.Remove(speed);
        c.version ? tree.Write(version, c.version) : tree.Remove(version);
        EXPECT_EQ(find.IsUsb20Hub(kHub), c.usb20);
        DevList hubs;
        DevList devices;
        settings.m_bUsb11 = 0;
        find.UsbEnumeration(hubs, devices);
        EXPECT_EQ(hubs.size(), c.usb20 ? 1u : 0u);
        EXPECT_EQ(devices.size(), c.usb20 ? 1u : 0u);
        settings.m_bUsb11 = 1;
        find.UsbEnumeration(hubs, devices);
        EXPECT_EQ(hubs.size(), 1u);
        EXPECT_EQ(devices.size(), 1u);
    }
}

TEST_F(Malformed, BusEntriesThatDoNotLeadIntoDevicesAreSkipped) {
    // An absolute link, a link that leaves the root on its way, a plain
    // directory, a dangling link, a link outside "devices" and an interface:
    // none is a device.
    std::filesystem::create_directory_symlink(tree.Root() + "/" + kDev,
                                              tree.Root() + "/bus/usb/devices/1-5");
    const std::string rootName = std::filesystem::path(tree.Root()).filename().string();
    std::filesystem::create_directory_symlink("../../../../" + rootName + "/" + kDev,
                                              tree.Root() + "/bus/usb/devices/1-6");
    tree.Write("class/misc/1-9/bDeviceClass", "00\n");
    tree.Link("bus/usb/devices/1-9", "class/misc/1-9");
    tree.Write("bus/usb/devices/1-7/bDeviceClass", "00\n");
    std::filesystem::create_directory_symlink("../../../devices/none/1-8",
                                              tree.Root() + "/bus/usb/devices/1-8");
    tree.Write(std::string(kDev) + "/1-1:1.0/bInterfaceClass", "08\n");
    tree.Link("bus/usb/devices/1-1:1.0", std::string(kDev) + "/1-1:1.0");
    DevList list;
    ASSERT_EQ(find.EnumDevInterfaces(DevInterfaceClass::UsbDevice, list), 1);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], Unwalked());
}

TEST_F(Malformed, OnlyTheMakersPciDevicesArePcieReaders) {
    const struct {
        const char* name;
        const char* vendor;  // nullptr: missing
        bool listed;
    } cases[] = {
        {"0000:02:00.0", "0x1a2b\n", true},   {"0000:03:00.0", "0x8086\n", false},
        {"0000:04:00.0", "1a2b\n", true},     {"0000:05:00.0", nullptr, false},
        {"0000:06:00.0", "0x1a2bc\n", false}, {"0000:01:00.0", "0x1A2B\n", true},
    };
    std::vector<std::string> want;
    for (const auto& c : cases) {
        const std::string path = std::string("devices/pci0000:00/0000:00:1c.0/") + c.name;
        tree.Write(path + "/class", "0x080501\n");
        if (c.vendor != nullptr) {
            tree.Write(path + "/vendor", c.vendor);
        }
        tree.Link(std::string("bus/pci/devices/") + c.name, path);
        if (c.listed) {
            want.push_back(path);
        }
    }
    std::sort(want.begin(), want.end());
    DevList pcie;
    ASSERT_EQ(find.PcieEnumeration(pcie), 1);
    std::vector<std::string> got;
    for (const CDevInfo& d : pcie) {
        got.push_back(d.m_devPath);
        EXPECT_EQ(d.m_topologyKey, d.m_devInst);
        EXPECT_EQ(d.m_devInst, DevInstFromPath(d.m_devPath));
    }
    EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace qmv::disctest
