#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "platform/PostTarget.h"

namespace qmv {

// A stretch of text shown on the pass or the fail colour.
struct TextMark {
    enum class Kind { Pass, Fail };
    size_t begin = 0;  // character positions (UTF-16 units, a line break counts one)
    size_t end = 0;
    Kind kind = Kind::Pass;
    bool operator==(const TextMark&) const = default;
};

// The running account of one reader's test, as its result panel shows it and
// its detail log keeps it: one method per panel message, in the wording of
// the string table's active language. It knows nothing of windows; the Qt
// panel renders it, the console prints it.
class CResultText {
public:
    // Called after every change with the position from which the text is new
    // (appended, or rewritten from there to the end).
    using Listener = std::function<void(const CResultText& text, size_t from)>;

    void SetListener(Listener listener) { m_listener = std::move(listener); }
    // A hidden panel (beyond `View Num`, or `Picture Only`) keeps only the
    // date line: appends and rewrites are ignored.
    void SetVisible(bool visible) { m_bVisible = visible; }
    bool IsVisible() const { return m_bVisible; }

    void Begin(const std::tm& now);
    void Step(uint32_t textId);
    void Test(uint32_t textId);
    void Error(uint32_t textId);
    void Warning(uint32_t textId);
    void ItemPass(uint32_t textId);
    void ItemFail(uint32_t textId);
    void Wait(uint32_t textId);
    // With more than two readers the line says which port the prompt is for.
    void WaitPort(uint32_t textId, int32_t portIndex, int32_t viewNum);
    void Countdown(uint32_t seconds);
    // The dots of a wait; not while the wait is for a reader to be plugged in
    // (a station with nothing to do changes nothing on screen).
    void Dots(uint32_t count);
    void Speed(int32_t writeKBs, int32_t readKBs);
    void SerialNumber(const std::string& serial);
    void Firmware(uint32_t version);
    void CcidOnly();
    // A line of the station's own about the panel (a text of the table, with
    // its line feeds), such as the note that the station is stopped.
    void Note(uint32_t textId);
    void InputBegin() { m_barcode.clear(); }
    void InputChar(char16_t c) { m_barcode.push_back(c); }
    void BarcodeLine();
    // The barcode a detail log is named after: the one being typed, else the
    // last one written in a barcode line (a later key question, such as the
    // LED's, starts an input of its own and must not lose it).
    std::string LoggedBarcodeUtf8() const;
    // The verdict line, then the operator line when a pass or fail log is on.
    void Verdict(bool pass, bool logsEnabled, const std::string& operatorId,
                 const std::string& stationId);

    const std::u16string& Text() const { return m_text; }
    std::string TextUtf8() const;
    const std::vector<TextMark>& Marks() const { return m_marks; }
    int32_t StepCounter() const { return m_nStep; }
    size_t WaitPosition() const { return m_nWaitPos; }
    std::string BarcodeUtf8() const;
    // Whether the last line is the prompt for a reader to be plugged in.
    bool WaitsForReader() const { return m_bReaderWait; }

private:
    void Append(const std::string& utf8, const TextMark::Kind* mark = nullptr);
    void RewriteFrom(size_t from, const std::string& utf8);
    void Changed(size_t from);

    std::u16string m_text;
    std::vector<TextMark> m_marks;
    std::u16string m_barcode;
    std::u16string m_entered;  // the barcode of the last barcode line
    int32_t m_nStep = 0;
    size_t m_nWaitPos = 0;
    bool m_bReaderWait = false;
    bool m_bVisible = true;
    Listener m_listener;
};

// Applies one result-panel message to the text, as every panel does: the
// lines, countdowns, speeds, serial numbers and the barcode typed. `now` is
// the local time for WM_RESULT_BEGIN, `viewNum` the `View Num` setting for the
// port prompts. Messages that are no text (the verdicts, pictures, input
// flags, typed characters) are left to the caller: false for those.
bool ApplyResultMessage(CResultText& text, const Msg& msg, const std::tm& now, int32_t viewNum);

// The station summary: header, PASS and FAIL counts, last and average time.
class CSummaryText {
public:
    using Listener = CResultText::Listener;

    void SetListener(std::function<void(const CSummaryText&, size_t from)> listener) {
        m_listener = std::move(listener);
    }
    void SetVisible(bool visible) { m_bVisible = visible; }

    // Resets the counts and times and writes the header; then the counters
    // line and the time line follow (as the panel posts them to itself).
    void Begin(const std::string& version, const std::string& buildDate);
    // 1 pass, 0 fail, anything else only redraws the counters line.
    void Count(uint32_t verdict);
    // A test's start and end ticks on a panel (0-7). The last and average
    // times are over the tests that began after Begin and have ended; an end
    // without its start (a test of the run before) is ignored.
    void StartTime(uint32_t tick, uint32_t panel);
    void EndTime(uint32_t tick, uint32_t panel);
    void TimeLine();

    const std::u16string& Text() const { return m_text; }
    std::string TextUtf8() const;
    const std::vector<TextMark>& Marks() const { return m_marks; }
    int32_t PassCount() const { return m_nPass; }
    int32_t FailCount() const { return m_nFail; }
    uint32_t LastTime() const { return m_nLastTime; }
    uint32_t AverageTime() const;

private:
    void Changed(size_t from);

    std::u16string m_text;
    std::vector<TextMark> m_marks;
    size_t m_nHeaderEnd = 0;
    size_t m_nCountEnd = 0;  // end of the counters line; the time line follows
    int32_t m_nPass = 0;
    int32_t m_nFail = 0;
    uint32_t m_nLastTime = 0;
    uint64_t m_nTotalTime = 0;
    uint64_t m_nTimed = 0;  // tests of this run with both a start and an end
    uint32_t m_startTick[8] = {};
    bool m_bStarted[8] = {};  // a start of this run not yet ended
    uint32_t m_endTick[8] = {};
    bool m_bVisible = true;
    std::function<void(const CSummaryText&, size_t from)> m_listener;
};

// The absolute form of a log path setting ("\" read as "/"): a relative path
// is taken from the current directory. The form is fixed the first time a
// value is seen and kept for the rest of the run, so the simple and the
// detail logs of a setting always go to the same place. Any thread.
std::string AbsoluteLogPath(const std::string& value);

// Whether the file name of a log path has a dot. A dot in a directory name
// does not count: the stamp goes into the file name, never into a directory.
bool LogPathHasExtension(const std::string& path);

// The barcode as a detail log's file name holds it: letters, digits and
// "-_.+" stay, every other character (a slash, a blank, a tab, a quote, a
// control or non-ASCII character) becomes "_". A longer result than
// `maxLength` keeps its first characters, then "~" and the eight hex digits
// of a hash of the whole barcode; empty when not even that fits. The log's
// text and the test record keep the barcode as typed.
inline constexpr size_t kBarcodeNameLength = 64;
inline constexpr size_t kBarcodeHashLength = 8;
std::string BarcodeForFileName(const std::string& barcodeUtf8, size_t maxLength);

// The detail log of a verdict next to the simple log: the stem, "_" and the
// barcode when there is one (as BarcodeForFileName gives it, at most
// kBarcodeNameLength characters, fewer when a long stem leaves no room), the
// time stamp "_YYYYMMDDhhmmss", the extension. A path without an extension
// is used as it is.
std::string DetailLogPath(const std::string& simpleLogPath, const std::string& barcode,
                          const std::tm& now);
// Writes the text (UTF-8, CR LF line ends) to a new file at `path`. Should a
// file of that name exist already (two readers ending in the same second
// without a barcode), the name gets "_2", "_3" ... before its extension
// instead of replacing it. A path without an extension is the simple log's
// own name, which the verdict text takes: the detail log goes straight to
// "<path>_2" (or the next free number). Returns the path written, empty on
// failure (errno says why).
std::string WriteDetailLog(const std::string& path, const std::string& textUtf8);
// A verdict's detail log beside the simple log `simpleLogPath` (absolute),
// with the directories it needs. A log that cannot be written is traced each
// time and shown on the main frame once per log setting in a run, naming the
// file and the reason. Returns the path written, empty on failure.
std::string WriteVerdictDetailLog(const std::string& simpleLogPath, const std::string& barcode,
                                  const std::tm& now, const std::string& textUtf8);
// Gives the file `from` another name: `path` itself when `takePath` and it is
// free, else the first free "<stem>_n<extension>" (n from 2), the names a
// detail log takes. Never replaces a file. The name, empty on failure.
std::string LinkUnderFreeDetailName(const std::string& from, const std::string& path,
                                    bool takePath);

}  // namespace qmv
