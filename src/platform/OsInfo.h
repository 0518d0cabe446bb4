#pragma once

#include <cstdint>
#include <string_view>

namespace qmv {

// The running system's version: the kernel release's major and minor number.
// The reader channel chooses its family of sector commands by the major
// version. There is no 32-bit emulation layer to report, so the WOW64 flag is
// always 0.
struct OS_INFO {
    uint32_t nMajorVersion = 0;
    uint32_t nMinorVersion = 0;
    int32_t bWow64 = 0;
};

// The process-wide record, filled from uname(2) on first use and constant
// afterwards.
const OS_INFO& GetOsInfo();

// Major and minor number of a kernel release text such as "6.1.0-27-amd64";
// 0 for a number that is missing.
OS_INFO OsInfoFromRelease(std::string_view release);

}  // namespace qmv
