/*
 * Turns the growing text of the result panels into a plain line log on one output stream. Each
 * panel keeps a read position and the state of its unfinished last line, so a change prints just
 * the lines that are new or have ended. PanelChanged drives this: it rewinds after a replacement,
 * walks the finished lines, then handles the open remainder through PrintPanelLine and
 * EndOpenLine. The other calls skip that state and write directly through Print. No lock guards
 * the state, so the calls have to come from one thread at a time.
 */
#include "headless/Console.h"

#include "log/StringTable.h"
#include "platform/TextCodec.h"

namespace qmv::headless {

namespace {

constexpr uint32_t IDS_TEST_PASS = 45010;
constexpr uint32_t IDS_TEST_FAIL = 45011;

bool IsBlank(const std::u16string& line) {
    return line.find_first_not_of(u" \r\t") == std::u16string::npos;
}

// A wait line without its animation: trailing dots and blanks.
std::u16string WithoutDots(std::u16string line) {
    while (!line.empty() && (line.back() == u'.' || line.back() == u' ')) {
        line.pop_back();
    }
    return line;
}

std::string Trimmed(std::string_view text) {
    const size_t b = text.find_first_not_of(" \r\n");
    if (b == std::string_view::npos) {
        return {};
    }
    const size_t e = text.find_last_not_of(" \r\n");
    return std::string(text.substr(b, e - b + 1));
}

// Calls `each` for every line of the text that holds more than blanks.
template <typename F>
void ForEachLine(const std::string& text, F&& each) {
    size_t at = 0;
    // Text that ends in a line feed gives one more, empty line here, which the blank test drops:
    // for "a\n" the starts are 0 and 2, and 3 ends the loop.
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.find_first_not_of(' ') != std::string::npos) {
            each(line);
        }
        at = end + 1;
    }
}

}  // namespace

void Console::Print(const std::string& line) {
    std::fputs(line.c_str(), m_out);
    std::fputc('\n', m_out);
    std::fflush(m_out);
}

void Console::Note(const std::string& text) {
    if (!m_bQuiet) {
        Print(text);
    }
}

void Console::Frame(const std::string& text) {
    if (!m_bQuiet) {
        Print("[frame] " + text);
    }
}

void Console::Picture(int panel, const std::string& text, bool mark) {
    if (mark || !m_bQuiet) {
        Print("[pic " + std::to_string(panel) + "] " + text);
    }
}

void Console::PrintPanelLine(int panel, PanelLines& lines, const std::u16string& line) {
    if (IsBlank(line)) {
        return;
    }
    // Only the first line with content after a replacement is compared with lastPrinted. A blank
    // line returns above and leaves the flag set, so the comparison waits for real text.
    const bool repeated = lines.replaced && line == lines.lastPrinted;
    lines.replaced = false;
    if (!repeated) {
        Print("[" + std::to_string(panel) + "] " + Utf16ToUtf8(line));
        lines.lastPrinted = line;
    }
}

void Console::EndOpenLine(int panel, PanelLines& lines, const std::u16string& finalText) {
    // An open line printed as "Wait..." and ended as "Wait......" adds nothing, while "Wait 5.."
    // ended as "Wait 0.." is printed again.
    if (!lines.openPrinted) {
        PrintPanelLine(panel, lines, finalText);
    } else if (WithoutDots(finalText) != WithoutDots(lines.openAsPrinted)) {
        PrintPanelLine(panel, lines, finalText);  // the wait's last countdown, for one
    }
    // finalText may be openNow itself, so the clearing comes after the last use of it.
    lines.openPrinted = false;
    lines.openAsPrinted.clear();
    lines.openNow.clear();
}

void Console::PanelChanged(int panel, const CResultText& text, size_t from) {
    if (m_bQuiet || panel < 0 || panel >= kPanelCount) {
        return;
    }
    PanelLines& lines = m_panels[static_cast<size_t>(panel)];
    const std::u16string& t = text.Text();
    if (from == 0 || from < lines.done || lines.done > t.size()) {
        // Text that was printed has been replaced (a new test): the old
        // unfinished line ends as it stood, and printing starts again at the
        // line that holds the change.
        if (lines.openPrinted) {
            EndOpenLine(panel, lines, lines.openNow);
        }
        // For "ab\ncd\nef" with done at 6, a change from 4 finds the line feed at 2 and moves done
        // back to 3, so "cd" is printed anew.
        const size_t cut = from == 0 ? std::u16string::npos : t.rfind(u'\n', from - 1);
        lines.done = cut == std::u16string::npos ? 0 : cut + 1;
        lines.replaced = from == 0;
    }
    for (;;) {
        const size_t nl = t.find(u'\n', lines.done);
        if (nl == std::u16string::npos) {
            break;
        }
        const std::u16string line = t.substr(lines.done, nl - lines.done);
        if (lines.openPrinted) {
            EndOpenLine(panel, lines, line);
        } else {
            PrintPanelLine(panel, lines, line);
        }
        lines.done = nl + 1;
    }
    const std::u16string open = t.substr(lines.done);
    if (open.empty()) {
        return;
    }
    if (!lines.openPrinted) {
        PrintPanelLine(panel, lines, open);
        // Set even when PrintPanelLine left the line out as blank or repeated; openAsPrinted then
        // still holds the text with which the ending is compared.
        lines.openPrinted = true;
        lines.openAsPrinted = open;
    }
    lines.openNow = open;
}

void Console::Verdict(int panel, bool pass, bool shownInText) {
    if (shownInText && !m_bQuiet) {
        return;
    }
    Print("[" + std::to_string(panel) + "] " +
          Trimmed(LoadText(pass ? IDS_TEST_PASS : IDS_TEST_FAIL)));
}

void Console::DetailLog(int panel, const std::string& path) {
    if (!m_bQuiet && !path.empty()) {
        Print("[" + std::to_string(panel) + "] (detail log " + path + ")");
    }
}

void Console::ConfigText(const std::string& text) {
    if (m_bQuiet || text == m_strConfig) {
        return;
    }
    m_strConfig = text;
    ForEachLine(text, [&](const std::string& line) { Print("[config] " + line); });
}

void Console::Summary(const CSummaryText& summary) {
    ForEachLine(summary.TextUtf8(), [&](const std::string& line) { Print("[summary] " + line); });
}

}  // namespace qmv::headless
