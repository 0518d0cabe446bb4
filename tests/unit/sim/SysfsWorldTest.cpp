// The fake sysfs tree and mount table of a world, read the way discovery and
// the volume lookup read them.

#include <sys/stat.h>

#include <set>

#include "SimTestSupport.h"

namespace qmv::simtest {
namespace {

// Fixture for reading the generated sysfs tree from the file system. The tests build the tree with
// simulator commands and then read the files directly, so a wrong path or format shows up here
// even if the simulator's own queries agree with each other.
class SysfsWorld : public SimTest {
protected:
    // Takes a path relative to the sysfs root. The version checks expect " 2.00", so the trimming
    // has to leave leading blanks alone.
    std::string Attr(const std::string& rel) { return Trimmed(ReadText(world.Sys() + "/" + rel)); }
};

// What Walk found in one descriptors file. The function fields hold interface numbers rather than
// counts or flags: 0 is a valid find and -1 means no such interface was seen.
struct Descriptors {
    uint16_t vid = 0;
    uint16_t pid = 0;
    uint8_t deviceClass = 0;
    // Stays -1 when the walk stops before a valid configuration descriptor.
    int numInterfaces = -1;
    int massStorage = -1;  // 8/6/0x50
    int ccid = -1;         // 0x0B
    int hid = -1;          // 3
    int video = -1;        // first interface of a video association 0x0E/3
    // True when the device descriptor plus the configuration's stated total length is exactly the
    // file size.
    bool lengthsAddUp = false;
};

// Walks the raw descriptors by their length bytes, as discovery does.
Descriptors Walk(const std::string& raw) {
    Descriptors d;
    // A device descriptor is 18 bytes long and of type 1. The size test comes first so that both
    // bytes exist before they are read; on a mismatch all fields keep their defaults.
    if (raw.size() < 18 || raw[0] != 18 || raw[1] != 1) {
        return d;
    }
    // Plain char may be signed, and a byte such as 0xC3 would then sign-extend and fill the high
    // bits of the values put together below.
    const auto b = [&](size_t i) { return static_cast<uint8_t>(raw[i]); };
    // Multi-byte fields are little-endian: bytes 2B 1A give 0x2B | 0x1A00 = 0x1A2B.
    d.vid = static_cast<uint16_t>(b(8) | b(9) << 8);
    d.pid = static_cast<uint16_t>(b(10) | b(11) << 8);
    d.deviceClass = b(4);
    const size_t cfg = 18;
    // The configuration descriptor, type 2, must follow directly with its 9 bytes. Otherwise the
    // ids read so far are returned and the interface fields stay at -1.
    if (raw.size() < cfg + 9 || b(cfg + 1) != 2) {
        return d;
    }
    // The total covers the configuration header and everything behind it, but not the device
    // descriptor. With a total of 32 the file has to be 18 + 32 = 50 bytes long.
    const size_t total = b(cfg + 2) | b(cfg + 3) << 8;
    d.lengthsAddUp = cfg + total == raw.size();
    d.numInterfaces = b(cfg + 4);
    size_t pos = cfg;
    // Each descriptor starts with its length and type, so two bytes must remain. A length below 2
    // ends the walk; a length of 0 would otherwise keep pos in place forever.
    while (pos + 2 <= raw.size() && b(pos) >= 2) {
        const uint8_t len = b(pos);
        const uint8_t type = b(pos + 1);
        // Interface descriptors are type 4 and 9 bytes long. Endpoint and class-specific
        // descriptors fall through and are stepped over by their length.
        if (type == 4 && len == 9) {
            const uint8_t cls = b(pos + 5), sub = b(pos + 6), proto = b(pos + 7);
            // Mass storage needs class, subclass and protocol to match, while the card reader and
            // HID cases go by class alone. Byte 2 is the interface number; a later match replaces
            // an earlier one.
            if (cls == 8 && sub == 6 && proto == 0x50) {
                d.massStorage = b(pos + 2);
            } else if (cls == 0x0B) {
                d.ccid = b(pos + 2);
            } else if (cls == 3) {
                d.hid = b(pos + 2);
            }
        } else if (type == 0x0B && len == 8 && b(pos + 4) == 0x0E && b(pos + 5) == 3) {
            // In an interface association, byte 2 is the first interface of the group, and bytes 4
            // and 5 are the class and subclass of the function as a whole.
            d.video = b(pos + 2);
        }
        pos += len;
    }
    return d;
}

TEST_F(SysfsWorld, ReaderDeviceHasTheAttributesDiscoveryReads) {
    Init();
    // Hub 1, port 3 becomes the sysfs name 1-3, and its first interface is 1-3:1.0, meaning
    // configuration 1, interface 0.
    Plug(1, 3);
    const std::string dev = "bus/usb/devices/1-3";
    EXPECT_EQ(Attr(dev + "/idVendor"), "1a2b");
    EXPECT_EQ(Attr(dev + "/idProduct"), "01c3");
    EXPECT_EQ(Attr(dev + "/bcdDevice"), "8e22");
    EXPECT_EQ(Attr(dev + "/bDeviceClass"), "00");
    EXPECT_EQ(Attr(dev + "/bDeviceSubClass"), "00");
    EXPECT_EQ(Attr(dev + "/bDeviceProtocol"), "00");
    EXPECT_EQ(Attr(dev + "/speed"), "480");
    // The leading blank is part of the format: the kernel pads the major version to two places.
    EXPECT_EQ(Attr(dev + "/version"), " 2.00");
    EXPECT_EQ(Attr(dev + "/busnum"), "1");
    // The root hub takes device number 1, so the first device plugged in gets 2.
    EXPECT_EQ(Attr(dev + "/devnum"), "2");
    EXPECT_EQ(Attr(dev + "/maxchild"), "0");
    EXPECT_EQ(Attr(dev + "/manufacturer"), "Korvane");
    EXPECT_EQ(Attr(dev + ":1.0/bInterfaceClass"), "08");
    EXPECT_EQ(Attr(dev + ":1.0/bInterfaceSubClass"), "06");
    EXPECT_EQ(Attr(dev + ":1.0/bInterfaceProtocol"), "50");
    // The link resolves into the device tree below the root hub.
    EXPECT_EQ(
        std::filesystem::canonical(world.Sys() + "/" + dev),
        std::filesystem::canonical(world.Sys() + "/devices/pci0000:00/0000:00:14.0/usb1/1-3"));
    const Descriptors d = Walk(ReadText(world.Sys() + "/" + dev + "/descriptors"));
    EXPECT_TRUE(d.lengthsAddUp);
    EXPECT_EQ(d.vid, 0x1A2B);
    EXPECT_EQ(d.pid, 0x01C3);
    EXPECT_EQ(d.numInterfaces, 1);
    // Zero is the number of the storage interface here, not a missing one.
    EXPECT_EQ(d.massStorage, 0);
    EXPECT_EQ(d.ccid, -1);
}

TEST_F(SysfsWorld, DescriptorsOfEveryUsbModel) {
    // Each of the twelve models below takes the next port and none is unplugged, so ports 1 to 12
    // must all exist.
    Init({"--ports", "15"});
    struct Case {
        const char* model;
        uint16_t vid;
        uint16_t pid;
        // The first number is a count and the rest are interface numbers, with -1 for a function
        // the model lacks. For smartcard, "2, 0, 1" reads: two interfaces, storage on 0, card
        // reader on 1.
        int interfaces, massStorage, ccid, hid, video;
    };
    const Case cases[] = {
        {"default", 0x1A2B, 0x01C3, 1, 0, -1, -1, -1},
        {"vkl6720", 0x1A2B, 0x0320, 1, 0, -1, -1, -1},
        {"flash0", 0x1A2B, 0x0C4E, 1, 0, -1, -1, -1},
        {"flash1", 0x1A2B, 0x0131, 1, 0, -1, -1, -1},
        {"flash2", 0x1A2B, 0x0C5F, 1, 0, -1, -1, -1},
        {"disk-only", 0x1A2B, 0x0108, 1, 0, -1, -1, -1},
        {"smartcard", 0x1A2B, 0x0302, 2, 0, 1, -1, -1},
        {"led", 0x1A2B, 0x0142, 1, 0, -1, -1, -1},
        {"led-b", 0x1A2B, 0x0143, 1, 0, -1, -1, -1},
        {"hid", 0x1A2B, 0x0175, 2, 0, -1, 1, -1},
        {"composite", 0x2C4E, 0x0A07, 3, 2, -1, -1, 0},
        {"combo", 0x1A2B, 0x0155, 1, 0, -1, -1, -1},
    };
    int port = 1;
    for (const Case& c : cases) {
        Plug(1, port, c.model);
        const std::string dev = "bus/usb/devices/1-" + std::to_string(port);
        const Descriptors d = Walk(ReadText(world.Sys() + "/" + dev + "/descriptors"));
        // The model name is added to each message because the expectations do not stop the loop,
        // and a bare number would not tell which row failed.
        EXPECT_TRUE(d.lengthsAddUp) << c.model;
        EXPECT_EQ(d.vid, c.vid) << c.model;
        EXPECT_EQ(d.pid, c.pid) << c.model;
        EXPECT_EQ(d.numInterfaces, c.interfaces) << c.model;
        EXPECT_EQ(d.massStorage, c.massStorage) << c.model;
        EXPECT_EQ(d.ccid, c.ccid) << c.model;
        EXPECT_EQ(d.hid, c.hid) << c.model;
        EXPECT_EQ(d.video, c.video) << c.model;
        // Every interface of the descriptors has its directory.
        for (int i = 0; i < c.interfaces; ++i) {
            EXPECT_TRUE(
                std::filesystem::is_directory(world.Sys() + "/" + dev + ":1." + std::to_string(i)))
                << c.model << " interface " << i;
        }
        ++port;
    }
}

TEST_F(SysfsWorld, ForeignDevicesShowTheirOwnFunctions) {
    Init();
    Sim({"plug", world.Dir(), "--hub", "1", "--port", "1", "--usb-device", "046d:0825",
         "--usb-class", "video"});
    Sim({"plug", world.Dir(), "--hub", "1", "--port", "2", "--usb-device", "0781:5567",
         "--usb-class", "storage"});
    // Without a class option the device is vendor-specific, which the 0xFF below checks.
    Sim({"plug", world.Dir(), "--hub", "1", "--port", "3", "--usb-device", "1234:5678"});
    const Descriptors cam = Walk(ReadText(world.Sys() + "/bus/usb/devices/1-1/descriptors"));
    EXPECT_EQ(cam.vid, 0x046D);
    EXPECT_EQ(cam.video, 0);
    EXPECT_EQ(cam.massStorage, -1);
    // 0xEF is the miscellaneous device class, used by devices that group interfaces with
    // association descriptors.
    EXPECT_EQ(cam.deviceClass, 0xEF);
    const Descriptors stick = Walk(ReadText(world.Sys() + "/bus/usb/devices/1-2/descriptors"));
    EXPECT_EQ(stick.massStorage, 0);
    const Descriptors other = Walk(ReadText(world.Sys() + "/bus/usb/devices/1-3/descriptors"));
    EXPECT_EQ(other.deviceClass, 0xFF);
    EXPECT_TRUE(other.lengthsAddUp);
}

TEST_F(SysfsWorld, LogicalUnitsAreScsiDisksWithVolumesInTheMountTable) {
    Init();
    Plug(1, 2);
    // The cards land on different units: SD on unit 2 and MS on unit 3, while unit 0 stays empty.
    // The size and write-protect checks below rely on this.
    Insert(1, 2, {"SD", "--capacity-mb", "8"});
    Insert(1, 2, {"MS", "--wp"});
    const JsonValue r = ShowReader(world, "r1");
    std::set<std::string> devts;
    for (size_t lun = 0; lun < 4; ++lun) {
        const JsonValue l = r["luns"][lun];
        const std::string node = l["node"].Str();
        const std::string blk = node + "/block/" + l["block"].Str();
        // The disk of every unit sits below the reader's mass-storage interface.
        EXPECT_EQ(node.rfind(r["storage_node"].Str() + "/host", 0), 0u) << node;
        // A SCSI address is host:channel:target:lun, so the node of unit 2 ends in ":2".
        EXPECT_EQ(node.substr(node.size() - 2), ":" + std::to_string(lun));
        EXPECT_EQ(Attr(blk + "/dev"), l["dev"].Str());
        EXPECT_EQ(Attr(blk + "/removable"), "1");
        const std::string via = "class/block/" + l["block"].Str();
        // The class link and the dev/block link must both resolve to the same disk directory,
        // since a lookup may start from either the name or the device number.
        EXPECT_EQ(std::filesystem::canonical(world.Sys() + "/" + via),
                  std::filesystem::canonical(world.Sys() + "/" + blk));
        EXPECT_EQ(std::filesystem::canonical(world.Sys() + "/dev/block/" + l["dev"].Str()),
                  std::filesystem::canonical(world.Sys() + "/" + blk));
        devts.insert(l["dev"].Str());
        // The block device node of the world stands for the card's image.
        EXPECT_EQ(std::filesystem::read_symlink(world.Path("dev/" + l["block"].Str())).string(),
                  world.Path("readers/r1/cards/lun" + std::to_string(lun) + ".img"));
    }
    // A set drops duplicates, so four entries prove that no two units share a device number.
    EXPECT_EQ(devts.size(), 4u);
    // Sysfs counts size in 512-byte sectors: 8 * 1024 * 1024 / 512 = 16384.
    EXPECT_EQ(Attr("class/block/" + r["luns"][2]["block"].Str() + "/size"), "16384");
    EXPECT_EQ(Attr("class/block/" + r["luns"][3]["block"].Str() + "/ro"), "1");
    EXPECT_EQ(Attr("class/block/" + r["luns"][0]["block"].Str() + "/size"), "0");

    // mountinfo: one line per volume, its major:minor that of the unit's disk.
    std::istringstream lines(ReadText(world.Path("mountinfo")));
    std::map<std::string, std::string> mounts;  // dev -> mount point
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string id, parent, dev, root, point;
        // The leading mountinfo fields are mount id, parent id, major:minor, root and mount point;
        // the rest of the line is not needed.
        f >> id >> parent >> dev >> root >> point;
        mounts[dev] = point;
    }
    // Count before the lookups below, because operator[] on the map inserts an empty entry for a
    // missing device.
    EXPECT_EQ(mounts.size(), 3u);  // the machine's root and two cards
    EXPECT_EQ(mounts[r["luns"][2]["dev"].Str()], r["luns"][2]["card"]["volume"].Str());
    EXPECT_EQ(mounts[r["luns"][3]["dev"].Str()], r["luns"][3]["card"]["volume"].Str());
    EXPECT_TRUE(std::filesystem::is_directory(r["luns"][2]["card"]["volume"].Str()));
}

TEST_F(SysfsWorld, MountPointsWithSpacesAreEscaped) {
    // A second world next to the fixture's own, with a blank in its path. Init and Plug work on
    // the fixture's world, so the commands are spelled out here.
    const std::string spaced = world.Dir() + " line";
    Sim({"init", spaced});
    Sim({"plug", spaced, "--hub", "1", "--port", "1"});
    Sim({"insert", spaced, "--hub", "1", "--port", "1", "--card", "CF"});
    const std::string mounts = ReadText(spaced + "/mountinfo");
    // Mountinfo writes a blank as a backslash and its octal code 040, since blanks separate the
    // fields. The C++ literal doubles the backslash.
    EXPECT_NE(mounts.find("w\\040line/volumes/r1-lun0"), std::string::npos) << mounts;
    std::filesystem::remove_all(spaced);
}

TEST_F(SysfsWorld, ReadersBehindAFullSpeedHubRunAtFullSpeed) {
    Init();
    // The command prints the number of the new hub, and the reader is then plugged into that hub 2
    // at port 4.
    EXPECT_EQ(Trimmed(Sim({"add-hub", world.Dir(), "--hub", "1", "--port", "1", "--usb11"})), "2");
    Plug(2, 4);
    EXPECT_EQ(Attr("bus/usb/devices/1-1/version"), " 1.10");
    // Full speed is 12 Mbit/s. The same reader shows 480 when plugged straight into the root hub.
    EXPECT_EQ(Attr("bus/usb/devices/1-1.4/speed"), "12");
    EXPECT_EQ(Attr("bus/usb/devices/1-1.4/devpath"), "1.4");
    // Both the hub and the reader are children of the root hub's tree.
    EXPECT_TRUE(std::filesystem::is_directory(
        world.Sys() + "/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1.4/1-1.4:1.0"));
}

TEST_F(SysfsWorld, PcieReadersAreMakerPciDevices) {
    Init();
    Sim({"plug-pcie", world.Dir(), "--slot", "1"});
    // PCI addresses read domain:bus:device.function, so the reader sits on bus 02, behind the port
    // 1c.0 seen in its path below.
    const std::string dev = "bus/pci/devices/0000:02:00.0";
    EXPECT_EQ(Attr(dev + "/vendor"), "0x1a2b");
    EXPECT_EQ(Attr(dev + "/device"), "0x5230");
    const JsonValue r = ShowReader(world, "r1");
    EXPECT_EQ(r["path"].Str(), "devices/pci0000:00/0000:00:1c.0/0000:02:00.0");
    // A PCIe reader's position key is its device instance.
    EXPECT_EQ(r["position_key"].Str(), r["instance"].Str());
    EXPECT_TRUE(std::filesystem::is_directory(world.Sys() + "/" + r["luns"][0]["node"].Str()));
    Sim({"unplug", world.Dir(), "--slot", "1"});
    EXPECT_FALSE(std::filesystem::exists(world.Sys() + "/" + dev));
}

}  // namespace
}  // namespace qmv::simtest
