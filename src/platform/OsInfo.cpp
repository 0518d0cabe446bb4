#include "platform/OsInfo.h"

#include <sys/utsname.h>

namespace qmv {

namespace {

// Reads the decimal number at the front of `text` and moves past it; 0 when
// there is none.
uint32_t TakeNumber(std::string_view& text) {
    uint64_t value = 0;
    size_t i = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        if (value <= 0xFFFFFFFFu) {
            value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        }
        ++i;
    }
    text.remove_prefix(i);
    return value <= 0xFFFFFFFFu ? static_cast<uint32_t>(value) : 0;
}

}  // namespace

OS_INFO OsInfoFromRelease(std::string_view release) {
    OS_INFO info;
    info.nMajorVersion = TakeNumber(release);
    if (!release.empty() && release.front() == '.') {
        release.remove_prefix(1);
        info.nMinorVersion = TakeNumber(release);
    }
    return info;
}

const OS_INFO& GetOsInfo() {
    static const OS_INFO info = [] {
        struct utsname u {};
        return ::uname(&u) == 0 ? OsInfoFromRelease(u.release) : OS_INFO{};
    }();
    return info;
}

}  // namespace qmv
