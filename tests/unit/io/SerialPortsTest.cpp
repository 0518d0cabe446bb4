// The port list of the RS-232 dialog, on a fake sysfs tree.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "IoTestSupport.h"
#include "io/SerialPorts.h"

namespace qmv::iotest {
namespace {

// A tty as the kernel shows it: /sys/class/tty/<name> links to the tty's
// directory under devices/, which links to its hardware as "device" when
// there is any. `type` is the UART type file of an on-board port, if given.
void AddTty(const std::string& root, const std::string& name, bool hardware,
            const char* type = nullptr) {
    const std::string rel = hardware ? "devices/platform/port/tty/" : "devices/virtual/tty/";
    const std::string dir = root + "/" + rel + name;
    fs::create_directories(dir);
    if (hardware) {
        fs::create_directories(root + "/devices/platform/port/hw");
        fs::create_directory_symlink("../../hw", dir + "/device");
    }
    if (type != nullptr) {
        WriteFile(dir + "/type", std::string(type) + "\n");
    }
    fs::create_directories(root + "/class/tty");
    fs::create_directory_symlink("../../" + rel + name, root + "/class/tty/" + name);
}

TEST(SerialPorts, TheSerialDevicesWithHardwareInKindAndNumberOrder) {
    TempDir sys;
    const std::string root = sys.Path();
    AddTty(root, "ttyS10", true, "4");
    AddTty(root, "ttyS0", true, "4");
    AddTty(root, "ttyS1", true, "0");  // a place without a UART
    AddTty(root, "ttyS2", true);       // no type to read: listed
    AddTty(root, "ttyACM1", true);
    AddTty(root, "ttyUSB0", true);
    AddTty(root, "ttyUSB1", false);  // nothing behind it
    AddTty(root, "tty0", false);
    AddTty(root, "console", false);
    AddTty(root, "ptmx", false);
    AddTty(root, "ttyUSBx", true);  // not a numbered port
    AddTty(root, "ttyS", true);

    std::vector<std::string> names;
    for (const SerialPortInfo& p : ListSerialPorts(root)) {
        EXPECT_EQ(p.device, "/dev/" + p.name);
        names.push_back(p.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"ttyS0", "ttyS2", "ttyS10", "ttyUSB0", "ttyACM1"}));
}

TEST(SerialPorts, NoTreeNoPorts) {
    TempDir sys;
    EXPECT_TRUE(ListSerialPorts(sys.Path()).empty());
    EXPECT_TRUE(ListSerialPorts(sys.File("missing")).empty());
}

}  // namespace
}  // namespace qmv::iotest
