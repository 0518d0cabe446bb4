#include "log/ResultText.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "log/StringTable.h"
#include "log/Trace.h"
#include "platform/FileHelpers.h"
#include "platform/FrameText.h"
#include "platform/Messages.h"
#include "platform/TextCodec.h"

namespace qmv {

namespace {

// Texts of the result lines (string table ids).
enum : uint32_t {
    IDS_STEP = 42312,
    IDS_TEST = 42313,
    IDS_ERROR = 42314,
    IDS_WARNING = 42315,
    IDS_ITEM_PASS = 42318,
    IDS_ITEM_FAIL = 42319,
    IDS_DATE = 45001,
    IDS_WAIT = 45002,
    IDS_AT_PORT = 45003,
    IDS_WAIT_DOTS = 45004,
    IDS_SPEED = 45005,
    IDS_SN = 45006,
    IDS_FIRMWARE = 45007,
    IDS_CCID_ONLY = 45008,
    IDS_BARCODE = 45009,
    IDS_TEST_PASS = 45010,
    IDS_TEST_FAIL = 45011,
    IDS_OPERATOR = 45012,
    IDS_STATION = 45013,
    IDS_OPERATOR_BOTH = 45014,
    IDS_OPERATOR_ONE = 45015,
    IDS_COUNT_OPEN = 45016,
    IDS_COUNT_PASS = 45017,
    IDS_COUNT_SEP = 45018,
    IDS_COUNT_FAIL = 45019,
    IDS_COUNT_CLOSE = 45020,
    IDS_TIME_LINE = 45021,
    IDS_HEADER = 45022,
    IDS_THANKS = 45023,
    // The prompts of a worker that waits for its reader to be plugged in.
    IDS_INSERT_USB_READER = 42521,
    IDS_INSERT_PCIE_READER = 42531,
};

// For texts that take no arguments. They don't pass through vsnprintf, so a '%' in them stays as
// it is.
std::string TextOf(uint32_t id) {
    return std::string(LoadText(id));
}

// Fits the marks to a text cut at `from`. With `from` 15, a mark over [10, 20) becomes [10, 15)
// and one that begins at 15 or later goes, so no mark reaches into the text written next.
void TrimMarks(std::vector<TextMark>& marks, size_t from) {
    std::vector<TextMark> kept;
    for (TextMark m : marks) {
        if (m.begin >= from) {
            continue;
        }
        if (m.end > from) {
            m.end = from;
        }
        kept.push_back(m);
    }
    marks.swap(kept);
}

}  // namespace

void CResultText::Changed(size_t from) {
    if (m_listener) {
        m_listener(*this, from);
    }
}

void CResultText::Append(const std::string& utf8, const TextMark::Kind* mark) {
    if (!m_bVisible) {
        return;
    }
    m_bReaderWait = false;  // a new line: the wait for the reader is over
    const size_t from = m_text.size();
    m_text += Utf8ToUtf16(utf8);
    if (mark != nullptr && m_text.size() > from) {
        m_marks.push_back(TextMark{from, m_text.size(), *mark});
    }
    Changed(from);
}

void CResultText::RewriteFrom(size_t from, const std::string& utf8) {
    if (!m_bVisible) {
        return;
    }
    // Without this limit, resize() would lengthen a text shorter than `from` with NUL characters.
    from = std::min(from, m_text.size());
    m_text.resize(from);
    TrimMarks(m_marks, from);
    m_text += Utf8ToUtf16(utf8);
    Changed(from);
}

void CResultText::Begin(const std::tm& now) {
    m_nStep = 0;
    m_nWaitPos = 0;
    m_bReaderWait = false;
    m_barcode.clear();
    m_entered.clear();
    m_marks.clear();
    // The date line replaces the text even on a hidden panel.
    m_text = Utf8ToUtf16(FormatText(IDS_DATE, now.tm_year + 1900, now.tm_mon + 1, now.tm_mday,
                                    now.tm_hour, now.tm_min, now.tm_sec));
    Changed(0);
}

void CResultText::Step(uint32_t textId) {
    ++m_nStep;
    Append(FormatText(IDS_STEP, m_nStep) + TextOf(textId));
}

void CResultText::Test(uint32_t textId) {
    Append(FormatText(IDS_TEST, m_nStep) + TextOf(textId));
}

void CResultText::Error(uint32_t textId) {
    Append(TextOf(IDS_ERROR) + TextOf(textId));
}

void CResultText::Warning(uint32_t textId) {
    Append(TextOf(IDS_WARNING) + TextOf(textId));
}

void CResultText::ItemPass(uint32_t textId) {
    const TextMark::Kind kind = TextMark::Kind::Pass;
    Append(FormatText(IDS_ITEM_PASS, m_nStep, TextOf(textId).c_str()), &kind);
}

void CResultText::ItemFail(uint32_t textId) {
    const TextMark::Kind kind = TextMark::Kind::Fail;
    Append(FormatText(IDS_ITEM_FAIL, m_nStep, TextOf(textId).c_str()), &kind);
}

void CResultText::Wait(uint32_t textId) {
    // A view number of 0 keeps the port out of the line, so the port index passed here is never
    // shown.
    WaitPort(textId, 0, 0);
}

void CResultText::WaitPort(uint32_t textId, int32_t portIndex, int32_t viewNum) {
    std::string line = TextOf(IDS_WAIT) + TextOf(textId);
    if (viewNum > 2) {
        line += FormatText(IDS_AT_PORT, portIndex + 1);
    }
    line += TextOf(IDS_WAIT_DOTS);
    Append(line);
    if (m_bVisible) {
        m_nWaitPos = m_text.size();
        m_bReaderWait = textId == IDS_INSERT_USB_READER || textId == IDS_INSERT_PCIE_READER;
    }
}

// Needs a wait line before it, as Begin sets the position to 0. Everything after the prompt is
// replaced, so "10" becomes "09" in place, and lines appended since the prompt go too.
void CResultText::Countdown(uint32_t seconds) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%02u", seconds);
    RewriteFrom(m_nWaitPos, buf);
}

void CResultText::Dots(uint32_t count) {
    if (m_bReaderWait) {
        return;  // the prompt for the reader stays as it is until the reader comes
    }
    // From just after the blank that opens " ... ".
    const size_t from = m_nWaitPos >= 4 ? m_nWaitPos - 4 : 0;
    RewriteFrom(from, std::string(std::min<uint32_t>(count, 64), '.'));
}

void CResultText::Speed(int32_t writeKBs, int32_t readKBs) {
    Append(FormatText(IDS_SPEED, readKBs, writeKBs));
}

void CResultText::SerialNumber(const std::string& serial) {
    Append(FormatText(IDS_SN, serial.c_str()));
}

void CResultText::Firmware(uint32_t version) {
    Append(FormatText(IDS_FIRMWARE, version & 0xFFFFu));
}

void CResultText::CcidOnly() {
    Append(TextOf(IDS_CCID_ONLY));
}

void CResultText::Note(uint32_t textId) {
    Append(TextOf(textId));
}

void CResultText::BarcodeLine() {
    m_entered = m_barcode;
    Append(FormatText(IDS_BARCODE, BarcodeUtf8().c_str()));
}

std::string CResultText::LoggedBarcodeUtf8() const {
    return Utf16ToUtf8(m_barcode.empty() ? m_entered : m_barcode);
}

bool ApplyResultMessage(CResultText& text, const Msg& msg, const std::tm& now, int32_t viewNum) {
    const uintptr_t wParam = msg.wParam;
    const intptr_t lParam = msg.lParam;
    const auto id = static_cast<uint32_t>(wParam);
    switch (msg.message) {
        case WM_RESULT_BEGIN:
            text.Begin(now);
            return true;
        case WM_RESULT_STEP:
            text.Step(id);
            return true;
        case WM_RESULT_TEST:
            text.Test(id);
            return true;
        case WM_RESULT_ERROR:
            text.Error(id);
            return true;
        case WM_RESULT_WARNING:
            text.Warning(id);
            return true;
        case WM_RESULT_ITEM_FAIL:
            text.ItemFail(id);
            return true;
        case WM_RESULT_ITEM_PASS:
            text.ItemPass(id);
            return true;
        case WM_RESULT_WAIT:
            text.Wait(id);
            return true;
        case WM_RESULT_WAIT_PORT:
            text.WaitPort(id, static_cast<int32_t>(lParam), viewNum);
            return true;
        case WM_RESULT_COUNTDOWN:
            text.Countdown(id);
            return true;
        case WM_RESULT_DOTS:
            text.Dots(id);
            return true;
        case WM_RESULT_SPEED:
            text.Speed(static_cast<int32_t>(wParam), static_cast<int32_t>(lParam));
            return true;
        case WM_RESULT_SN:
            // The number travels with the message (UTF-8).
            text.SerialNumber(msg.Text());
            return true;
        case WM_RESULT_FIRMWARE:
            text.Firmware(id);
            return true;
        case WM_RESULT_CCID_ONLY:
            text.CcidOnly();
            return true;
        case WM_RESULT_INPUT_BEGIN:
            text.InputBegin();
            return false;  // the panel also takes keys from now on
        case WM_RESULT_INPUT_CHAR:
            text.InputChar(static_cast<char16_t>(wParam & 0xFFFF));
            return true;
        case WM_RESULT_BARCODE:
            text.BarcodeLine();
            return true;
        default:
            return false;
    }
}

void CResultText::Verdict(bool pass, bool logsEnabled, const std::string& operatorId,
                          const std::string& stationId) {
    Append(TextOf(pass ? IDS_TEST_PASS : IDS_TEST_FAIL));
    if (!logsEnabled) {
        return;
    }
    const std::string op = operatorId.empty() ? "" : FormatText(IDS_OPERATOR, operatorId.c_str());
    const std::string st = stationId.empty() ? "" : FormatText(IDS_STATION, stationId.c_str());
    if (!op.empty() && !st.empty()) {
        Append(FormatText(IDS_OPERATOR_BOTH, op.c_str(), st.c_str()));
    } else if (!op.empty() || !st.empty()) {
        Append(FormatText(IDS_OPERATOR_ONE, (op.empty() ? st : op).c_str()));
    }
}

std::string CResultText::TextUtf8() const {
    return Utf16ToUtf8(m_text);
}

std::string CResultText::BarcodeUtf8() const {
    return Utf16ToUtf8(m_barcode);
}

void CSummaryText::Changed(size_t from) {
    if (m_listener) {
        m_listener(*this, from);
    }
}

void CSummaryText::Begin(const std::string& version, const std::string& buildDate) {
    m_nPass = 0;
    m_nFail = 0;
    m_nLastTime = 0;
    m_nTotalTime = 0;
    m_nTimed = 0;
    // A test that began before this run is not one of its tests.
    for (bool& started : m_bStarted) {
        started = false;
    }
    m_marks.clear();
    m_text.clear();
    m_nHeaderEnd = 0;
    m_nCountEnd = 0;
    if (m_bVisible) {
        m_text = Utf8ToUtf16(FormatText(IDS_HEADER, version.c_str(), buildDate.c_str()) +
                             TextOf(IDS_THANKS));
        m_nHeaderEnd = m_text.size();
    }
    Changed(0);
    Count(255);
    TimeLine();
}

void CSummaryText::Count(uint32_t verdict) {
    if (verdict == 1) {
        ++m_nPass;
    } else if (verdict == 0) {
        ++m_nFail;
    }
    if (!m_bVisible) {
        return;
    }
    m_text.resize(std::min(m_nHeaderEnd, m_text.size()));
    TrimMarks(m_marks, m_text.size());
    m_text += Utf8ToUtf16(TextOf(IDS_COUNT_OPEN));
    size_t at = m_text.size();
    m_text += Utf8ToUtf16(FormatText(IDS_COUNT_PASS, m_nPass));
    m_marks.push_back(TextMark{at, m_text.size(), TextMark::Kind::Pass});
    m_text += Utf8ToUtf16(TextOf(IDS_COUNT_SEP));
    at = m_text.size();
    m_text += Utf8ToUtf16(FormatText(IDS_COUNT_FAIL, m_nFail));
    m_marks.push_back(TextMark{at, m_text.size(), TextMark::Kind::Fail});
    m_text += Utf8ToUtf16(TextOf(IDS_COUNT_CLOSE));
    m_nCountEnd = m_text.size();
    Changed(m_nHeaderEnd);
}

void CSummaryText::StartTime(uint32_t tick, uint32_t panel) {
    if (panel < 8) {
        m_startTick[panel] = tick;
        m_bStarted[panel] = true;
    }
}

void CSummaryText::EndTime(uint32_t tick, uint32_t panel) {
    // Only the end of a test that began in this run, once: the workers post
    // it for a verdict of the reader, never for a test the station stopped.
    if (panel < 8 && m_bStarted[panel]) {
        m_bStarted[panel] = false;
        m_endTick[panel] = tick;
        m_nLastTime = tick - m_startTick[panel];  // ticks wrap; the difference does not
        m_nTotalTime += m_nLastTime;
        ++m_nTimed;
    }
}

uint32_t CSummaryText::AverageTime() const {
    // Over the tests that were timed, not over the counts: a count without
    // its time would pull the average below every time measured.
    return m_nTimed > 0 ? static_cast<uint32_t>(m_nTotalTime / m_nTimed) : 0;
}

void CSummaryText::TimeLine() {
    if (!m_bVisible) {
        return;
    }
    // The time line follows the counters line and is rewritten in place:
    // verdicts that arrive together post one time line each, and the
    // summary shows it once.
    const size_t from = std::min(m_nCountEnd, m_text.size());
    m_text.resize(from);
    TrimMarks(m_marks, from);
    m_text += Utf8ToUtf16(FormatText(IDS_TIME_LINE, m_nLastTime, AverageTime()));
    Changed(from);
}

std::string CSummaryText::TextUtf8() const {
    return Utf16ToUtf8(m_text);
}

std::string AbsoluteLogPath(const std::string& valueIn) {
    std::string value = valueIn;
    ToSlashes(value);
    if (value.empty() || value.front() == '/') {
        return value;
    }
    static std::mutex mu;
    static std::map<std::string, std::string> fixed;
    std::lock_guard lock(mu);
    // try_emplace adds an entry only for a value not seen before, so a later change of the current
    // directory has no effect on it. "log/a.txt" first seen in "/srv/qmv" stays
    // "/srv/qmv/log/a.txt". If getcwd fails, the form starting with "." is the one kept.
    auto [it, inserted] = fixed.try_emplace(value);
    if (inserted) {
        char cwd[PATH_MAX];
        it->second = (::getcwd(cwd, sizeof(cwd)) != nullptr ? std::string(cwd) : std::string(".")) +
                     "/" + value;
    }
    return it->second;
}

bool LogPathHasExtension(const std::string& path) {
    const size_t dot = path.rfind('.');
    const size_t slash = path.find_last_of("/\\");
    // The last dot must come after the last slash: "logs.d/run" has no extension, "logs.d/run.txt"
    // has one.
    return dot != std::string::npos && (slash == std::string::npos || dot > slash);
}

std::string BarcodeForFileName(const std::string& barcodeUtf8, size_t maxLength) {
    std::string name;
    name.reserve(barcodeUtf8.size());
    for (const char ch : barcodeUtf8) {
        const auto b = static_cast<unsigned char>(ch);
        if ((b & 0xC0) == 0x80) {
            continue;  // the rest of a character already replaced
        }
        const bool kept = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                          (b >= '0' && b <= '9') || b == '-' || b == '_' || b == '.' || b == '+';
        name += kept ? ch : '_';
    }
    if (name.size() <= maxLength) {
        return name;
    }
    if (maxLength < kBarcodeHashLength + 1) {
        return {};
    }
    // Shortened: the hash of the whole barcode keeps two long codes that
    // differ only at the end apart.
    uint32_t hash = 2166136261u;  // FNV-1a
    for (const char ch : barcodeUtf8) {
        hash = (hash ^ static_cast<unsigned char>(ch)) * 16777619u;
    }
    char tail[16];
    std::snprintf(tail, sizeof(tail), "~%08x", hash);
    return name.substr(0, maxLength - kBarcodeHashLength - 1) + tail;
}

std::string DetailLogPath(const std::string& simpleLogPath, const std::string& barcode,
                          const std::tm& now) {
    if (!LogPathHasExtension(simpleLogPath)) {
        return simpleLogPath;
    }
    const size_t dot = simpleLogPath.rfind('.');
    char stamp[32];
    std::snprintf(stamp, sizeof(stamp), "_%04d%02d%02d%02d%02d%02d", now.tm_year + 1900,
                  now.tm_mon + 1, now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec);
    // The file name must stay within NAME_MAX with the stamp, the "_n" a
    // second log of the same name gets (at most "_9999") and the suffix of
    // the temporary file it is written under (".tmp.XXXXXX").
    const size_t slash = simpleLogPath.find_last_of("/\\");
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const size_t fixed = (simpleLogPath.size() - nameStart) + std::strlen(stamp) + 1 + 5 + 11;
    const size_t room = fixed < NAME_MAX ? NAME_MAX - fixed : 0;
    const std::string code = BarcodeForFileName(barcode, std::min(kBarcodeNameLength, room));
    std::string insert = code.empty() ? std::string(stamp) : "_" + code + stamp;
    return simpleLogPath.substr(0, dot) + insert + simpleLogPath.substr(dot);
}

std::string LinkUnderFreeDetailName(const std::string& from, const std::string& path,
                                    bool takePath) {
    const size_t dot = path.rfind('.');
    const bool hasExt = LogPathHasExtension(path);
    // n = 1 stands for `path` itself, without a counter; starting at 2 leaves that name alone even
    // when it is free.
    for (int n = takePath ? 1 : 2; n < 10000; ++n) {
        std::string name = path;
        if (n > 1) {
            const std::string counter = "_" + std::to_string(n);
            name = hasExt ? path.substr(0, dot) + counter + path.substr(dot) : path + counter;
        }
        // link() tests and takes the name in one step, so two threads after the same name can't
        // both get it. Both names must be on the same file system.
        if (::link(from.c_str(), name.c_str()) == 0) {
            return name;
        }
        // Only a taken name is worth another number. Other errors would come back for each name,
        // so the loop ends and errno is left for the caller.
        if (errno != EEXIST) {
            break;
        }
    }
    return {};
}

std::string WriteDetailLog(const std::string& path, const std::string& textUtf8) {
    if (path.empty()) {
        return {};
    }
    std::string crlf;
    crlf.reserve(textUtf8.size() + textUtf8.size() / 16);
    for (const char c : textUtf8) {
        if (c == '\n') {
            crlf += '\r';
        }
        crlf += c;
    }
    // The whole file is written and synced under a temporary name, then given
    // its final name with link(), which never replaces an existing file.
    const std::string tmp = WriteTemporaryBeside(path, crlf, NewFileMode(path, 0644));
    if (tmp.empty()) {
        return {};
    }
    const std::string written = LinkUnderFreeDetailName(tmp, path, LogPathHasExtension(path));
    const int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    return written;
}

std::string WriteVerdictDetailLog(const std::string& simpleLogPath, const std::string& barcode,
                                  const std::tm& now, const std::string& textUtf8) {
    // The robot thread creates the directories for the simple log and reports
    // a failure; they are made here as well, so that the first detail log in
    // a new folder does not depend on which of the two threads comes first.
    CreateDirectoryTree(simpleLogPath, nullptr);
    const std::string path = DetailLogPath(simpleLogPath, barcode, now);
    // Cleared so that an error left over from making the directories isn't reported as the reason
    // for a failed write.
    errno = 0;
    std::string written = WriteDetailLog(path, textUtf8);
    if (written.empty()) {
        // The reason is copied out first, since tracing may change errno.
        const std::string reason = errno != 0 ? std::strerror(errno) : "unknown error";
        TraceLine("WriteVerdictDetailLog", LOG_CAT_STATION, "detail log %s not written: %s\n",
                  path.c_str(), reason.c_str());
        // The key is the simple log's path, because the detail path holds a time stamp and would
        // make nearly every failure look new.
        PostFileWarningOnce("detail:" + simpleLogPath,
                            "Cannot write the detail log " + path + ": " + reason);
    }
    return written;
}

}  // namespace qmv
