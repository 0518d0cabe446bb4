#include "discovery/SysfsAttr.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/FileHelpers.h"
#include "platform/TextEscape.h"

namespace qmv {

namespace {

// Longer than any attribute discovery reads as text.
constexpr size_t kAttrTextBytes = 64;

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

bool IsSpace(char c) {
    return IsBlank(c) || c == '\n' || c == '\r';
}

std::string_view SkipLeadingBlanks(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) {
        text.remove_prefix(1);
    }
    return text;
}

bool OnlySpace(std::string_view text) {
    for (const char c : text) {
        if (!IsSpace(c)) {
            return false;
        }
    }
    return true;
}

// Digits of the given base at the front of `text`, consumed; nothing when
// there are none or the value passes `max`.
std::optional<uint32_t> TakeNumber(std::string_view& text, int base, uint32_t max) {
    uint64_t value = 0;
    size_t used = 0;
    while (used < text.size()) {
        const int d = HexDigitValue(text[used]);
        if (d < 0 || d >= base) {
            break;
        }
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        if (value > max) {
            return std::nullopt;
        }
        ++used;
    }
    if (used == 0) {
        return std::nullopt;
    }
    text.remove_prefix(used);
    return static_cast<uint32_t>(value);
}

std::optional<std::string_view> ReadText(int dirFd, const char* name,
                                         char (&buffer)[kAttrTextBytes]) {
    const auto got = ReadSysfsFile(
        dirFd, name, std::span<uint8_t>(reinterpret_cast<uint8_t*>(buffer), sizeof(buffer)));
    // A file that fills the buffer is longer than any attribute text: refused
    // rather than cut.
    if (!got || *got == sizeof(buffer)) {
        return std::nullopt;
    }
    return std::string_view(buffer, *got);
}

}  // namespace

SysfsFd::~SysfsFd() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

SysfsFd& SysfsFd::operator=(SysfsFd&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

SysfsFd OpenSysfsDir(int dirFd, const char* path) {
    return SysfsFd(::openat(dirFd, path, O_PATH | O_DIRECTORY | O_CLOEXEC));
}

std::optional<size_t> ReadSysfsFile(int dirFd, const char* name, std::span<uint8_t> buffer) {
    // Non-blocking, so that anything in an attribute's place that is not a
    // file (a FIFO, a device) can hold the poll neither in open() nor in
    // read(): a FIFO reads as empty or fails, a directory fails. No stat is
    // spent on it: this runs for every device at every poll.
    const int fd = ::openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return std::nullopt;
    }
    size_t total = 0;
    bool failed = false;
    while (total < buffer.size()) {
        const size_t want = buffer.size() - total;
        const ssize_t n = ::read(fd, buffer.data() + total, want);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            failed = true;
        }
        if (n <= 0) {
            break;
        }
        total += static_cast<size_t>(n);
        // sysfs hands out an attribute in one piece and a file ends where a
        // read comes back short, so no second read is spent to see the end.
        if (static_cast<size_t>(n) < want) {
            break;
        }
    }
    ::close(fd);
    if (failed) {
        return std::nullopt;
    }
    return total;
}

std::optional<uint32_t> ParseHexAttr(std::string_view text, uint32_t max) {
    text = SkipLeadingBlanks(text);
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
    }
    const auto value = TakeNumber(text, 16, max);
    if (!value || !OnlySpace(text)) {
        return std::nullopt;
    }
    return value;
}

std::optional<uint32_t> ParseDecAttr(std::string_view text, uint32_t max) {
    text = SkipLeadingBlanks(text);
    const auto value = TakeNumber(text, 10, max);
    if (!value) {
        return std::nullopt;
    }
    if (!text.empty() && text.front() == '.') {
        text.remove_prefix(1);
        if (!TakeNumber(text, 10, 0xFFFFFFFF)) {
            return std::nullopt;
        }
    }
    if (!OnlySpace(text)) {
        return std::nullopt;
    }
    return value;
}

std::optional<uint16_t> ParseUsbVersion(std::string_view text) {
    text = SkipLeadingBlanks(text);
    const auto major = TakeNumber(text, 16, 0xFF);
    if (!major || text.empty() || text.front() != '.') {
        return std::nullopt;
    }
    text.remove_prefix(1);
    const size_t before = text.size();
    const auto minor = TakeNumber(text, 16, 0xFF);
    if (!minor || before - text.size() != 2 || !OnlySpace(text)) {
        return std::nullopt;
    }
    return static_cast<uint16_t>(*major << 8 | *minor);
}

std::optional<uint32_t> ReadHexAttr(int dirFd, const char* name, uint32_t max) {
    char buffer[kAttrTextBytes];
    const auto text = ReadText(dirFd, name, buffer);
    return text ? ParseHexAttr(*text, max) : std::nullopt;
}

std::optional<uint32_t> ReadDecAttr(int dirFd, const char* name, uint32_t max) {
    char buffer[kAttrTextBytes];
    const auto text = ReadText(dirFd, name, buffer);
    return text ? ParseDecAttr(*text, max) : std::nullopt;
}

std::optional<uint16_t> ReadUsbVersion(int dirFd, const char* name) {
    char buffer[kAttrTextBytes];
    const auto text = ReadText(dirFd, name, buffer);
    return text ? ParseUsbVersion(*text) : std::nullopt;
}

std::optional<std::string> ResolveSysfsLink(int rootFd, const std::string& linkRel) {
    char target[1024];
    const ssize_t n = ::readlinkat(rootFd, linkRel.c_str(), target, sizeof(target));
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(target)) {
        return std::nullopt;
    }
    const std::string_view t(target, static_cast<size_t>(n));
    if (t.front() == '/') {
        return std::nullopt;  // sysfs links are relative; an absolute one leaves the root
    }
    // The link's directory, then the target, with "." and ".." folded.
    std::vector<std::string_view> parts;
    const auto push = [&parts](std::string_view path) {
        while (!path.empty()) {
            const size_t slash = path.find('/');
            const std::string_view part = path.substr(0, slash);
            path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
            if (part.empty() || part == ".") {
                continue;
            }
            if (part == "..") {
                if (parts.empty()) {
                    return false;
                }
                parts.pop_back();
            } else {
                parts.push_back(part);
            }
        }
        return true;
    };
    const std::string_view link(linkRel);
    const size_t lastSlash = link.rfind('/');
    if (!push(lastSlash == std::string_view::npos ? std::string_view()
                                                  : link.substr(0, lastSlash)) ||
        !push(t)) {
        return std::nullopt;
    }
    if (parts.size() < 2 || parts.front() != "devices") {
        return std::nullopt;
    }
    std::string out;
    for (const std::string_view part : parts) {
        if (!out.empty()) {
            out += '/';
        }
        out += part;
    }
    return out;
}

uint32_t ReadUsbDeviceNumber(const std::string& root, const std::string& devPath) {
    // Numbers run from 1 to 127 on a bus.
    constexpr uint32_t kMaxDevnum = 255;
    const SysfsFd dir = OpenSysfsDir(AT_FDCWD, (root + "/" + devPath).c_str());
    if (!dir.Valid()) {
        return 0;
    }
    return ReadDecAttr(dir.Get(), "devnum", kMaxDevnum).value_or(0);
}

}  // namespace qmv
