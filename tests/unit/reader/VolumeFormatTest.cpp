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
#include "platform/SystemPaths.h"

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
    void StartService(bool fail) {
        std::vector<std::string> args = {address_, "/dev/sdq", dir_ + "/calls"};
        if (fail) {
            args.push_back("--fail");
        }
        service_ = std::make_unique<Child>(QMV_UDISKS_STUB, args);
        ASSERT_TRUE(service_->WaitForText("ready\n")) << "the service did not start";
    }

    std::unique_ptr<Child> bus_;
    std::unique_ptr<Child> service_;
    std::string address_;
};

TEST_F(DiskService, TheServiceFormatsTheVolumeItKnows) {
    const struct {
        const char* name;
        bool service;
        bool fail;
        const char* device;  // of the volume in the mount table
        int32_t result;
        const char* calls;
    } cases[] = {
        {"a volume the service knows", true, false, "sdq", 0, "Format vfat label=QMV\n"},
        {"a format whose job fails", true, true, "sdq", -1, "Format vfat label=QMV\n"},
        {"a volume the service does not know", true, false, "sdz", -2, ""},
        {"no service on the bus", false, false, "sdq", -23, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir_ + "/calls");
        Mount(c.device);
        if (c.service) {
            StartService(c.fail);
        }
        EXPECT_EQ(CQmvFormat::DiskServiceAvailable(), c.service);
        EXPECT_EQ(CQmvFormat::FormatDriveByVDS(Root(), 1, "QMV"), c.result);
        EXPECT_EQ(ReadAll(dir_ + "/calls"), c.calls);
        service_.reset();
    }
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir_ + "/no-bus").c_str(), 1);
    EXPECT_EQ(CQmvFormat::FormatDriveByVDS(Root(), 1, "QMV"), -21);
    EXPECT_FALSE(CQmvFormat::DiskServiceAvailable());
}

}  // namespace
}  // namespace qmv
