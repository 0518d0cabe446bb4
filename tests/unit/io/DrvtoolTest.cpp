// The device tool: its place, its argument vector, a missing tool.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "IoTestSupport.h"
#include "io/Drvtool.h"

namespace qmv::iotest {
namespace {

TEST(Drvtool, HardwarePatterns) {
    EXPECT_EQ(CDrvtool::DeviceEntryPattern(0, 0x1A2B, 0x01C3), "USB*Vid_1A2B*Pid_01C3*");
    EXPECT_EQ(CDrvtool::DeviceEntryPattern(0, 0xABCD, 0x0000), "USB*Vid_ABCD*Pid_0000*");
    EXPECT_EQ(CDrvtool::DeviceEntryPattern(1, 0x1A2B, 0x01C3), "PCI*VEN_1A2B*&DEV_01C3*");
    EXPECT_EQ(CDrvtool::DeviceEntryPattern(2, 0x1A2B, 0x01C3), "");
    EXPECT_EQ(CDrvtool::DeviceEntryPattern(-1, 0x1A2B, 0x01C3), "");
}

TEST(Drvtool, TheToolOfTheSystemsWordSize) {
    for (const char* m : {"x86_64", "aarch64", "ppc64le", "riscv64", "s390x", "mips64"}) {
        EXPECT_TRUE(CDrvtool::Is64BitMachine(m)) << m;
    }
    for (const char* m : {"i686", "i386", "armv7l", "mips", ""}) {
        EXPECT_FALSE(CDrvtool::Is64BitMachine(m)) << m;
    }
    CDrvtool tool;
    tool.SetToolDir("/station");
    EXPECT_EQ(tool.ToolPath(), tool.Is64BitSystem() ? "/station/DriverBin_64bit/drvtool"
                                                    : "/station/DriverBin_32bit/drvtool");
    tool.SetToolDir("/station/");
    EXPECT_EQ(tool.ToolPath().rfind("/station/DriverBin_", 0), 0u);
    if (sizeof(void*) == 8) {
        EXPECT_TRUE(tool.Is64BitSystem());
    }
    EXPECT_GT(tool.OsInfo().nMajorVersion, 0u);
}

TEST(Drvtool, ArgumentsReachTheToolUnreadByAnyShell) {
    TempDir dir;
    InstallStubTool(dir.Path());
    CDrvtool tool;
    tool.SetToolDir(dir.Path());
    EXPECT_EQ(tool.RemoveDeviceEntries(0, 0x1A2B, 0x01C3), 1);
    EXPECT_EQ(tool.RemoveDeviceEntries(1, 0x1A2B, 0x01C3), 1);
    EXPECT_EQ(tool.RemoveDeviceEntries(7, 0x1A2B, 0x01C3), 1);  // no pattern: the verb alone
    const std::string tricky = "a b;$(touch " + dir.File("owned") + ")`x`*";
    EXPECT_EQ(tool.RunDrvtool({"zu_remove", tricky}), 1);
    EXPECT_EQ(ToolCalls(dir.Path()),
              (std::vector<std::string>{"zu_remove|USB*Vid_1A2B*Pid_01C3*|",
                                        "zu_remove|PCI*VEN_1A2B*&DEV_01C3*|", "zu_remove|",
                                        "zu_remove|" + tricky + "|"}));
    EXPECT_FALSE(Exists(dir.File("owned")));
}

TEST(Drvtool, AMissingToolIsNoRun) {
    TempDir dir;
    CDrvtool tool;
    tool.SetToolDir(dir.Path());
    EXPECT_EQ(tool.RemoveDeviceEntries(0, 0x1A2B, 0x01C3), 0);
    InstallStubTool(dir.Path());
    EXPECT_EQ(tool.RunDrvtool({}), 0);  // nothing to tell it
    EXPECT_TRUE(ToolCalls(dir.Path()).empty());
}

}  // namespace
}  // namespace qmv::iotest
