// Attribute texts as the kernel writes them, and links of the bus listings.

#include "discovery/SysfsAttr.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <vector>

#include "DiscoveryTestSupport.h"

namespace qmv::disctest {
namespace {

TEST(SysfsAttr, HexadecimalAttributes) {
    const struct {
        const char* text;
        uint32_t max;
        std::optional<uint32_t> want;
    } cases[] = {
        {"1a2b\n", 0xFFFF, 0x1A2B},   {"1A2B", 0xFFFF, 0x1A2B},
        {"0x1a2b\n", 0xFFFF, 0x1A2B}, {"09\n", 0xFF, 9},
        {"  ff \n", 0xFF, 0xFF},      {"100\n", 0xFF, std::nullopt},
        {"10000\n", 0xFFFF, {}},      {"", 0xFFFF, {}},
        {"\n", 0xFFFF, {}},           {"0x\n", 0xFFFF, {}},
        {"1a2g\n", 0xFFFF, {}},       {"1a 2b\n", 0xFFFF, {}},
        {"-1\n", 0xFFFF, {}},         {"+1\n", 0xFFFF, {}},
        {"1a2b\nx", 0xFFFF, {}},      {"ffffffffff", 0xFFFFFFFF, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseHexAttr(c.text, c.max), c.want) << '"' << c.text << '"';
    }
}

TEST(SysfsAttr, DecimalAttributes) {
    const struct {
        const char* text;
        uint32_t max;
        std::optional<uint32_t> want;
    } cases[] = {
        {"7\n", 255, 7},    {"480\n", 0xFFFFFFFF, 480}, {"1.5\n", 100, 1}, {"  12", 100, 12},
        {"256\n", 255, {}}, {"1.\n", 100, {}},          {"x\n", 100, {}},  {"", 100, {}},
        {"0x7\n", 255, {}}, {"7 ports\n", 255, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseDecAttr(c.text, c.max), c.want) << '"' << c.text << '"';
    }
}

TEST(SysfsAttr, UsbVersions) {
    const struct {
        const char* text;
        std::optional<uint16_t> want;
    } cases[] = {
        {" 2.00\n", 0x0200}, {" 1.10\n", 0x0110},
        {" 3.20\n", 0x0320}, {"10.00\n", 0x1000},
        {"2.0\n", {}},       {"2\n", {}},
        {".00\n", {}},       {" 2.000\n", {}},
        {"2.00x\n", {}},     {"", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseUsbVersion(c.text), c.want) << '"' << c.text << '"';
    }
}

TEST(SysfsAttr, LinksResolveBelowTheRootIntoDevicesOnly) {
    FakeSysfs tree;
    tree.Write("devices/pci0000:00/usb1/1-1/idVendor", "1a2b\n");
    const struct {
        const char* link;
        const char* target;
        std::optional<std::string> want;
    } cases[] = {
        {"bus/usb/devices/1-1", "../../../devices/pci0000:00/usb1/1-1",
         "devices/pci0000:00/usb1/1-1"},
        {"bus/usb/devices/1-2", "../../.././devices//pci0000:00/usb1/../usb1/1-1",
         "devices/pci0000:00/usb1/1-1"},
        {"bus/usb/devices/1-3", "../../../../devices/pci0000:00/usb1/1-1", {}},
        {"bus/usb/devices/1-4", "../../../class/usb1", {}},
        {"bus/usb/devices/1-5", "../../../devices", {}},
        {"bus/usb/devices/1-6", "/sys/devices/pci0000:00/usb1/1-1", {}},
    };
    for (const auto& c : cases) {
        std::filesystem::create_directories(tree.Root() + "/bus/usb/devices");
        std::filesystem::create_directory_symlink(c.target, tree.Root() + "/" + c.link);
    }
    tree.Write("bus/usb/devices/1-7/idVendor", "1a2b\n");  // a directory, not a link
    const SysfsFd root = OpenSysfsDir(AT_FDCWD, tree.Root().c_str());
    ASSERT_TRUE(root.Valid());
    for (const auto& c : cases) {
        EXPECT_EQ(ResolveSysfsLink(root.Get(), c.link), c.want) << c.link;
    }
    EXPECT_EQ(ResolveSysfsLink(root.Get(), "bus/usb/devices/1-7"), std::nullopt);
    EXPECT_EQ(ResolveSysfsLink(root.Get(), "bus/usb/devices/none"), std::nullopt);
}

TEST(SysfsAttr, FilesAreReadIntoTheBufferAndNoFurther) {
    FakeSysfs tree;
    tree.Write("a/descriptors", std::string(100, 'x'));
    const SysfsFd dir = OpenSysfsDir(AT_FDCWD, (tree.Root() + "/a").c_str());
    uint8_t buffer[64 + 1] = {};
    buffer[64] = 0xA5;
    EXPECT_EQ(ReadSysfsFile(dir.Get(), "descriptors", std::span<uint8_t>(buffer, 64)), 64u);
    EXPECT_EQ(buffer[63], 'x');
    EXPECT_EQ(buffer[64], 0xA5);
    EXPECT_EQ(ReadSysfsFile(dir.Get(), "none", std::span<uint8_t>(buffer, 64)), std::nullopt);
    EXPECT_FALSE(OpenSysfsDir(AT_FDCWD, (tree.Root() + "/b").c_str()).Valid());
    // A value longer than any attribute text is refused, not cut.
    tree.Write("a/idVendor", std::string(80, '0') + "1a2b\n");
    EXPECT_EQ(ReadHexAttr(dir.Get(), "idVendor", 0xFFFF), std::nullopt);
}

// A FIFO in an attribute's place, even one that a writer holds open (so that
// opening it does not wait), is refused without a read that would wait for
// data for ever; so is a directory.
TEST(SysfsAttr, OnlyRegularFilesAreRead) {
    FakeSysfs tree;
    tree.Write("a/idVendor", "1a2b\n");
    const std::string fifo = tree.Root() + "/a/maxchild";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    std::filesystem::create_directories(tree.Root() + "/a/speed");
    const SysfsFd dir = OpenSysfsDir(AT_FDCWD, (tree.Root() + "/a").c_str());
    auto reads = std::async(std::launch::async, [&] {
        return std::vector<std::optional<uint32_t>>{ReadDecAttr(dir.Get(), "maxchild", 255),
                                                    ReadDecAttr(dir.Get(), "speed", 10000),
                                                    ReadHexAttr(dir.Get(), "idVendor", 0xFFFF)};
    });
    while (reads.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "a read waits on the FIFO";
        [[maybe_unused]] const auto n = ::write(writer, "4\n", 2);  // let it go
    }
    EXPECT_EQ(reads.get(),
              (std::vector<std::optional<uint32_t>>{std::nullopt, std::nullopt, 0x1A2Bu}));
    ::close(writer);
}

}  // namespace
}  // namespace qmv::disctest
