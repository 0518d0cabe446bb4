// Finding card-reader LUNs in sysfs: a tree laid out as a real kernel lays it
// out (an xHCI controller with its two root hubs, an external hub, readers
// on its ports, SCSI hosts, targets and LUNs with their block and SCSI
// generic nodes, the links of /sys/bus/scsi/devices), beside devices that
// are no card readers.
#include "readers/std/LunScan.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/DevNode.h"

namespace qmv::stdreader {
namespace {

namespace fs = std::filesystem;

class FakeSysfs {
public:
    FakeSysfs() {
        std::string tmpl = (fs::temp_directory_path() / "qmv-lunscan-XXXXXX").string();
        root_ = ::mkdtemp(tmpl.data());
        fs::create_directories(root_ + "/bus/scsi/devices");
    }
    ~FakeSysfs() { fs::remove_all(root_); }
    const std::string& Root() const { return root_; }

    void Attr(const std::string& dir, const std::string& name, const std::string& value) {
        fs::create_directories(root_ + "/" + dir);
        std::ofstream(root_ + "/" + dir + "/" + name) << value << "\n";
    }
    // A USB device with one interface of class `cls` at `dev` (below devices/).
    std::string UsbDevice(const std::string& dev, const std::string& vid, const std::string& pid,
                          const std::string& bcd, const std::string& cls) {
        Attr(dev, "idVendor", vid);
        Attr(dev, "idProduct", pid);
        Attr(dev, "bcdDevice", bcd);
        const std::string itf = dev + "/" + dev.substr(dev.rfind('/') + 1) + ":1.0";
        Attr(itf, "bInterfaceClass", cls);
        return itf;
    }
    // SCSI device H:0:0:L below `parent` (an interface, or an ATA port).
    std::string Lun(const std::string& parent, int host, int lun, const std::string& model,
                    int removable, const std::string& block, const std::string& sg) {
        const std::string h = std::to_string(host);
        const std::string target = parent + "/host" + h + "/target" + h + ":0:0";
        const std::string name = h + ":0:0:" + std::to_string(lun);
        const std::string dir = target + "/" + name;
        Attr(dir, "type", "0");
        Attr(dir, "vendor", "Generic ");
        Attr(dir, "model", model + "    ");
        if (!block.empty()) {
            Attr(dir + "/block/" + block, "removable", std::to_string(removable));
        }
        if (!sg.empty()) {
            fs::create_directories(root_ + "/" + dir + "/scsi_generic/" + sg);
        }
        // The bus lists hosts and targets as well as devices.
        for (const auto& [link, to] :
             {std::pair{name, dir}, std::pair{"host" + h, parent + "/host" + h},
              std::pair{"target" + h + ":0:0", target}}) {
            const std::string path = root_ + "/bus/scsi/devices/" + link;
            if (!fs::exists(fs::symlink_status(path))) {
                fs::create_symlink("../../../" + to, path);
            }
        }
        return dir;
    }

private:
    std::string root_;
};

constexpr const char* kHub = "devices/pci0000:00/0000:00:04.0/usb1/1-1";

TEST(LunScan, FindsTheLunsOfUsbCardReadersInLineOrder) {
    FakeSysfs sys;
    // Readers on ports 10 and 2 of the hub, found in port order, not by name.
    const std::string r10 =
        sys.UsbDevice(std::string(kHub) + "/1-1.10", "0bda", "0158", "5861", "08");
    const std::string r2 =
        sys.UsbDevice(std::string(kHub) + "/1-1.2", "46f4", "0001", "0000", "08");
    sys.Lun(r10, 3, 0, "USB2.0 CRW  -SD", 1, "sdd", "sg3");
    sys.Lun(r2, 1, 1, "xD-Picture", 1, "sdc", "sg2");
    sys.Lun(r2, 1, 0, "SD/MMC", 1, "sdb", "sg1");
    // No readers: a USB disk with fixed media, a SATA disk, a USB device of
    // another class with a SCSI device below it.
    sys.Lun(sys.UsbDevice(std::string(kHub) + "/1-1.4", "152d", "0578", "0100", "08"), 4, 0,
            "Portable SSD", 0, "sde", "sg4");
    sys.Lun("devices/pci0000:00/0000:00:1f.2/ata1", 0, 0, "Samsung SSD", 0, "sda", "sg0");
    sys.Lun(sys.UsbDevice(std::string(kHub) + "/1-1.5", "1234", "5678", "0100", "ff"), 5, 0,
            "Vendor Thing", 1, "sdf", "");

    const std::vector<StdLun> luns = ScanLuns(sys.Root());
    ASSERT_EQ(luns.size(), 3u);
    const struct {
        const char* usb;
        uint32_t lun;
        uint32_t count;
        uint16_t vid;
        uint16_t bcd;
        const char* block;
        const char* sg;
        const char* model;
    } want[] = {
        {"1-1.2", 0, 2, 0x46F4, 0x0000, "sdb", "sg1", "SD/MMC"},
        {"1-1.2", 1, 2, 0x46F4, 0x0000, "sdc", "sg2", "xD-Picture"},
        {"1-1.10", 0, 1, 0x0BDA, 0x5861, "sdd", "sg3", "USB2.0 CRW  -SD"},
    };
    for (size_t i = 0; i < luns.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(luns[i].usbDevice, std::string(kHub) + "/" + want[i].usb);
        EXPECT_EQ(luns[i].lun, want[i].lun);
        EXPECT_EQ(luns[i].lunCount, want[i].count);
        EXPECT_EQ(luns[i].vid, want[i].vid);
        EXPECT_EQ(luns[i].bcdDevice, want[i].bcd);
        EXPECT_EQ(luns[i].blockName, want[i].block);
        EXPECT_EQ(luns[i].sgName, want[i].sg);
        EXPECT_EQ(luns[i].model, want[i].model);
    }
    // The node is the SCSI device's real directory, as the instance rule wants.
    EXPECT_EQ(luns[0].scsiNode, std::string(kHub) + "/1-1.2/1-1.2:1.0/host1/target1:0:0/1:0:0:0");
    EXPECT_EQ(DevInstFromPath(luns[0].scsiNode),
              DevInstFromPath("devices/pci0000:00/0000:00:04.0/usb1/1-1/1-1.2/1-1.2:1.0/host1/"
                              "target1:0:0/1:0:0:0"));
    ASSERT_TRUE(FindLun(sys.Root(), luns[1].scsiNode));
    EXPECT_EQ(FindLun(sys.Root(), luns[1].scsiNode)->lun, 1u);
    fs::remove_all(sys.Root() + "/" + luns[1].scsiNode);
    EXPECT_FALSE(FindLun(sys.Root(), luns[1].scsiNode));
    EXPECT_EQ(ScanLuns(sys.Root()).size(), 2u);
}

TEST(LunScan, TheProductTextNamesTheSlot) {
    const struct {
        const char* product;
        uint8_t kind;
        uint32_t mask;
        bool mmc;
    } cases[] = {
        {"SD/MMC", kSlotSd, 1u << kSlotSd, true},
        {"USB3.0 CRW   -SD", kSlotSd, 1u << kSlotSd, false},
        {"Micro SD/M2", kSlotSd, 1u << kSlotSd | 1u << kSlotMs, false},
        {"MS/MS-Pro", kSlotMs, 1u << kSlotMs, false},
        {"Compact Flash", kSlotCf, 1u << kSlotCf, false},
        {"CF Card", kSlotCf, 1u << kSlotCf, false},
        {"CompactFlash", kSlotCf, 1u << kSlotCf, false},
        {"SM/xD-Picture", kSlotXd, 1u << kSlotSm | 1u << kSlotXd, false},
        {"xD-Picture", kSlotXd, 1u << kSlotXd, false},
        {"SmartMedia", kSlotSm, 1u << kSlotSm, false},
        {"Mass Storage Device", kSlotUnknown, 0, false},
        {"MSD", kSlotUnknown, 0, false},
        {"", kSlotUnknown, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.product);
        const SlotNames slot = SlotOfProduct(c.product);
        EXPECT_EQ(slot.kind, c.kind);
        EXPECT_EQ(slot.mask, c.mask);
        EXPECT_EQ(slot.mmc, c.mmc);
    }
}

}  // namespace
}  // namespace qmv::stdreader
