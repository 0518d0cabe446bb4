// Formatting a card's volume: the file-system library on a real image file,
// found through a mount table as the station finds a card, and the disk
// service over D-Bus, played by a small service of the test's own on a
// private bus.
#include "reader/VolumeFormat.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "../../tools/ChildProcess.h"
#include "platform/FileHelpers.h"
#include "platform/SystemPaths.h"
#include "reader/VolumeMount.h"

namespace qmv {
namespace {

namespace fs = std::filesystem;
using test::Child;

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class VolumeFormat : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "qmv-format-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        fs::create_directories(dir_ + "/dev");
        fs::create_directories(Root());
        SetDevRoot(dir_ + "/dev");
        SetMountTable(dir_ + "/mountinfo");
        Mount("sdq");
    }
    void TearDown() override {
        SetDevRoot("/dev");
        SetMountTable("/proc/self/mountinfo");
        fs::remove_all(dir_);
    }
    std::string Root() const { return dir_ + "/volumes/card"; }
    // The card's volume at Root() on the device /dev/NAME of the table.
    void Mount(const std::string& name) {
        std::ofstream(dir_ + "/mountinfo")
            << "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
            << "100 1 8:48 / " << Root() << " rw,nosuid - vfat /dev/" << name << " rw\n";
    }
    // A blank image of `mib` MiB behind the device node, as a simulated card is.
    std::string Image(int mib) {
        const std::string image = dir_ + "/card.img";
        fs::remove(image);
        std::ofstream(image, std::ios::binary).close();
        fs::resize_file(image, static_cast<uintmax_t>(mib) << 20);
        fs::remove(dir_ + "/dev/sdq");
        fs::create_symlink(image, dir_ + "/dev/sdq");
        return image;
    }

    std::string dir_;
};

// FAT for small cards, FAT32 for big ones: a file system that the system's
// own checker accepts, with the label given.
TEST_F(VolumeFormat, TheLibraryMakesAFileSystemTheCheckerAccepts) {
    const struct {
        int32_t type;
        int mib;
        size_t typeAt;  // where the boot sector names its FAT type
        const char* typeName;
    } cases[] = {{0, 16, 54, "FAT16   "}, {1, 64, 82, "FAT32   "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typeName);
        const std::string image = Image(c.mib);
        EXPECT_EQ(CQmvFormat::FormatDriveByFmifs(Root(), c.type, "QMVCARD"), 0);
        const std::string boot = ReadAll(image).substr(0, 512);
        EXPECT_EQ(boot.substr(c.typeAt, 8), c.typeName);
        EXPECT_NE(boot.find("QMVCARD"), std::string::npos);
        Child fsck("/sbin/fsck.fat", {"-n", image});
        EXPECT_EQ(fsck.Finish().status, 0);
    }
}

TEST_F(VolumeFormat, BadArgumentsAndUnknownVolumesAreRefusedBeforeAnyWork) {
    Image(16);
    EXPECT_EQ(CQmvFormat::FormatDriveByFmifs(Root(), 3, ""), -3);
    EXPECT_EQ(CQmvFormat::FormatDriveByFmifs("relative/path", 0, ""), -3);
    EXPECT_EQ(CQmvFormat::FormatDriveByFmifs(dir_ + "/volumes/other", 0, ""), -2);
    EXPECT_EQ(CQmvFormat::FormatDriveByVDS(Root(), -1, ""), -3);
    // Nothing was written to the card.
    EXPECT_EQ(ReadAll(dir_ + "/card.img"), std::string(16u << 20, '\0'));
}

// The disk service on a private bus of the test's own, named as the system
// bus through the environment.
class DiskService : public VolumeFormat {
protected:
    void SetUp() override {
        VolumeFormat::SetUp();
        bus_ = std::make_unique<Child>(
            "/usr/bin/dbus-daemon",
            std::vector<std::string>{"--session", "--nofork", "--print-address=1"});
        ASSERT_TRUE(bus_->WaitForText("\n")) << "dbus-daemon did not start";
        address_ = bus_->Output().substr(0, bus_->Output().find('\n'));
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    }
    void TearDown() override {
        service_.reset();
        bus_.reset();
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        VolumeFormat::TearDown();
    }
    void StartService(bool fail, const std::string& version = "", bool makeOnImage = false) {
        std::vector<std::string> args = {address_, "/dev/sdq", dir_ + "/calls"};
        if (fail) {
            args.push_back("--fail");
        }
        if (!version.empty()) {
            args.insert(args.end(), {"--version", version});
        }
        if (makeOnImage) {
            args.insert(args.end(), {"--image", dir_ + "/card.img"});
        }
        service_ = std::make_unique<Child>(QMV_UDISKS_STUB, args);
        ASSERT_TRUE(service_->WaitForText("ready\n")) << "the service did not start";
    }

    std::unique_ptr<Child> bus_;
    std::unique_ptr<Child> service_;
    std::string address_;
};

// FAT32 when asked for, whichever way the service can make it, and the card
// mounted again afterwards. The service's FAT on a card of 300 MiB would be
// FAT16 without its mkfs arguments, which it passes from 2.10 on.
TEST_F(DiskService, TheServiceFormatsTheVolumeItKnows) {
    const struct {
        const char* name;
        bool service;
        bool fail;
        const char* version;
        int32_t type;
        const char* device;  // of the volume in the mount table
        int32_t result;
        const char* calls;
        const char* fat;  // the FAT type the card then holds; null: not formatted
    } cases[] = {
        {"FAT32 by the service's mkfs arguments", true, false, "2.10.1", 1, "sdq", 0,
         "Format vfat label=QMV mkfs-args=-F 32\nMount\n", "FAT32   "},
        {"FAT32 by the library around an older service", true, false, "2.9.4", 1, "sdq", 0,
         "Unmount\nMount\n", "FAT32   "},
        {"FAT by the service", true, false, "2.9.4", 0, "sdq", 0, "Format vfat label=QMV\nMount\n",
         "FAT16   "},
        {"a format whose job fails", true, true, "2.10.1", 1, "sdq", -1,
         "Format vfat label=QMV mkfs-args=-F 32\n", nullptr},
        {"a volume the service does not know", true, false, "2.10.1", 1, "sdz", -2, "", nullptr},
        {"no service on the bus", false, false, "", 1, "sdq", -23, "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir_ + "/calls");
        const std::string image = Image(300);
        Mount(c.device);
        if (c.service) {
            StartService(c.fail, c.version, true);
        }
        EXPECT_EQ(CQmvFormat::DiskServiceAvailable(), c.service);
        EXPECT_EQ(CQmvFormat::FormatDriveByVDS(Root(), c.type, "QMV"), c.result);
        EXPECT_EQ(ReadAll(dir_ + "/calls"), c.calls);
        std::string boot(512, '\0');
        std::ifstream(image, std::ios::binary).read(boot.data(), 512);
        if (c.fat != nullptr) {
            EXPECT_EQ(boot.substr(c.type == 1 ? 82 : 54, 8), c.fat);
            EXPECT_EQ(test::Child("/sbin/fsck.fat", {"-n", image}).Finish().status, 0);
        } else {
            EXPECT_EQ(boot, std::string(512, '\0'));
        }
        service_.reset();
    }
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir_ + "/no-bus").c_str(), 1);
    EXPECT_EQ(CQmvFormat::FormatDriveByVDS(Root(), 1, "QMV"), -21);
    EXPECT_FALSE(CQmvFormat::DiskServiceAvailable());
}

// Cards that nobody mounted: what is on them, and the disk service mounting
// and unmounting them for the station, which keeps a record of it.
TEST_F(DiskService, TheStationMountsWhatNobodyMountedAndLetsItGo) {
    fs::create_directories(dir_ + "/station");
    SetProgramDir(dir_ + "/station/");
    // A card formatted as a whole, without partitions.
    const std::string block = dir_ + "/sys/block/sdq";
    fs::create_directories(block);
    const std::string image = Image(16);
    std::string why;
    EXPECT_EQ(ProbeFileSystem(dir_ + "/dev/sdq", &why), "");
    EXPECT_EQ(MountCardVolume(block, this, why), "");
    EXPECT_NE(why.find("no file system the station can mount (none known on " + dir_ + "/dev/sdq"),
              std::string::npos)
        << why;
    ASSERT_EQ(test::Child("/sbin/mkfs.vfat", {image}).Finish().status, 0);
    EXPECT_EQ(ProbeFileSystem(dir_ + "/dev/sdq"), "vfat");

    StartService(false, "2.9.4");
    EXPECT_EQ(MountCardVolume(block, this, why), "/media/stub");
    EXPECT_EQ(ReadAll(dir_ + "/calls"), "Mount\n");
    const std::string record = dir_ + "/station/run/mounts";
    EXPECT_NE(ReadAll(record).find("service\t/dev/sdq\t/media/stub\n"), std::string::npos);
    ReleaseCardVolumes(&why);  // another owner: nothing of its own
    EXPECT_EQ(ReadAll(dir_ + "/calls"), "Mount\n");
    ReleaseCardVolumes(this);
    EXPECT_EQ(ReadAll(dir_ + "/calls"), "Mount\nUnmount\n");
    EXPECT_EQ(ReadAll(record).find("/dev/sdq"), std::string::npos);
    SetProgramDir("");
}

}  // namespace
}  // namespace qmv
