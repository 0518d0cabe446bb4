#include "platform/OsInfo.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

namespace qmv {
namespace {

TEST(OsInfoTest, VersionFromKernelRelease) {
    struct {
        const char* release;
        uint32_t major;
        uint32_t minor;
    } const cases[] = {
        {"6.1.0-27-amd64", 6, 1},
        {"5.15.0-91-generic", 5, 15},
        {"3.10.0-1160.el7.x86_64", 3, 10},
        {"10.0", 10, 0},
        {"6", 6, 0},
        {"6.", 6, 0},
        {"6-rc1", 6, 0},
        {"", 0, 0},
        {"linux", 0, 0},
        {"99999999999.2", 0, 2},
    };
    for (const auto& c : cases) {
        const OS_INFO info = OsInfoFromRelease(c.release);
        EXPECT_EQ(info.nMajorVersion, c.major) << c.release;
        EXPECT_EQ(info.nMinorVersion, c.minor) << c.release;
        EXPECT_EQ(info.bWow64, 0) << c.release;
    }
}

TEST(OsInfoTest, ProcessRecordIsTheRunningKernelsAndFilledOnce) {
    struct utsname u {};
    ASSERT_EQ(::uname(&u), 0);
    const OS_INFO expected = OsInfoFromRelease(u.release);
    const OS_INFO& info = GetOsInfo();
    EXPECT_EQ(info.nMajorVersion, expected.nMajorVersion);
    EXPECT_EQ(info.nMinorVersion, expected.nMinorVersion);
    EXPECT_GT(info.nMajorVersion, 0u);
    EXPECT_EQ(info.bWow64, 0);
    EXPECT_EQ(&GetOsInfo(), &info);
}

}  // namespace
}  // namespace qmv
