#pragma once

#include <array>
#include <cstdio>
#include <string>

#include "log/ResultText.h"
#include "platform/StationTables.h"

namespace qmv::headless {

// What the console station prints, line by line, each flushed at once.
//
// A result panel's text is printed as it grows, every line prefixed with the
// panel's index ("[2]  - Step 03 - Check SD Card"). A line is printed as soon
// as it appears; when a printed line is then rewritten in place (the
// countdown and the dots of a wait) the rewrites are not printed, and the
// line's final state is printed once more when it ends, if it then says more
// than dots. Blank lines are left out, and so is the date line of a new test
// when it repeats the line printed last (a worker clears its panel twice as
// it restarts).
//
// Quiet: only verdicts ("[2] --- Test Pass. ---") and the summary.
class Console {
public:
    Console(std::FILE* out, bool quiet) : m_out(out), m_bQuiet(quiet) {}

    bool Quiet() const { return m_bQuiet; }

    // A line of the station itself (start banner, notes); not when quiet.
    void Note(const std::string& text);
    // "[frame] text"; not when quiet.
    void Frame(const std::string& text);
    // "[pic N] text" of picture panel N: a step mark always (in Simple and
    // Random mode the marks are the verdicts), anything else not when quiet.
    void Picture(int panel, const std::string& text, bool mark);
    // The text of a visible panel changed from position `from` on.
    void PanelChanged(int panel, const CResultText& text, size_t from);
    // A verdict. Printed as a line of its own when the panel's text does not
    // show it (quiet, or a panel hidden by `Picture Only`).
    void Verdict(int panel, bool pass, bool shownInText);
    // The detail log a verdict wrote; not when quiet.
    void DetailLog(int panel, const std::string& path);
    // The configuration summary, "[config] ..." per line, when it changed;
    // not when quiet.
    void ConfigText(const std::string& text);
    // The summary text, "[summary] ..." per line; always.
    void Summary(const CSummaryText& summary);

private:
    struct PanelLines {
        size_t done = 0;  // text before this position has been printed as whole lines
        bool openPrinted = false;
        std::u16string openAsPrinted;  // the unfinished last line as it was printed
        std::u16string openNow;        // and as it stands now
        std::u16string lastPrinted;
        bool replaced = false;  // the text was replaced; nothing printed since
    };

    void Print(const std::string& line);
    void PrintPanelLine(int panel, PanelLines& lines, const std::u16string& line);
    void EndOpenLine(int panel, PanelLines& lines, const std::u16string& finalText);

    std::FILE* m_out;
    bool m_bQuiet;
    std::array<PanelLines, kPanelCount> m_panels{};
    std::string m_strConfig;
};

}  // namespace qmv::headless
