// Reader identification: by the maker's IDs without a probe, otherwise
// through the library's units and the device tree.

#include <string>
#include <vector>

#include "DiscoveryTestSupport.h"

namespace qmv::disctest {
namespace {

// A reader library whose units are given by the test: the instance behind
// each unit of each opener, and a record of every call.
struct FakeUnits {
    std::vector<DevInst> usbStor, usbDisk, pcieStor, pcieDisk;
    ZUHANDLE noHandle = 0;  // what an opener answers past its last unit
    std::vector<std::string> calls;
    int open = 0;  // handles not closed yet
};
FakeUnits g_units;

constexpr ZUHANDLE kHandleBase = 0x1000;

// Handle = base + opener * 0x100 + index.
ZUHANDLE OpenFrom(const std::vector<DevInst>& units, int opener, const char* name,
                  uint32_t* index) {
    g_units.calls.push_back(std::string(name) + " " + std::to_string(*index));
    if (*index >= units.size()) {
        return g_units.noHandle;
    }
    ++g_units.open;
    const ZUHANDLE h = kHandleBase + opener * 0x100 + *index;
    *index = 0xDEAD;  // the station must not rely on the index it passed
    return h;
}
const std::vector<DevInst>& UnitsOf(ZUHANDLE h) {
    switch ((h - kHandleBase) / 0x100) {
        case 0:
            return g_units.usbStor;
        case 1:
            return g_units.usbDisk;
        case 2:
            return g_units.pcieStor;
        default:
            return g_units.pcieDisk;
    }
}
ZUHANDLE FakeUsbStor(uint32_t* i) {
    return OpenFrom(g_units.usbStor, 0, "UsbStor", i);
}
ZUHANDLE FakeUsbDisk(uint32_t* i) {
    return OpenFrom(g_units.usbDisk, 1, "UsbDisk", i);
}
ZUHANDLE FakePcieStor(uint32_t* i) {
    return OpenFrom(g_units.pcieStor, 2, "PcieStor", i);
}
ZUHANDLE FakePcieDisk(uint32_t* i) {
    return OpenFrom(g_units.pcieDisk, 3, "PcieDisk", i);
}
ZUDEVINST FakeInst(ZUHANDLE h) {
    return UnitsOf(h)[static_cast<size_t>((h - kHandleBase) % 0x100)];
}
int32_t FakeClose(ZUHANDLE) {
    --g_units.open;
    g_units.calls.push_back("Close");
    return 1;
}

ZuLibTable FakeTable() {
    ZuLibTable t;
    t.ZUOpenVklUsbStor = FakeUsbStor;
    t.ZUOpenVklUsbDisk = FakeUsbDisk;
    t.ZUOpenVklPcieStor = FakePcieStor;
    t.ZUOpenVklPcieDisk = FakePcieDisk;
    t.ZUGetHandleInst = FakeInst;
    t.ZUClose = FakeClose;
    return t;
}

// A device tree: a reader "1-1" with a storage interface and a LUN below
// it, a second device "1-2" beside it, and a PCI reader.
class Identify : public ::testing::Test {
protected:
    void SetUp() override {
        g_units = FakeUnits{};
        for (const char* dir : {kReader, kStor, kLun, kOther, kPci}) {
            tree.Write(std::string(dir) + "/uevent", "");
        }
    }
    CDevInfo Record(const char* path, uint16_t vid = 0xFFFF, uint16_t pid = 0xFFFF) {
        CDevInfo d;
        d.m_devPath = path;
        d.m_devInst = DevInstFromPath(path);
        d.m_vid = vid;
        d.m_pid = pid;
        return d;
    }

    static constexpr const char* kReader = "devices/pci0000:00/0000:00:14.0/usb1/1-1";
    static constexpr const char* kStor = "devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0";
    static constexpr const char* kLun =
        "devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host2/target2:0:0/2:0:0:1";
    static constexpr const char* kOther = "devices/pci0000:00/0000:00:14.0/usb1/1-2";
    static constexpr const char* kPci = "devices/pci0000:00/0000:00:1c.0/0000:02:00.0";

    FakeSysfs tree;
    DevNodeRegistry registry{tree.Root()};
    ModeSettings settings;
    ZuLibTable table = FakeTable();
    CDevFind8 find{settings, table, registry, tree.Root()};
};

TEST_F(Identify, TheMakersIdsNeedNoProbe) {
    const struct {
        uint16_t vid, pid;
        int32_t byId;
    } cases[] = {
        {0x1A2B, 0x01C3, 1}, {0x1A2B, 0x0001, 1}, {0x1A2B, 0x00FF, 1}, {0x1A2B, 0x0320, 1},
        {0x1A2B, 0x03FF, 1}, {0x1A2B, 0x0C2D, 0}, {0x1A2B, 0x0210, 0}, {0x1A2B, 0x5230, 0},
        {0x2C4E, 0x01C3, 0}, {0x1A2C, 0x0100, 0}, {0xFFFF, 0xFFFF, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.vid << ":" << c.pid);
        g_units = FakeUnits{};
        EXPECT_EQ(CDevFind6::IsVklId(c.vid, c.pid), c.byId == 1);
        EXPECT_EQ(find.IsVklDev(Record(kOther, c.vid, c.pid)), c.byId);
        if (c.byId == 1) {
            EXPECT_TRUE(g_units.calls.empty());
        } else {
            // No unit anywhere: the storage units are tried, then the disks.
            EXPECT_EQ(g_units.calls, (std::vector<std::string>{"UsbStor 0", "UsbDisk 0"}));
        }
    }
}

TEST_F(Identify, AUnitBelowTheDeviceMakesItAReaderAndEveryHandleIsClosed) {
    struct Case {
        const char* name;
        std::vector<DevInst> stor, disk;
        const char* device;
        int32_t result;
        std::vector<std::string> calls;
    };
    const DevInst stor = DevInstFromPath(kStor);
    const DevInst lun = DevInstFromPath(kLun);
    const DevInst other = DevInstFromPath(kOther);
    const Case cases[] = {
        {"second storage unit",
         {other, stor},
         {},
         kReader,
         1,
         {"UsbStor 0", "Close", "UsbStor 1", "Close"}},
        {"disk unit only",
         {other},
         {other, lun},
         kReader,
         1,
         {"UsbStor 0", "Close", "UsbStor 1", "UsbDisk 0", "Close", "UsbDisk 1", "Close"}},
        {"units of another device",
         {stor},
         {lun},
         kOther,
         0,
         {"UsbStor 0", "Close", "UsbStor 1", "UsbDisk 0", "Close", "UsbDisk 1"}},
        {"unknown instance",
         {0x12345678},
         {0},
         kReader,
         0,
         {"UsbStor 0", "Close", "UsbStor 1", "UsbDisk 0", "Close", "UsbDisk 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_units = FakeUnits{};
        g_units.usbStor = c.stor;
        g_units.usbDisk = c.disk;
        EXPECT_EQ(find.IsVklDev(Record(c.device, 0x2C4E, 0x0A07)), c.result);
        EXPECT_EQ(g_units.calls, c.calls);
        EXPECT_EQ(g_units.open, 0);
    }
}

TEST_F(Identify, AMinusOneHandleIsNoHandle) {
    g_units.noHandle = -1;
    EXPECT_EQ(find.IsVklStorParent(DevInstFromPath(kReader)), 0);
    EXPECT_EQ(find.IsVklDiskParent(DevInstFromPath(kReader)), 0);
    EXPECT_EQ(g_units.calls, (std::vector<std::string>{"UsbStor 0", "UsbDisk 0"}));
}

TEST_F(Identify, PhyTypeOneProbesThePcieUnits) {
    g_units.usbStor = {DevInstFromPath(kPci)};
    g_units.pcieDisk = {DevInstFromPath(kPci)};
    settings.m_nPhyType = 1;
    EXPECT_EQ(find.IsVklDev(Record(kPci)), 1);
    EXPECT_EQ(g_units.calls, (std::vector<std::string>{"PcieStor 0", "PcieDisk 0", "Close"}));
    settings.m_nPhyType = 0;
    g_units.calls.clear();
    EXPECT_EQ(find.IsVklDiskParent(DevInstFromPath(kPci)), 0);
    EXPECT_EQ(g_units.calls, (std::vector<std::string>{"UsbDisk 0"}));
}

TEST_F(Identify, AMissingLibraryIdentifiesOnlyByIds) {
    ZuLibTable empty;
    CDevFind8 f(settings, empty, registry, tree.Root());
    EXPECT_EQ(f.IsVklDev(Record(kReader, 0x1A2B, 0x0108)), 1);
    EXPECT_EQ(f.IsVklDev(Record(kReader, 0x2C4E, 0x0A07)), 0);
}

// The same on a simulated line, with the simulated library.
using IdentifyOnLine = SimLine;

TEST_F(IdentifyOnLine, ForeignIdsWithTheMakersUnitsInsideAreReaders) {
    Init(1);
    Plug(1, 1, "composite");
    std::string diskOnly;
    ASSERT_EQ(model.PlugReader({1, 2, 0}, "disk-only", 0x2C4E, 0x0B01, &diskOnly), "");
    PlugForeign(1, 3, 0x046D, 0x0825, "video");
    PlugForeign(1, 4, 0x0781, 0x5567, "storage");
    Plug(1, 5, "default");
    Poll();
    LoadSimLibrary();
    ASSERT_EQ(devices.size(), 5u);
    const struct {
        int port;
        int32_t stor, disk, dev;
    } cases[] = {
        {1, 1, 1, 1},  // a camera with a reader: its storage unit lies below it
        {2, 0, 1, 1},  // no storage unit: found through a disk unit
        {3, 0, 0, 0},  // a camera of another maker
        {4, 0, 0, 0},  // a stick of another maker
        {5, 1, 1, 1},  // the maker's IDs
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        const CDevInfo* d = DeviceAt(std::string("devices/pci0000:00/0000:00:14.0/usb1/1-") +
                                     std::to_string(c.port));
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(find.IsVklStorParent(d->m_devInst), c.stor);
        EXPECT_EQ(find.IsVklDiskParent(d->m_devInst), c.disk);
        EXPECT_EQ(find.IsVklDev(*d), c.dev);
    }
}

TEST_F(IdentifyOnLine, APcieReaderIsFoundThroughThePcieUnits) {
    Init(1);
    PlugPcie(2);
    LoadSimLibrary();
    DevList pcie;
    ASSERT_EQ(find.PcieEnumeration(pcie), 1);
    ASSERT_EQ(pcie.size(), 1u);
    EXPECT_EQ(find.IsVklDev(pcie[0]), 0);  // USB units only while Phy Type is 0
    settings.m_nPhyType = 1;
    EXPECT_EQ(find.IsVklDev(pcie[0]), 1);
}

}  // namespace
}  // namespace qmv::disctest
