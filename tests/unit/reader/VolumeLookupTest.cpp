// Finding a card's volume on Linux: the LUN's block device in sysfs and its
// mount point in a mountinfo table.

#include "reader/VolumeLookup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ReaderTestSupport.h"

namespace qmv {
namespace {

using test::TempDir;

// Only a backslash followed by three octal digits is decoded; everything else is copied as it
// stands. The doubled backslashes here are C++ escapes, so the decoder sees single ones. For the
// last case, \377 is 3*64 + 7*8 + 7 = 255, the byte 0xff, while \089 stays because 8 and 9 are not
// octal digits.
TEST(VolumeLookup, MountFieldsDecodeTheirOctalEscapes) {
    struct Case {
        const char* in;
        std::string out;
    };
    const Case cases[] = {
        {"/media/card", "/media/card"},
        {"/media/my\\040card", "/media/my card"},
        {"\\011tab\\012line\\134back", "\ttab\nline\\back"},
        {"/a\\040\\040b", "/a  b"},
        {"/short\\04", "/short\\04"},  // too few digits
        {"/not\\089octal", "/not\\089octal"},
        {"/end\\", "/end\\"},
        {"/high\\377", "/high\xff"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DecodeMountField(c.in), c.out) << c.in;
    }
}

TEST(VolumeLookup, MountInfoLinesGiveDeviceRootAndMountPoint) {
    // The optional field shared:101 sits before the lone dash, so a parser must not count on a
    // fixed number of fields there. The mount point comes back decoded, with \040 as a space.
    const auto e = ParseMountInfoLine(
        "101 1 8:17 / /media/op\\040card rw,nosuid shared:101 - vfat /dev/sdb1 rw");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->devNumber, "8:17");
    EXPECT_EQ(e->root, "/");
    EXPECT_EQ(e->mountPoint, "/media/op card");
    // A line cut off before its mount point gives no entry, as does an empty one.
    EXPECT_FALSE(ParseMountInfoLine("101 1 8:17 /").has_value());
    EXPECT_FALSE(ParseMountInfoLine("").has_value());
}

TEST(VolumeLookup, MountPointFollowsThePreferenceOfDevicesAndWholeMounts) {
    // The order of the numbers passed in decides first, then a mount of the whole file system
    // beats a bind mount of a subdirectory. For 8:17 the table lists /srv/bind first, but its root
    // is /photos, so the later line with root / wins. A bind mount is still taken when the device
    // has nothing else, as 8:33 shows. Blank and malformed lines are skipped.
    TempDir dir;
    dir.Write("mountinfo",
              "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
              "30 1 8:17 /photos /srv/bind rw - vfat /dev/sdb1 rw\n"
              "31 1 8:17 / /media/part\\0401 rw - vfat /dev/sdb1 rw\n"
              "32 1 8:18 / /media/part2 rw - vfat /dev/sdb2 rw\n"
              "33 1 8:33 /sub /srv/only-bind rw - vfat /dev/sdc1 rw\n"
              "\n"
              "garbage\n");
    const std::string table = dir.Path() + "/mountinfo";
    struct Case {
        std::vector<std::string> devs;
        std::string mount;
    };
    const Case cases[] = {
        {{"8:16", "8:17", "8:18"}, "/media/part 1"},  // the disk itself is not mounted
        {{"8:18", "8:17"}, "/media/part2"},
        {{"8:33"}, "/srv/only-bind"},
        {{"8:48"}, ""},
        {{}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FindMountPoint(table, c.devs), c.mount) << testing::PrintToString(c.devs);
    }
    // A table that cannot be opened gives the same empty answer as a device without a mount.
    EXPECT_EQ(FindMountPoint(dir.Path() + "/missing", {"8:17"}), "");
}

// A USB reader whose mass-storage interface is its third (a camera in
// front), a PCIe reader with its SCSI host right below the PCI function.
class LunBlockDevices : public ::testing::Test {
protected:
    void SetUp() override {
        usb_ = dir_.Path() + "/devices/pci0000:00/0000:00:14.0/usb1/1-3";
        // TempDir takes names relative to its own path, hence the cut of that prefix and its
        // slash. This interface and the power directory hold no block device, so a search from the
        // USB device has to get past them.
        dir_.MakeDir(usb_.substr(dir_.Path().size() + 1) + "/1-3:1.0");
        dir_.MakeDir(usb_.substr(dir_.Path().size() + 1) + "/power");
        for (int l = 0; l < 2; ++l) {
            const std::string lun = "/1-3:1.2/host6/target6:0:0/6:0:0:" + std::to_string(l);
            const std::string disk = "sd" + std::string(1, static_cast<char>('b' + l));
            // LUN 0 becomes sdb with number 8:16, LUN 1 becomes sdc with 8:32.
            Block(usb_ + lun + "/block/" + disk, "8:" + std::to_string(16 * (l + 1)));
        }
        pcie_ = dir_.Path() + "/devices/pci0000:00/0000:00:1c.0/0000:02:00.0";
        Block(pcie_ + "/host7/target7:0:0/7:0:0:1/block/sdd", "8:48");
        Block(pcie_ + "/host7/target7:0:0/7:0:0:1/block/sdd/sdd1", "8:49", true);
        Block(pcie_ + "/host7/target7:0:0/7:0:0:1/block/sdd/sdd2", "8:50", true);
        dir_.MakeDir(pcie_.substr(dir_.Path().size() + 1) + "/host7/scsi_host/host7");
    }
    // Imitates a sysfs block directory: a dev file with the number and a newline, and for a
    // partition also a file named partition.
    void Block(const std::string& path, const std::string& dev, bool partition = false) {
        const std::string rel = path.substr(dir_.Path().size() + 1);
        dir_.Write(rel + "/dev", dev + "\n");
        if (partition) {
            dir_.Write(rel + "/partition", "1\n");
        }
    }

    TempDir dir_;
    std::string usb_;
    std::string pcie_;
};

TEST_F(LunBlockDevices, AreFoundBelowTheReaderItsInterfaceOrTheLunItself) {
    struct Case {
        std::string node;
        uint8_t lun;
        std::string block;  // relative to the node, "" for none
    };
    const std::string usbLun1 = "/1-3:1.2/host6/target6:0:0/6:0:0:1";
    const Case cases[] = {
        {usb_, 0, "/1-3:1.2/host6/target6:0:0/6:0:0:0/block/sdb"},
        {usb_, 1, usbLun1 + "/block/sdc"},
        {usb_, 2, ""},
        {usb_ + "/1-3:1.2", 1, "/host6/target6:0:0/6:0:0:1/block/sdc"},
        {usb_ + "/1-3:1.0", 1, ""},
        // A disk channel's own node: its block device, whatever LUN is asked.
        {usb_ + usbLun1, 1, "/block/sdc"},
        {usb_ + usbLun1, 0, "/block/sdc"},
        {pcie_, 1, "/host7/target7:0:0/7:0:0:1/block/sdd"},
        {pcie_, 0, ""},
        {dir_.Path() + "/devices/nothing", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.node + " LUN " + std::to_string(c.lun));
        const auto block = FindLunBlockDevice(c.node, c.lun);
        if (c.block.empty()) {
            // The dereference in the message is evaluated only when the expectation fails, which
            // is when there is a value.
            EXPECT_FALSE(block.has_value()) << *block;
        } else {
            ASSERT_TRUE(block.has_value());
            EXPECT_EQ(*block, c.node + c.block);
        }
    }
}

TEST_F(LunBlockDevices, TheVolumeIsTheMountOfTheDiskOrOfAPartition) {
    const std::string pcieBlock = pcie_ + "/host7/target7:0:0/7:0:0:1/block/sdd";
    // The disk's own number comes before those of its partitions, so a mount of the whole disk is
    // preferred to one of a partition.
    EXPECT_EQ(BlockDeviceNumbers(pcieBlock), (std::vector<std::string>{"8:48", "8:49", "8:50"}));

    dir_.Write("mountinfo",
               "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
               "40 1 8:16 / /media/whole\\040disk rw - vfat /dev/sdb rw\n"
               "41 1 8:50 / /media/second rw - vfat /dev/sdd2 rw\n");
    const std::string table = dir_.Path() + "/mountinfo";
    EXPECT_EQ(FindLunVolumeRoot(usb_, 0, table), "/media/whole disk");
    EXPECT_EQ(FindLunVolumeRoot(usb_, 1, table), "");  // block device, no mount
    // Neither 8:48 nor 8:49 is in the table, so the lookup goes on to the second partition, 8:50.
    EXPECT_EQ(FindLunVolumeRoot(pcie_, 1, table), "/media/second");
    // No block device at all gives the same empty string as one without a mount.
    EXPECT_EQ(FindLunVolumeRoot(pcie_, 3, table), "");
}

}  // namespace
}  // namespace qmv
