#include "config/SerialJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config/IniFile.h"
#include "config/SettingsStore.h"
#include "log/StringTable.h"
#include "log/Trace.h"
#include "platform/CheckedLine.h"
#include "platform/FileHelpers.h"
#include "platform/FrameText.h"

namespace qmv {

namespace {

constexpr std::array<std::string_view, kSerialKinds> kTags = {"FLASH", "EEPROM", "SECTOR"};
constexpr std::array<std::string_view, kSerialKinds> kStampTags = {"FLASH-STAMP", "EEPROM-STAMP",
                                                                   "SECTOR-STAMP"};
constexpr std::array<std::string_view, kSerialKinds> kKeys = {
    "FLASH Serial Number", "EEPROM Serial Number", "Sector Serial Number"};
// Past this many lines the journal is rewritten with the latest numbers only.
constexpr size_t kCompactAfter = 4096;
constexpr const char* kScope = "CSerialJournal";
constexpr uint32_t IDS_SERIAL_JOURNAL_REWRITTEN = 46251;

// "<tag>\t<value>\t<crc32 of what precedes the second tab>\n": a line
// cut short by a crash and completed later fails its check.
std::string LineFor(std::string_view tag, const std::string& value) {
    std::string body(tag);
    body += '\t';
    body += value;
    return SealLine(body);
}

struct Contents {
    CSerialJournal::Latest serials;
    std::array<std::string, kSerialKinds> stamps;
};

// The kind, the value and whether it is a stamp, of a complete, intact line.
bool ParseLine(std::string_view line, size_t& kind, std::string& value, bool& stamp) {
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
        const std::string_view tag = body.substr(0, tab);
        if (tag == kTags[k] || tag == kStampTags[k]) {
            kind = k;
            value = std::string(body.substr(tab + 1));
            stamp = tag == kStampTags[k];
            return true;
        }
    }
    return false;
}

// The last number and the latest stamp of each kind in the file.
Contents ReadContents(const std::string& path) {
    Contents contents;
    std::string bytes;
    if (path.empty() || !ReadWholeFile(path, bytes)) {
        return contents;
    }
    size_t start = 0;
    for (size_t end; (end = bytes.find('\n', start)) != std::string::npos; start = end + 1) {
        size_t kind = 0;
        std::string value;
        bool stamp = false;
        if (!ParseLine(std::string_view(bytes.data() + start, end - start), kind, value, stamp)) {
            continue;
        }
        if (!stamp) {
            contents.serials[kind] = std::move(value);
        } else if (value > contents.stamps[kind]) {
            contents.stamps[kind] = std::move(value);  // stamps only ever go up
        }
    }
    return contents;
}

bool IsStamp(std::string_view s) {
    return s.size() == 14 &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string_view SerialNumberKey(SerialKind kind) {
    return kKeys[static_cast<size_t>(kind)];
}

CSerialJournal::CSerialJournal(std::string path) : m_strPath(std::move(path)) {
    Contents contents = ReadContents(m_strPath);
    m_latest = std::move(contents.serials);
    m_stamps = std::move(contents.stamps);
}

CSerialJournal::~CSerialJournal() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

std::string CSerialJournal::DefaultPath() {
    return GetProgramDir() + "serials.journal";
}

CSerialJournal::Latest CSerialJournal::Read(const std::string& path) {
    return ReadContents(path).serials;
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
    // A file made anew (removed since the start) gets the numbers known so far.
    m_bRestate = size == 0;
    // The file's own name must survive a power loss as well.
    SyncDirectoryOf(m_strPath);
    m_nLines = 0;
    return true;
}

bool CSerialJournal::StillOursLocked() const {
    struct stat opened {};
    struct stat named {};
    return ::fstat(m_fd, &opened) == 0 && ::stat(m_strPath.c_str(), &named) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

std::string CSerialJournal::LatestLinesLocked() const {
    std::string text;
    for (size_t k = 0; k < kSerialKinds; ++k) {
        if (!m_stamps[k].empty()) {
            text += LineFor(kStampTags[k], m_stamps[k]);
        }
        if (m_latest[k]) {
            text += LineFor(kTags[k], *m_latest[k]);
        }
    }
    return text;
}

bool CSerialJournal::Record(SerialKind kind, const std::string& serial, std::string* why,
                            std::string_view stamp) {
    const auto fail = [why](std::string reason) {
        if (why != nullptr) {
            *why = std::move(reason);
        }
        return false;
    };
    if (serial.find_first_of("\r\n\t") != std::string::npos) {
        return fail("a tab or a line break in the number");
    }
    if (!stamp.empty() && !IsStamp(stamp)) {
        return fail("the stamp " + std::string(stamp) + " is no date and time");
    }
    std::lock_guard lock(m_mutex);
    if (m_strPath.empty()) {
        return fail("no journal file");
    }
    const bool wasOpen = m_fd >= 0;
    if (!OpenLocked()) {
        return fail(std::strerror(errno));
    }
    bool rewritten = false;
    if (wasOpen && !StillOursLocked()) {
        // Removed or replaced under the running station: what is appended
        // to a file no longer under its name is lost at the next crash, and
        // the numbers in it would be issued again.
        ::close(m_fd);
        m_fd = -1;
        m_bTorn = false;
        if (!OpenLocked()) {
            return fail(std::strerror(errno));
        }
        m_bRestate = rewritten = true;
    }
    const auto k = static_cast<size_t>(kind);
    std::string line = m_bTorn ? "\n" : "";
    if (m_bRestate) {
        line += LatestLinesLocked();
    }
    if (!stamp.empty()) {
        // Before the number: a write cut short between them keeps a stamp
        // whose number was never used, which only moves the next one on.
        line += LineFor(kStampTags[k], std::string(stamp));
    }
    line += LineFor(kTags[k], serial);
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
    m_bRestate = false;
    if (rewritten) {
        TraceLine(kScope, LOG_CAT_STATION,
                  "%s was removed or replaced under the running station; written anew with the "
                  "serial numbers issued so far\n",
                  m_strPath.c_str());
        PostFileWarningOnce(m_strPath + " (written anew)",
                            FormatText(IDS_SERIAL_JOURNAL_REWRITTEN, m_strPath.c_str()));
    }
    m_latest[k] = serial;
    if (!stamp.empty() && stamp > m_stamps[k]) {
        m_stamps[k] = std::string(stamp);
    }
    if (++m_nLines >= kCompactAfter) {
        CompactLocked();  // a failure leaves the long journal, which is still right
    }
    return true;
}

std::string CSerialJournal::LastStamp(SerialKind kind) {
    std::lock_guard lock(m_mutex);
    return m_stamps[static_cast<size_t>(kind)];
}

bool CSerialJournal::CompactLocked() {
    if (!ReplaceFileAtomically(m_strPath, LatestLinesLocked())) {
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
    // The stamps are no settings: config.ini does not keep them.
    const std::string stamps = LatestLinesLocked();
    if (!stamps.empty()) {
        return ReplaceFileAtomically(m_strPath, stamps);
    }
    if (::unlink(m_strPath.c_str()) != 0 && errno != ENOENT) {
        return false;
    }
    SyncDirectoryOf(m_strPath);
    return true;
}

}  // namespace qmv
