#include "io/DriverMode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "config/StationSettings.h"
#include "log/Trace.h"

namespace qmv {

namespace {

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeDirectory(const std::string& path) {
    return ::mkdir(path.c_str(), 0755) == 0 || (errno == EEXIST && IsDirectory(path));
}

}  // namespace

bool CDriverMode::WriteParameter(std::string_view service, std::string_view value,
                                 uint32_t number) {
    if (m_strRoot.empty() || !IsDirectory(m_strRoot)) {
        return false;
    }
    std::string dir = m_strRoot;
    if (dir.back() != '/') {
        dir += '/';
    }
    dir += service;
    if (!MakeDirectory(dir) || !MakeDirectory(dir + "/parameters")) {
        return false;
    }
    const std::string file = dir + "/parameters/" + std::string(value);
    // Never through a link planted in the store.
    const int fd =
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const std::string text = std::to_string(number) + "\n";
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    TraceLine("CDriverMode::WriteParameter", LOG_CAT_STATION, "%s %s = %u%s\n", dir.c_str(),
              std::string(value).c_str(), number, ok ? "" : " failed");
    return ok;
}

void CDriverMode::SetDriverPattern(uint32_t value) {
    WriteParameter(kPatternService, "Pattern", value);
}

void CDriverMode::DisableDriverAutoDelink() {
    WriteParameter(kPatternService, "AutodelinByDriver", 0);
    WriteParameter(kPatternService, "EnableAutoDelink", 0);
    for (const std::string_view service : kDelinkServices) {
        WriteParameter(service, "EnableAutoDelink", 0);
    }
}

void CDriverMode::ApplyDriverSettings(const CStationSettings& settings) {
    const CardTestSettings& cardTests = settings.m_cardTests;
    if (settings.m_mode.m_nDetectMode == 1 && cardTests.m_bQuickFormat == 0 &&
        cardTests.m_bCopyFileFlag == 0 && cardTests.m_bCopyDirFlag == 0) {
        SetDriverPattern(1);
    }
    DisableDriverAutoDelink();
}

}  // namespace qmv
