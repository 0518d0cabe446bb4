#include "io/SimpleLog.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "log/ResultText.h"
#include "platform/FileHelpers.h"

namespace qmv {

namespace {

constexpr size_t kMaxText = 31;

// The file at `path` is moved to the first free "<path>_n" (n from 2), the
// name a detail log is given when it finds its name taken.
bool MoveAside(const std::string& path) {
    return !LinkUnderFreeDetailName(path, path, false).empty() && ::unlink(path.c_str()) == 0;
}

}  // namespace

std::string SimpleLogText(bool pass, int32_t resultCode) {
    if (pass) {
        return "Test Pass!";
    }
    char text[kMaxText + 1];
    std::snprintf(text, sizeof(text), "Test Fail (%d)!", resultCode);
    return text;
}

bool IsSimpleLogText(std::string_view text) {
    if (text == "Test Pass!") {
        return true;
    }
    constexpr std::string_view kHead = "Test Fail (";
    constexpr std::string_view kTail = ")!";
    if (text.size() > kMaxText || text.size() <= kHead.size() + kTail.size() ||
        text.substr(0, kHead.size()) != kHead || text.substr(text.size() - kTail.size()) != kTail) {
        return false;
    }
    const std::string_view number =
        text.substr(kHead.size(), text.size() - kHead.size() - kTail.size());
    for (size_t i = 0; i < number.size(); ++i) {
        const char c = number[i];
        if (!(c >= '0' && c <= '9') && !(c == '-' && i == 0 && number.size() > 1)) {
            return false;
        }
    }
    return true;
}

bool WriteSimpleLog(const std::string& path, std::string_view text, bool sharesDetailName) {
    if (!sharesDetailName) {
        return WriteWholeFile(path, text.data(), static_cast<uint32_t>(text.size())) == 1;
    }
    // As the detail logs: readable by the programs that wait for them, as
    // far as the log's folder lets them.
    const std::string tmp = WriteTemporaryBeside(path, text, NewFileMode(path, 0644));
    if (tmp.empty()) {
        return false;
    }
    bool ok = false;
    bool renamed = false;
    // link() never replaces: a file that appears meanwhile is seen, never lost.
    for (int attempt = 0; attempt < 16; ++attempt) {
        if (::link(tmp.c_str(), path.c_str()) == 0) {
            ok = true;
            break;
        }
        if (errno != EEXIST) {
            break;
        }
        std::string old;
        if (!ReadWholeFile(path, old) || IsSimpleLogText(old)) {
            // An earlier verdict's log (or nothing readable): replace it.
            ok = renamed = ::rename(tmp.c_str(), path.c_str()) == 0;
            break;
        }
        if (!MoveAside(path)) {
            break;
        }
    }
    if (!renamed) {
        const int saved = errno;
        ::unlink(tmp.c_str());
        errno = saved;
    }
    return ok;
}

}  // namespace qmv
