#include "config/SerialJournal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config/IniFile.h"
#include "config/SettingsStore.h"
#include "platform/CheckedLine.h"
#include "platform/FileHelpers.h"

namespace qmv {

namespace {

constexpr std::array<std::string_view, kSerialKinds> kTags = {"FLASH", "EEPROM", "SECTOR"};
constexpr std::array<std::string_view, kSerialKinds> kKeys = {
    "FLASH Serial Number", "EEPROM Serial Number", "Sector Serial Number"};
// Past this many lines the journal is rewritten with the latest numbers only.
constexpr size_t kCompactAfter = 4096;

// "<tag>\t<serial>\t<crc32 of what precedes the second tab>\n": a line
// cut short by a crash and completed later fails its check.
std::string LineFor(size_t kind, const std::string& serial) {
    std::string body(kTags[kind]);
    body += '\t';
    body += serial;
    return SealLine(body);
}

// The kind and serial of a complete, intact line.
bool ParseLine(std::string_view line, size_t& kind, std::string& serial) {
    const std::optional<std::string_view> checked = CheckedBody(line);
    if (!checked) {
        return false;
    }
    const std::string_view body = *checked;
    const size_t tab = body.find('\t');
    if (tab == std::string_view::npos) {
        return false;
    }
    for (size_t k = 0; k < kSerialKinds; ++k) {
        if (body.substr(0, tab) == kTags[k]) {
            kind = k;
            serial = std::string(body.substr(tab + 1));
            return true;
        }
    }
    return false;
}

}  // namespace

std::string_view SerialNumberKey(SerialKind kind) {
    return kKeys[static_cast<size_t>(kind)];
}

CSerialJournal::CSerialJournal(std::string path) : m_strPath(std::move(path)) {}

CSerialJournal::~CSerialJournal() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

std::string CSerialJournal::DefaultPath() {
    return GetProgramDir() + "serials.journal";
}

CSerialJournal::Latest CSerialJournal::Read(const std::string& path) {
    Latest latest;
    std::string bytes;
    if (path.empty() || !ReadWholeFile(path, bytes)) {
        return latest;
    }
    size_t start = 0;
    for (size_t end; (end = bytes.find('\n', start)) != std::string::npos; start = end + 1) {
        size_t kind = 0;
        std::string serial;
        if (ParseLine(std::string_view(bytes.data() + start, end - start), kind, serial)) {
            latest[kind] = std::move(serial);
        }
    }
    return latest;
}

bool CSerialJournal::FoldInto(CIniFile& store, const std::string& path) {
    const Latest latest = Read(path);
    bool any = false;
    for (size_t k = 0; k < kSerialKinds; ++k) {
        if (latest[k]) {
            store.SetString(kSecEfffee, kKeys[k], *latest[k]);
            any = true;
        }
    }
    return any;
}

bool CSerialJournal::OpenLocked() {
    if (m_fd >= 0) {
        return true;
    }
    if (m_strPath.empty()) {
        return false;
    }
    m_latest = Read(m_strPath);
    m_fd =
        ::open(m_strPath.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, NewFileMode(m_strPath));
    if (m_fd < 0) {
        return false;
    }
    // A line cut short by a crash is ended here, so that it stays a line of
    // its own (which fails its check) instead of running into the next one.
    const off_t size = ::lseek(m_fd, 0, SEEK_END);
    char lastByte = '\n';
    if (size > 0 && ::pread(m_fd, &lastByte, 1, size - 1) == 1 && lastByte != '\n') {
        m_bTorn = true;
    }
    // The file's own name must survive a power loss as well.
    SyncDirectoryOf(m_strPath);
    m_nLines = 0;
    return true;
}

bool CSerialJournal::Record(SerialKind kind, const std::string& serial, std::string* why) {
    const auto fail = [why](std::string reason) {
        if (why != nullptr) {
            *why = std::move(reason);
        }
        return false;
    };
    if (serial.find_first_of("\r\n\t") != std::string::npos) {
        return fail("a tab or a line break in the number");
    }
    std::lock_guard lock(m_mutex);
    if (m_strPath.empty()) {
        return fail("no journal file");
    }
    if (!OpenLocked()) {
        return fail(std::strerror(errno));
    }
    const auto k = static_cast<size_t>(kind);
    const std::string line = (m_bTorn ? "\n" : "") + LineFor(k, serial);
    errno = 0;
    const ssize_t n = ::write(m_fd, line.data(), line.size());
    const bool written = n == static_cast<ssize_t>(line.size());
    if (!written || ::fdatasync(m_fd) != 0) {
        // Whatever part of the line was written fails its check; the next
        // line starts on a line of its own.
        m_bTorn = true;
        // A short write without an error is a full disk.
        return fail(std::strerror(!written && n >= 0 ? ENOSPC : errno));
    }
    m_bTorn = false;
    m_latest[k] = serial;
    if (++m_nLines >= kCompactAfter) {
        CompactLocked();  // a failure leaves the long journal, which is still right
    }
    return true;
}

bool CSerialJournal::CompactLocked() {
    std::string text;
    for (size_t k = 0; k < kSerialKinds; ++k) {
        if (m_latest[k]) {
            text += LineFor(k, *m_latest[k]);
        }
    }
    if (!ReplaceFileAtomically(m_strPath, text)) {
        return false;
    }
    ::close(m_fd);
    m_fd = -1;
    m_bTorn = false;
    return OpenLocked();
}

bool CSerialJournal::Clear() {
    std::lock_guard lock(m_mutex);
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_latest = {};
    m_nLines = 0;
    m_bTorn = false;
    if (m_strPath.empty()) {
        return true;
    }
    if (::unlink(m_strPath.c_str()) != 0 && errno != ENOENT) {
        return false;
    }
    SyncDirectoryOf(m_strPath);
    return true;
}

}  // namespace qmv
