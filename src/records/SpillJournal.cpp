#include "records/SpillJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/CheckedLine.h"
#include "platform/FileHelpers.h"
#include "records/DatabaseFile.h"

namespace qmv {

namespace {

constexpr std::string_view kForm = "R1";

void PutText(std::string& out, std::string_view text) {
    out += '\t';
    for (const char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        switch (ch) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (b < 0x20 || b == 0x7f) {
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "\\x%02x", b);
                    out += hex;
                } else {
                    out += ch;
                }
        }
    }
}

template <typename T>
void PutNumber(std::string& out, T value) {
    out += '\t';
    out += std::to_string(value);
}

template <typename T>
void PutOptional(std::string& out, const std::optional<T>& value) {
    out += '\t';
    if (value) {
        out += std::to_string(*value);
    }
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// The fields of a line's body, read one after the other; any field that is
// missing or malformed fails the whole line.
class Fields {
public:
    explicit Fields(std::string_view body) : rest_(body) {}

    bool Next(std::string_view& field) {
        if (done_) {
            return false;
        }
        const size_t tab = rest_.find('\t');
        field = rest_.substr(0, tab);
        if (tab == std::string_view::npos) {
            done_ = true;
        } else {
            rest_.remove_prefix(tab + 1);
        }
        return true;
    }
    bool AtEnd() const { return done_; }

    bool Text(std::string& out) {
        std::string_view f;
        if (!Next(f)) {
            return false;
        }
        out.clear();
        for (size_t i = 0; i < f.size(); ++i) {
            if (f[i] != '\\') {
                out += f[i];
                continue;
            }
            if (++i >= f.size()) {
                return false;
            }
            switch (f[i]) {
                case '\\':
                    out += '\\';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 'x': {
                    if (i + 2 >= f.size()) {
                        return false;
                    }
                    const int hi = HexDigit(f[i + 1]), lo = HexDigit(f[i + 2]);
                    if (hi < 0 || lo < 0) {
                        return false;
                    }
                    out += static_cast<char>(hi * 16 + lo);
                    i += 2;
                    break;
                }
                default:
                    return false;
            }
        }
        return true;
    }

    template <typename T>
    bool Number(T& out) {
        std::string_view f;
        if (!Next(f) || f.empty()) {
            return false;
        }
        const auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), out);
        return ec == std::errc() && end == f.data() + f.size();
    }

    template <typename T>
    bool Optional(std::optional<T>& out) {
        std::string_view f;
        if (!Next(f)) {
            return false;
        }
        out.reset();
        if (f.empty()) {
            return true;
        }
        T value{};
        const auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), value);
        if (ec != std::errc() || end != f.data() + f.size()) {
            return false;
        }
        out = value;
        return true;
    }

private:
    std::string_view rest_;
    bool done_ = false;
};

bool ParseVerdict(std::string_view name, TestRecord::Verdict& verdict) {
    for (const auto v :
         {TestRecord::Verdict::Pass, TestRecord::Verdict::Fail, TestRecord::Verdict::Cancel}) {
        if (name == VerdictName(v)) {
            verdict = v;
            return true;
        }
    }
    return false;
}

// Past this many entries in one list a line is not a record of ours.
constexpr size_t kMaxItems = 100000;

}  // namespace

std::string SpillLine(const TestRecord& r) {
    std::string body(kForm);
    PutText(body, r.recordId);
    PutText(body, r.stationId);
    PutText(body, r.operatorId);
    PutNumber(body, r.position);
    PutNumber(body, r.topologyKey);
    PutOptional(body, r.vid);
    PutOptional(body, r.pid);
    PutOptional(body, r.firmware);
    PutNumber(body, r.mode);
    PutText(body, r.barcode);
    PutNumber(body, r.startMs);
    PutNumber(body, r.endMs);
    PutNumber(body, r.resultCode);
    PutText(body, r.resultText);
    PutText(body, VerdictName(r.verdict));
    PutText(body, r.detailLog);
    PutNumber(body, r.serials.size());
    for (const auto& s : r.serials) {
        PutText(body, s.kind);
        PutText(body, s.value);
    }
    PutNumber(body, r.steps.size());
    for (const auto& s : r.steps) {
        PutNumber(body, s.textId);
        PutNumber(body, s.passed ? 1 : 0);
        PutNumber(body, s.durationMs);
    }
    PutNumber(body, r.cards.size());
    for (const auto& c : r.cards) {
        PutNumber(body, c.kind);
        PutOptional(body, c.writeKBs);
        PutOptional(body, c.readKBs);
    }
    return SealLine(body);
}

std::optional<TestRecord> ParseSpillLine(std::string_view line) {
    if (!line.empty() && line.back() == '\n') {
        line.remove_suffix(1);
    }
    const std::optional<std::string_view> body = CheckedBody(line);
    if (!body) {
        return std::nullopt;
    }
    Fields f(*body);
    std::string_view form;
    if (!f.Next(form) || form != kForm) {
        return std::nullopt;
    }
    TestRecord r;
    std::string verdict;
    size_t count = 0;
    bool ok = f.Text(r.recordId) && f.Text(r.stationId) && f.Text(r.operatorId) &&
              f.Number(r.position) && f.Number(r.topologyKey) && f.Optional(r.vid) &&
              f.Optional(r.pid) && f.Optional(r.firmware) && f.Number(r.mode) &&
              f.Text(r.barcode) && f.Number(r.startMs) && f.Number(r.endMs) &&
              f.Number(r.resultCode) && f.Text(r.resultText) && f.Text(verdict) &&
              ParseVerdict(verdict, r.verdict) && f.Text(r.detailLog);
    ok = ok && f.Number(count) && count <= kMaxItems;
    for (size_t i = 0; ok && i < count; ++i) {
        TestRecord::Serial s;
        ok = f.Text(s.kind) && f.Text(s.value);
        r.serials.push_back(std::move(s));
    }
    ok = ok && f.Number(count) && count <= kMaxItems;
    for (size_t i = 0; ok && i < count; ++i) {
        TestRecord::Step s;
        int passed = 0;
        ok = f.Number(s.textId) && f.Number(passed) && (passed == 0 || passed == 1) &&
             f.Number(s.durationMs);
        s.passed = passed == 1;
        r.steps.push_back(s);
    }
    ok = ok && f.Number(count) && count <= kMaxItems;
    for (size_t i = 0; ok && i < count; ++i) {
        TestRecord::Card c;
        ok = f.Number(c.kind) && f.Optional(c.writeKBs) && f.Optional(c.readKBs);
        r.cards.push_back(c);
    }
    if (!ok || !f.AtEnd() || r.recordId.empty()) {
        return std::nullopt;
    }
    return r;
}

SpillJournal::SpillJournal(std::string path) : path_(std::move(path)) {}

SpillJournal::~SpillJournal() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

SpillJournal::Contents SpillJournal::Read(const std::string& path) {
    Contents contents;
    std::string bytes;
    if (!ReadWholeFile(path, bytes)) {
        if (errno != ENOENT) {
            contents.error = path + ": " + std::strerror(errno);
        }
        return contents;
    }
    size_t start = 0;
    while (start < bytes.size()) {
        const size_t end = bytes.find('\n', start);
        const bool last = end == std::string::npos;
        const std::string_view line(bytes.data() + start, (last ? bytes.size() : end) - start);
        if (std::optional<TestRecord> r = ParseSpillLine(line)) {
            contents.records.push_back(std::move(*r));
        } else if (last) {
            contents.cutOff = true;
        } else if (!line.empty()) {
            ++contents.unreadable;
        }
        start = last ? bytes.size() : end + 1;
    }
    return contents;
}

std::string SpillJournal::Open(const Contents& contents, std::string* aside) {
    if (fd_ >= 0) {
        return {};
    }
    if (!contents.error.empty()) {
        // What it holds is not known: it is never emptied or removed.
        unread_ = true;
        return OpenForAppend();
    }
    if (contents.unreadable > 0) {
        // The damaged lines stay readable to a person in the copy.
        std::string bytes;
        const std::string copy = AsideName(path_, "damaged");
        if (ReadWholeFile(path_, bytes) && ReplaceFileAtomically(copy, bytes) && aside != nullptr) {
            *aside = copy;
        }
    }
    if (contents.unreadable > 0 || contents.cutOff) {
        std::string text;
        for (const TestRecord& r : contents.records) {
            text += SpillLine(r);
        }
        if (text.empty()) {
            if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
                return path_ + ": " + std::strerror(errno);
            }
        } else if (!ReplaceFileAtomically(path_, text)) {
            return path_ + ": " + std::strerror(errno);
        }
    }
    lines_ = contents.records.size();
    return OpenForAppend();
}

std::string SpillJournal::OpenForAppend() {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, NewFileMode(path_));
    if (fd_ < 0) {
        return path_ + ": " + std::strerror(errno);
    }
    struct stat st {};
    char lastByte = '\n';
    cutOff_ = ::fstat(fd_, &st) == 0 && st.st_size > 0 &&
              ::pread(fd_, &lastByte, 1, st.st_size - 1) == 1 && lastByte != '\n';
    // The file's name must survive a power loss too.
    SyncDirectoryOf(path_);
    Reserve();
    return {};
}

void SpillJournal::Reserve() {
    // Best effort: a file system without preallocation just grows the file.
    (void)::fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(kReserveBytes));
}

std::string SpillJournal::Append(const TestRecord& record) {
    if (fd_ < 0) {
        const std::string error = OpenForAppend();
        if (!error.empty()) {
            return error;
        }
    }
    const std::string line = (cutOff_ ? "\n" : "") + SpillLine(record);
    errno = 0;
    const ssize_t n = ::write(fd_, line.data(), line.size());
    const bool written = n == static_cast<ssize_t>(line.size());
    if (!written || ::fdatasync(fd_) != 0) {
        // Whatever part of the line is there fails its check; the next one
        // starts on a line of its own.
        cutOff_ = true;
        // A short write without an error is a full disk.
        return path_ + ": " + std::strerror(!written && n >= 0 ? ENOSPC : errno);
    }
    cutOff_ = false;
    ++lines_;
    return {};
}

std::string SpillJournal::Clear() {
    if (fd_ < 0 || unread_) {
        return {};
    }
    if (::ftruncate(fd_, 0) != 0 || ::fdatasync(fd_) != 0) {
        return path_ + ": " + std::strerror(errno);
    }
    lines_ = 0;
    cutOff_ = false;
    Reserve();
    return {};
}

void SpillJournal::Close() {
    if (fd_ < 0) {
        return;
    }
    ::close(fd_);
    fd_ = -1;
    if (lines_ == 0 && !unread_ && ::unlink(path_.c_str()) == 0) {
        SyncDirectoryOf(path_);
    }
}

}  // namespace qmv
