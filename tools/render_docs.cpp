// qmv_render_docs: the station's manual, from Markdown to HTML, at build time.
//
//   qmv_render_docs --out DIR [--depfile FILE] [--title TEXT] INDEX.md [PAGE.md ...]
//
// INDEX.md becomes DIR/index.html and every PAGE.md DIR/<name>.html: one
// self-contained page each, its stylesheet inside, no script, nothing fetched.
// Links between the pages are rewritten to the HTML pages (anchors kept);
// other files the pages link to come along: pictures are copied, any other
// text file (a source header, say) is shown in a page of its own.
//
// The converter knows the Markdown the manual is written in: ATX headings
// (with the anchors a reader of the Markdown expects), paragraphs, emphasis,
// code spans, fenced and indented code, pipe tables with alignment, nested
// lists, block quotes, rules, links and images.
//
// A missing or unreadable input is an error (exit status 1); a link to
// nothing, or to an anchor that no heading has, is a warning on stderr.
#include <QByteArray>
#include <QChar>
#include <QList>
#include <QString>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/TextEscape.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kTool = "qmv_render_docs";

// ---------------------------------------------------------------------------
// Text helpers

using qmv::HtmlEscape;

// The text of rendered inline HTML: tags dropped, our own entities decoded.
std::string PlainText(std::string_view html) {
    // Works in one pass and does not look again at what it has decoded: "&amp;lt;" turns its first
    // five characters into "&", then copies "lt;", which gives "&lt;" and not "<". The result is
    // plain text, so it has to be escaped again before it goes into a page.
    std::string out;
    for (size_t i = 0; i < html.size(); ++i) {
        if (html[i] == '<') {
            const size_t end = html.find('>', i);
            if (end == std::string_view::npos) {
                // A '<' with no '>' after it ends the text; whatever follows is dropped.
                break;
            }
            i = end;
            continue;
        }
        if (html[i] == '&') {
            static const std::pair<std::string_view, char> kEntities[] = {
                {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}};
            bool decoded = false;
            for (const auto& [entity, c] : kEntities) {
                if (html.substr(i, entity.size()) == entity) {
                    out += c;
                    // One less than the entity's length, because the outer loop's ++i steps over
                    // its last character.
                    i += entity.size() - 1;
                    decoded = true;
                    break;
                }
            }
            if (decoded) {
                continue;
            }
        }
        out += html[i];
    }
    return out;
}

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool IsAlnum(char c) {
    // Bytes of multi-byte characters count as letters: no emphasis inside words.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           static_cast<unsigned char>(c) >= 0x80;
}

// The cast matters: the ctype functions are undefined for negative values other than EOF, and a
// UTF-8 byte of 0x80 or more is negative where char is signed.
bool IsPunct(char c) {
    return std::ispunct(static_cast<unsigned char>(c)) != 0;
}

// Returns a view into the caller's text, so the result must not outlive the string behind s.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsSpace(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && IsSpace(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// A block of code; its last line break is not a line of its own.
std::string CodeBlock(std::string_view code, const std::string& info) {
    // At most one break goes. Blocks ends each code line with one, so the last would otherwise
    // show as an extra empty line, while an empty line that belongs to a fenced block stays.
    if (!code.empty() && code.back() == '\n') {
        code.remove_suffix(1);
    }
    std::string out = "<pre><code";
    if (!info.empty()) {
        out += " class=\"language-" + HtmlEscape(info) + "\"";
    }
    return out + ">" + HtmlEscape(code) + "</code></pre>\n";
}

bool IsBlank(std::string_view line) {
    return Trim(line).empty();
}

// Counts spaces, not tabs. For a page's own lines that is enough, since main passes each through
// NormaliseLine first, and the block parsers depend on it for their limits of 3 and 4 columns.
int Indent(std::string_view line) {
    int n = 0;
    while (static_cast<size_t>(n) < line.size() && line[static_cast<size_t>(n)] == ' ') {
        ++n;
    }
    return n;
}

// The line without up to n leading spaces.
std::string Dedent(std::string_view line, int n) {
    const int drop = std::min(n, Indent(line));
    return std::string(line.substr(static_cast<size_t>(drop)));
}

// Leading tabs become spaces (to the next multiple of four), a carriage return
// at the end goes.
std::string NormaliseLine(std::string line) {
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    std::string lead;
    size_t i = 0;
    for (; i < line.size() && (line[i] == ' ' || line[i] == '\t'); ++i) {
        if (line[i] == '\t') {
            // The column so far decides the width: after two spaces a tab adds 4 - 2 = 2 to reach
            // column 4, and at column 4 it adds a full 4 to reach column 8.
            lead.append(4 - lead.size() % 4, ' ');
        } else {
            lead += ' ';
        }
    }
    return lead + line.substr(i);
}

// Returns false, with out untouched, for a path that is no regular file or cannot be opened. An
// empty file succeeds with an empty string: streaming nothing sets the fail bit on s, not on in,
// and only in is tested at the end.
bool ReadFile(const fs::path& path, std::string& out) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return !in.bad();
}

bool WriteFile(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing before the test flushes the buffer, so a full disk shows up in the stream's state
    // here. A failed open is caught by the same test, because the fail bit stays set through write
    // and close.
    out.close();
    return static_cast<bool>(out);
}

bool ValidUtf8(std::string_view s) {
    // Decodes and encodes again, then compares bytes. A malformed byte decodes to the replacement
    // character, whose encoding differs from the input, so the comparison fails. A NUL is valid
    // UTF-8 and would survive the round trip, hence the separate search for it, which keeps binary
    // files out.
    const QString decoded = QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
    return decoded.toUtf8() == QByteArray(s.data(), static_cast<qsizetype>(s.size())) &&
           s.find('\0') == std::string_view::npos;
}

// A heading's anchor as a reader of the Markdown knows it: lower case, letters,
// marks, digits, '_' and '-' kept, spaces to '-', everything else dropped.
std::string Slug(std::string_view text) {
    // Each space gives its own '-', and runs are not merged: "Run & stop" loses the '&' but keeps
    // both spaces, so it becomes "run--stop". Text with nothing to keep gives an empty string,
    // which NewAnchor replaces.
    const QString lower =
        QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toLower();
    QString out;
    // Goes by code points rather than QChars, so a character outside the 16-bit range is
    // classified whole and not as two surrogates.
    for (const uint u : lower.toUcs4()) {
        const char32_t c = u;
        if (c == U' ') {
            out += QLatin1Char('-');
            continue;
        }
        const QChar::Category cat = QChar::category(c);
        // The two range tests rely on the order of QChar::Category, where the mark categories run
        // straight on into the number categories and the letter categories are contiguous. '_'
        // comes in as connector punctuation.
        const bool keep = c == U'-' || cat == QChar::Punctuation_Connector ||
                          (cat >= QChar::Mark_NonSpacing && cat <= QChar::Number_Other) ||
                          (cat >= QChar::Letter_Uppercase && cat <= QChar::Letter_Other);
        if (keep) {
            out += QString::fromUcs4(&c, 1);
        }
    }
    return out.toStdString();
}

std::string PercentDecode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A '%' without two hex digits after it is copied as it stands, so "100%" passes unchanged
        // and stoi gets nothing but valid digits.
        if (s[i] == '%' && i + 2 < s.size() &&
            std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool HasScheme(std::string_view url) {
    const size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 ||
        !std::isalpha(static_cast<unsigned char>(url[0]))) {
        return false;
    }
    return std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '.' || c == '-';
    });
}

// "&name;", "&#123;" or "&#x1F;" at the start of s.
bool IsEntity(std::string_view s) {
    // Expects s[0] to be '&', which the caller has checked. For "&#x1F;" the digits start at 3 and
    // end at the ';' at 5. At least one character and at most 32 are accepted between the prefix
    // and the ';', so the '&' in "a & b" is no entity and gets escaped.
    size_t i = 1;
    const bool numeric = s.size() > 1 && s[1] == '#';
    const bool hex = numeric && s.size() > 2 && (s[2] == 'x' || s[2] == 'X');
    i += (numeric ? 1 : 0) + (hex ? 1 : 0);
    const size_t first = i;
    while (i < s.size() && i - first < 32 &&
           (hex       ? std::isxdigit(static_cast<unsigned char>(s[i])) != 0
            : numeric ? std::isdigit(static_cast<unsigned char>(s[i])) != 0
                      : std::isalnum(static_cast<unsigned char>(s[i])) != 0)) {
        ++i;
    }
    return i > first && i < s.size() && s[i] == ';';
}

// The '>' of an autolink such as <https://example.org/> that opens at s[i].
size_t AutolinkEnd(std::string_view s, size_t i) {
    const size_t end = s.find('>', i);
    if (end == std::string_view::npos) {
        return end;
    }
    const std::string_view url = s.substr(i + 1, end - i - 1);
    // Without a scheme, or with a space or '<' inside, this is no link, so Inline escapes the '<'
    // and text such as "<b>" is shown literally rather than taken as HTML.
    const bool plain =
        std::none_of(url.begin(), url.end(), [](char c) { return IsSpace(c) || c == '<'; });
    return plain && HasScheme(url) ? end : std::string_view::npos;
}

// Goes by the extension alone, in any letter case, so "MAP.PNG" counts. Href uses it to copy
// pictures even when they are text inside, as an .svg is.
bool IsPicture(const fs::path& path) {
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](char c) {
        return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
    static const std::set<std::string> kPictures = {".png", ".jpg",  ".jpeg", ".gif",
                                                    ".svg", ".webp", ".bmp",  ".ico"};
    return kPictures.count(ext) != 0;
}

// ---------------------------------------------------------------------------
// The site: pages, the files they carry along, warnings

struct Page {
    // Made absolute and lexically normal in main. Href builds link targets in the same form, and
    // the lookup in Site::pageOf depends on the two being equal.
    fs::path source;   // absolute
    std::string name;  // index.html, running.html, ...
    std::vector<std::string> lines;
    // Filled by NewAnchor during rendering. Links can be checked against it only after every page
    // has been rendered once.
    std::set<std::string> anchors;
    // Plain text of the first level 1 heading that has any text, set in the first pass; empty if
    // the page has none.
    std::string title;
};

// A linked file that is not a page. Href creates the entry at the first link to it and main writes
// the file after the pages are rendered.
struct Carried {
    fs::path source;
    std::string name;      // the file in the output directory
    bool wrapped = false;  // shown in a page of its own
};

// State shared by all pages. main fills pages, pageOf and the page names before any rendering;
// PageRenderer then adds carried files, their names and the warnings. pages must not grow once
// rendering has begun, because each renderer holds a reference to its Page.
struct Site {
    fs::path root;  // the index's folder: names in messages are relative to it
    std::string title = "QMV manual";
    std::vector<Page> pages;
    // Source path to index in pages. An index stays valid while the vector grows, where a pointer
    // would not.
    std::map<fs::path, size_t> pageOf;
    std::map<fs::path, Carried> carried;
    std::set<std::string> names;  // output names in use
    std::set<std::string> warned;

    // Falls back to the full path for a file outside the root, and also when no relative path
    // exists, such as between two drives.
    std::string Shown(const fs::path& p) const {
        const fs::path rel = p.lexically_relative(root);
        return rel.empty() || *rel.begin() == ".." ? p.string() : rel.string();
    }

    void Warn(const Page& page, std::string_view url, const std::string& why) {
        // The first line that holds the link, for the message.
        size_t line = 0;
        // The search is for the url as the parser returned it. If backslash escapes were removed
        // from it, the text may not be found, and the message then carries no line number.
        for (size_t i = 0; i < page.lines.size(); ++i) {
            if (page.lines[i].find(url) != std::string::npos) {
                line = i + 1;
                break;
            }
        }
        std::string msg = Shown(page.source);
        if (line != 0) {
            msg += ":" + std::to_string(line);
        }
        msg += ": warning: " + why;
        // The same message is printed once, so two identical bad links on a page give one warning,
        // placed at the first.
        if (warned.insert(msg).second) {
            std::fprintf(stderr, "%s\n", msg.c_str());
        }
    }

    // A name in the output directory for a carried file: its own name, unless
    // a page or another file has it already.
    std::string FreeName(const std::string& wanted) {
        std::string name = wanted;
        const fs::path p(wanted);
        // Counts up from 2: with "map.png" taken the next try is "map-2.png", then "map-3.png".
        // Page names are in the set before the first call, so a carried file cannot overwrite a
        // page.
        for (int n = 2; names.count(name) != 0; ++n) {
            name = p.stem().string() + "-" + std::to_string(n) + p.extension().string();
        }
        names.insert(name);
        return name;
    }
};

// ---------------------------------------------------------------------------
// One page: Markdown blocks and inlines to HTML

struct ListMarker {
    bool ordered = false;
    char ch = 0;  // the bullet, or the delimiter after the number
    long start = 1;
    int width = 0;  // the column where the item's content starts
    bool empty = false;
};

// Accepts up to three spaces, a bullet or one to nine digits with '.' or ')', then a space or the
// end of the line. m is complete only when this returns true. Lines such as "**bold**" or "1.5 m"
// fail at the check for the space.
bool ParseListMarker(std::string_view line, ListMarker& m) {
    const int indent = Indent(line);
    if (indent > 3) {
        return false;
    }
    size_t i = static_cast<size_t>(indent);
    if (i >= line.size()) {
        return false;
    }
    if (line[i] == '-' || line[i] == '*' || line[i] == '+') {
        m.ordered = false;
        m.ch = line[i];
        ++i;
    } else {
        size_t digits = 0;
        // Lets a tenth digit be counted so that the next test can refuse the number. Nine digits
        // fit a 32-bit long, so stol cannot overflow.
        while (i + digits < line.size() && digits < 10 &&
               std::isdigit(static_cast<unsigned char>(line[i + digits]))) {
            ++digits;
        }
        if (digits == 0 || digits > 9 || i + digits >= line.size() ||
            (line[i + digits] != '.' && line[i + digits] != ')')) {
            return false;
        }
        m.ordered = true;
        m.start = std::stol(std::string(line.substr(i, digits)));
        m.ch = line[i + digits];
        i += digits + 1;
    }
    if (i < line.size() && line[i] != ' ') {
        return false;
    }
    size_t spaces = 0;
    while (i + spaces < line.size() && line[i + spaces] == ' ') {
        ++spaces;
    }
    m.empty = i + spaces >= line.size();
    // For "10. x" the marker ends at column 3 and one space follows, so the content starts at 4.
    // With five or more spaces only one belongs to the marker and the rest stays in the item,
    // where Blocks sees an indented code block. An empty item also counts one column.
    m.width = static_cast<int>(i + ((m.empty || spaces >= 5) ? 1 : spaces));
    return true;
}

// Serves for opening and closing fences alike; a caller looking for the closing one must itself
// compare ch and len and require an empty info. info is the first word after the run, so "```cpp
// extra" gives "cpp".
bool ParseFence(std::string_view line, char& ch, size_t& len, std::string& info) {
    const int indent = Indent(line);
    if (indent > 3) {
        return false;
    }
    std::string_view rest = line.substr(static_cast<size_t>(indent));
    if (rest.empty() || (rest[0] != '`' && rest[0] != '~')) {
        return false;
    }
    ch = rest[0];
    len = 0;
    while (len < rest.size() && rest[len] == ch) {
        ++len;
    }
    if (len < 3) {
        return false;
    }
    const std::string_view tail = Trim(rest.substr(len));
    // Backticks later on the line make it a code span in a paragraph, as in "```x```", and not a
    // fence.
    if (ch == '`' && tail.find('`') != std::string_view::npos) {
        return false;
    }
    info = std::string(tail.substr(0, tail.find(' ')));
    return true;
}

// Needs one to six '#' followed by a space or the end of the line, so "#tag" and seven '#' stay
// text. A lone "#" is a heading with empty text.
bool ParseHeading(std::string_view line, int& level, std::string& text) {
    const int indent = Indent(line);
    if (indent > 3) {
        return false;
    }
    std::string_view rest = line.substr(static_cast<size_t>(indent));
    size_t n = 0;
    while (n < rest.size() && rest[n] == '#') {
        ++n;
    }
    if (n == 0 || n > 6 || (n < rest.size() && rest[n] != ' ')) {
        return false;
    }
    std::string_view body = Trim(rest.substr(n));
    // A closing run of '#' after a space goes.
    size_t end = body.size();
    while (end > 0 && body[end - 1] == '#') {
        --end;
    }
    // "Title ##" ends in a run after a space, so end is 6 and the body becomes "Title". In "C#"
    // the character before the run is 'C', so the '#' is part of the text and stays.
    if (end == 0 || (end < body.size() && body[end - 1] == ' ')) {
        body = Trim(body.substr(0, end));
    }
    level = static_cast<int>(n);
    text = std::string(body);
    return true;
}

// Three or more of one character, with spaces allowed between them. "- - -" also parses as a list
// marker, which is why Blocks has to test for a rule before it tests for a list.
bool IsRule(std::string_view line) {
    if (Indent(line) > 3) {
        return false;
    }
    const std::string_view t = Trim(line);
    if (t.empty() || (t[0] != '-' && t[0] != '*' && t[0] != '_')) {
        return false;
    }
    int count = 0;
    for (const char c : t) {
        if (c == t[0]) {
            ++count;
        } else if (c != ' ') {
            return false;
        }
    }
    return count >= 3;
}

bool IsQuote(std::string_view line) {
    const int indent = Indent(line);
    return indent <= 3 && static_cast<size_t>(indent) < line.size() &&
           line[static_cast<size_t>(indent)] == '>';
}

// The cells of a table row; "\|" is a '|' inside a cell.
std::vector<std::string> SplitRow(std::string_view row) {
    row = Trim(row);
    if (!row.empty() && row.front() == '|') {
        row.remove_prefix(1);
    }
    // The outer pipes are removed first, since each would otherwise add an empty cell at its end
    // of the row. A final "\|" is a cell's own character and is left for the loop.
    if (!row.empty() && row.back() == '|' && (row.size() < 2 || row[row.size() - 2] != '\\')) {
        row.remove_suffix(1);
    }
    // Starts with one cell, so even an empty row gives one. The split comes before any inline
    // parsing, so a '|' inside a code span needs the backslash as well.
    std::vector<std::string> cells(1);
    for (size_t i = 0; i < row.size(); ++i) {
        if (row[i] == '\\' && i + 1 < row.size() && row[i + 1] == '|') {
            cells.back() += '|';
            ++i;
        } else if (row[i] == '|') {
            cells.emplace_back();
        } else {
            cells.back() += row[i];
        }
    }
    for (std::string& c : cells) {
        c = std::string(Trim(c));
    }
    return cells;
}

// The order matters: Table uses the value as an index into kAlign.
enum class Align { None, Left, Center, Right };

// Each cell must be dashes with an optional ':' at either end: ":--" is left, "--:" right, ":-:"
// centre. aligns may be partly filled when this returns false.
bool ParseDelimiterRow(std::string_view line, std::vector<Align>& aligns) {
    if (Indent(line) > 3 || line.find('-') == std::string_view::npos) {
        return false;
    }
    aligns.clear();
    for (const std::string& cell : SplitRow(line)) {
        if (cell.empty()) {
            return false;
        }
        const bool left = cell.front() == ':';
        const bool right = cell.back() == ':';
        // A lone ":" counts as both left and right. The length then wraps below zero, substr
        // clamps it to the end of the cell, and the empty result is refused below.
        const std::string_view dashes = std::string_view(cell).substr(
            left ? 1 : 0, cell.size() - (left ? 1 : 0) - (right ? 1 : 0));
        if (dashes.empty() || dashes.find_first_not_of('-') != std::string_view::npos) {
            return false;
        }
        aligns.push_back(left && right ? Align::Center
                         : right       ? Align::Right
                         : left        ? Align::Left
                                       : Align::None);
    }
    return true;
}

// The header row must hold a '|' and have as many cells as the delimiter row. Table relies on that
// equality when it indexes aligns by column.
bool IsTableStart(const std::vector<std::string>& lines, size_t i) {
    std::vector<Align> aligns;
    return i + 1 < lines.size() && Indent(lines[i]) <= 3 &&
           lines[i].find('|') != std::string::npos && ParseDelimiterRow(lines[i + 1], aligns) &&
           SplitRow(lines[i]).size() == aligns.size();
}

// Renders one page. Blocks splits lines into blocks and calls itself for quotes and list items;
// Inline handles the text within a block and calls itself for emphasis and link text. Use a new
// object for each pass: slugs_ counts headings, and with old counts a second pass would give
// "setup-1" where the first gave "setup".
class PageRenderer {
public:
    // With check off, the pass only learns the page's anchors and title.
    PageRenderer(Site& site, Page& page, bool check) : site_(site), page_(page), check_(check) {}

    std::string Render() { return Blocks(page_.lines, false); }

    // An anchor of the page's own, unique within it.
    std::string NewAnchor(const std::string& text) {
        std::string base = Slug(text);
        if (base.empty()) {
            base = "section";
        }
        int& seen = slugs_[base];
        // The first "Notes" on a page gets "notes", the second "notes-1", the third "notes-2". The
        // result therefore depends on the order of the headings, which is the same in both passes.
        std::string id = seen == 0 ? base : base + "-" + std::to_string(seen);
        ++seen;
        page_.anchors.insert(id);
        return id;
    }

private:
    // Decides whether a line ends the paragraph before it without a blank line. Indented code is
    // absent, so an indented line goes on with the paragraph. A numbered item counts only if it
    // starts at 1, so a wrapped line that begins with "1998. " stays text, and an empty bullet
    // does not count either.
    bool InterruptsParagraph(const std::vector<std::string>& lines, size_t i) const {
        const std::string& l = lines[i];
        char ch = 0;
        size_t len = 0;
        std::string info;
        int level = 0;
        std::string text;
        ListMarker m;
        return ParseFence(l, ch, len, info) || ParseHeading(l, level, text) || IsRule(l) ||
               IsQuote(l) || IsTableStart(lines, i) ||
               (ParseListMarker(l, m) && !m.empty && (!m.ordered || m.start == 1));
    }

    // The order of the tests is part of the grammar: indented code comes before the markers, a
    // rule before a list, and a paragraph takes what is left. Each branch must move i forward, or
    // the loop would not end. With tight set, paragraphs come out without <p>, for list items not
    // separated by blank lines.
    std::string Blocks(const std::vector<std::string>& lines, bool tight) {
        std::string out;
        size_t i = 0;
        const size_t n = lines.size();
        while (i < n) {
            const std::string& l = lines[i];
            char ch = 0;
            size_t len = 0;
            std::string info;
            int level = 0;
            std::string text;
            ListMarker marker;
            if (IsBlank(l)) {
                ++i;
            } else if (ParseFence(l, ch, len, info)) {
                const int indent = Indent(l);
                std::string code;
                // The closing fence needs the same character, at least the opening length and no
                // info word, so a block opened with four backticks can show one with three.
                // Without a closing fence the code runs to the end of the lines given.
                for (++i; i < n; ++i) {
                    char ch2 = 0;
                    size_t len2 = 0;
                    std::string info2;
                    if (ParseFence(lines[i], ch2, len2, info2) && ch2 == ch && len2 >= len &&
                        info2.empty()) {
                        ++i;
                        break;
                    }
                    code += Dedent(lines[i], indent) + "\n";
                }
                out += CodeBlock(code, info);
            } else if (Indent(l) >= 4) {
                size_t end = i;
                std::string code;
                // Blank lines belong to the code only if more code follows. end stops after the
                // last line with text, so blank lines at the tail are left for the main loop to
                // skip.
                for (size_t j = i; j < n && (IsBlank(lines[j]) || Indent(lines[j]) >= 4); ++j) {
                    if (!IsBlank(lines[j])) {
                        end = j + 1;
                    }
                }
                for (; i < end; ++i) {
                    code += Dedent(lines[i], 4) + "\n";
                }
                out += CodeBlock(code, "");
            } else if (ParseHeading(l, level, text)) {
                // The anchor and the title come from the rendered text with its tags removed, so
                // "Use `--out`" gives the anchor "use---out" without the backticks.
                const std::string html = Inline(text);
                const std::string id = NewAnchor(PlainText(html));
                // The second pass finds the title already set and leaves it.
                if (level == 1 && page_.title.empty()) {
                    page_.title = PlainText(html);
                }
                const std::string tag = "h" + std::to_string(level);
                out += "<" + tag + " id=\"" + HtmlEscape(id) + "\">" + html + "</" + tag + ">\n";
                ++i;
            } else if (IsRule(l)) {
                out += "<hr>\n";
                ++i;
            } else if (IsQuote(l)) {
                // Strips one '>' and at most one space from each line, then renders the rest as a
                // document of its own. That is how nested quotes, lists and code inside a quote
                // work.
                std::vector<std::string> inner;
                for (; i < n && !IsBlank(lines[i]); ++i) {
                    if (IsQuote(lines[i])) {
                        std::string_view q = std::string_view(lines[i]).substr(
                            static_cast<size_t>(Indent(lines[i])) + 1);
                        if (!q.empty() && q.front() == ' ') {
                            q.remove_prefix(1);
                        }
                        inner.emplace_back(q);
                    } else if (!inner.empty() && !IsBlank(inner.back()) &&
                               !InterruptsParagraph(lines, i)) {
                        inner.push_back(lines[i]);  // a lazy continuation
                    } else {
                        break;
                    }
                }
                out += "<blockquote>\n" + Blocks(inner, false) + "</blockquote>\n";
            } else if (IsTableStart(lines, i)) {
                i = Table(lines, i, out);
            } else if (ParseListMarker(l, marker)) {
                i = List(lines, i, out);
            } else {
                std::string para;
                // The first line is taken without asking InterruptsParagraph, so the loop consumes
                // at least one line. Leading spaces go, but trailing ones stay because Inline
                // reads two of them before a line break as <br>.
                for (; i < n && !IsBlank(lines[i]) &&
                       (para.empty() || !InterruptsParagraph(lines, i));
                     ++i) {
                    if (!para.empty()) {
                        para += '\n';
                    }
                    para += std::string(lines[i].substr(static_cast<size_t>(Indent(lines[i]))));
                }
                const std::string html = Inline(Trim(para));
                out += tight ? html + "\n" : "<p>" + html + "</p>\n";
            }
        }
        return out;
    }

    // Call this only where IsTableStart is true. Appends the table to out and returns the index of
    // the first line after it.
    size_t Table(const std::vector<std::string>& lines, size_t i, std::string& out) {
        const std::vector<std::string> head = SplitRow(lines[i]);
        std::vector<Align> aligns;
        ParseDelimiterRow(lines[i + 1], aligns);
        const auto cell = [&](const char* tag, size_t col, const std::string& text) {
            static const char* const kAlign[] = {"", " style=\"text-align:left\"",
                                                 " style=\"text-align:center\"",
                                                 " style=\"text-align:right\""};
            return std::string("<") + tag + kAlign[static_cast<int>(aligns[col])] + ">" +
                   Inline(text) + "</" + tag + ">";
        };
        out += "<div class=\"table\"><table>\n<thead><tr>";
        for (size_t c = 0; c < head.size(); ++c) {
            out += cell("th", c, head[c]);
        }
        out += "</tr></thead>\n<tbody>\n";
        size_t j = i + 2;
        // A row needs no '|': a plain text line right below the table becomes a row with its text
        // in the first cell. A blank line, a fence, a heading, a quote or a rule ends the table.
        for (; j < lines.size() && !IsBlank(lines[j]); ++j) {
            char ch = 0;
            size_t len = 0;
            std::string info;
            int level = 0;
            std::string text;
            if (ParseFence(lines[j], ch, len, info) || ParseHeading(lines[j], level, text) ||
                IsQuote(lines[j]) || IsRule(lines[j])) {
                break;
            }
            std::vector<std::string> row = SplitRow(lines[j]);
            // Short rows are padded with empty cells and surplus cells are dropped, which also
            // keeps every column index within aligns.
            row.resize(head.size());
            out += "<tr>";
            for (size_t c = 0; c < row.size(); ++c) {
                out += cell("td", c, row[c]);
            }
            out += "</tr>\n";
        }
        out += "</tbody></table></div>\n";
        return j;
    }

    // Collects the lines of each item with the marker's width removed, then renders each with
    // Blocks, so nested lists are handled by recursion. lines[i] must hold a marker. Rendering
    // waits until all items are read, because a blank line found late makes the whole list loose.
    // Returns the index of the first line not used.
    size_t List(const std::vector<std::string>& lines, size_t i, std::string& out) {
        ListMarker first;
        ParseListMarker(lines[i], first);
        std::vector<std::vector<std::string>> items;
        std::vector<long> numbers;
        bool loose = false;
        const size_t n = lines.size();
        while (i < n) {
            ListMarker m;
            // A different bullet or delimiter ends this list, so "- a" followed by "* b" gives two
            // lists.
            if (!ParseListMarker(lines[i], m) || m.ordered != first.ordered || m.ch != first.ch) {
                break;
            }
            std::vector<std::string> item;
            item.push_back(
                m.empty ? std::string()
                        : lines[i].substr(std::min(lines[i].size(), static_cast<size_t>(m.width))));
            bool inFence = false;
            char fenceCh = 0;
            size_t fenceLen = 0;
            // Follows the fences within the item. While one is open, a line with too little indent
            // cannot be a lazy continuation and ends the item.
            const auto track = [&](const std::string& line) {
                char ch = 0;
                size_t len = 0;
                std::string info;
                if (ParseFence(line, ch, len, info)) {
                    if (!inFence) {
                        inFence = true;
                        fenceCh = ch;
                        fenceLen = len;
                    } else if (ch == fenceCh && len >= fenceLen && info.empty()) {
                        inFence = false;
                    }
                }
            };
            track(item.front());
            for (++i; i < n; ++i) {
                const std::string& l = lines[i];
                if (IsBlank(l)) {
                    item.emplace_back();
                } else if (Indent(l) >= m.width) {
                    item.push_back(Dedent(l, m.width));
                    track(item.back());
                } else if (!inFence && !IsBlank(item.back()) && !InterruptsParagraph(lines, i)) {
                    // Only text goes on lazily: not after a code block that just closed.
                    ListMarker other;
                    char ch = 0;
                    size_t len = 0;
                    std::string info;
                    // InterruptsParagraph lets a marker such as "3." pass, since it does not start
                    // at 1, but inside a list it begins the next item, so it must end this one.
                    if (ParseListMarker(l, other) || ParseFence(item.back(), ch, len, info)) {
                        break;
                    }
                    item.push_back(l);  // a lazy continuation of the paragraph
                } else {
                    break;
                }
            }
            size_t trailing = 0;
            while (!item.empty() && IsBlank(item.back())) {
                item.pop_back();
                ++trailing;
            }
            ListMarker next;
            // A blank line followed by another item of the same list makes it loose. One before
            // unrelated text does not, so the last item's trailing blanks have no effect.
            if (trailing != 0 && i < n && ParseListMarker(lines[i], next) &&
                next.ordered == first.ordered && next.ch == first.ch) {
                loose = true;
            }
            // A blank line between two blocks of the item (not inside code).
            inFence = false;
            for (const std::string& line : item) {
                track(line);
                if (!inFence && IsBlank(line)) {
                    loose = true;
                }
            }
            items.push_back(std::move(item));
            numbers.push_back(m.start);
        }
        if (first.ordered) {
            out += first.start == 1 ? "<ol>\n"
                                    : "<ol start=\"" + std::to_string(first.start) + "\">\n";
        } else {
            out += "<ul>\n";
        }
        for (size_t k = 0; k < items.size(); ++k) {
            const auto& item = items[k];
            std::string body = Blocks(item, !loose);
            // In a tight list this puts </li> straight after the text instead of on a new line.
            if (!loose) {
                while (!body.empty() && body.back() == '\n') {
                    body.pop_back();
                }
            }
            // A number that skips ahead ("6. and 7.", then "8.") is kept.
            if (first.ordered && k != 0 && numbers[k] > numbers[k - 1] + 1) {
                out += "<li value=\"" + std::to_string(numbers[k]) + "\">" + body + "</li>\n";
            } else {
                out += "<li>" + body + "</li>\n";
            }
        }
        out += first.ordered ? "</ol>\n" : "</ul>\n";
        return i;
    }

    // The end of the code span that opens at s[i] (a run of backticks), or npos.
    static size_t CodeSpanEnd(std::string_view s, size_t i, size_t& run) {
        // run is set even when nothing is found, and callers need it then to step over the
        // backticks. Only a run of exactly the same length closes: in "``a`b``" the single
        // backtick is skipped and the span ends at the last two.
        run = 0;
        while (i + run < s.size() && s[i + run] == '`') {
            ++run;
        }
        for (size_t j = i + run; j < s.size();) {
            if (s[j] != '`') {
                ++j;
                continue;
            }
            size_t k = 0;
            while (j + k < s.size() && s[j + k] == '`') {
                ++k;
            }
            if (k == run) {
                return j;
            }
            j += k;
        }
        return std::string_view::npos;
    }

    // Where the emphasis run of `len` times `c` opened at s[from - len] closes.
    static size_t EmphasisEnd(std::string_view s, size_t from, char c, size_t len) {
        // Escaped characters and whole code spans are stepped over, so a '*' inside either cannot
        // close the emphasis. An unmatched run of backticks is skipped as text.
        for (size_t j = from; j < s.size(); ++j) {
            if (s[j] == '\\') {
                ++j;
                continue;
            }
            if (s[j] == '`') {
                size_t run = 0;
                const size_t end = CodeSpanEnd(s, j, run);
                if (end != std::string_view::npos) {
                    j = end + run - 1;
                    continue;
                }
                j += run - 1;
                continue;
            }
            if (s[j] != c) {
                continue;
            }
            size_t k = 0;
            while (j + k < s.size() && s[j + k] == c) {
                ++k;
            }
            // A closing run has text right before it, so "*a * b*" closes at the last star. For
            // '_' the next character must not be a letter or digit either, which leaves
            // underscores inside a word alone; '*' may close in mid-word.
            const bool afterText = j > from && !IsSpace(s[j - 1]);
            const bool endsWord = j + k >= s.size() || !IsAlnum(s[j + k]) || c == '*';
            if (k == len && afterText && endsWord) {
                return j;
            }
            j += k - 1;
        }
        return std::string_view::npos;
    }

    // A link or image at s[i] ('['): its text, destination and end.
    static bool ParseLink(std::string_view s, size_t i, std::string& text, std::string& url,
                          size_t& end) {
        int depth = 0;
        size_t close = std::string_view::npos;
        // Nested brackets are counted, so "[a [b] c](x)" has the text "a [b] c". Brackets that are
        // escaped or inside a code span do not count.
        for (size_t j = i; j < s.size(); ++j) {
            if (s[j] == '\\') {
                ++j;
            } else if (s[j] == '`') {
                size_t run = 0;
                const size_t e = CodeSpanEnd(s, j, run);
                j = e == std::string_view::npos ? j + run - 1 : e + run - 1;
            } else if (s[j] == '[') {
                ++depth;
            } else if (s[j] == ']' && --depth == 0) {
                close = j;
                break;
            }
        }
        if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != '(') {
            return false;
        }
        text = std::string(s.substr(i + 1, close - i - 1));
        size_t j = close + 2;
        while (j < s.size() && IsSpace(s[j])) {
            ++j;
        }
        url.clear();
        if (j < s.size() && s[j] == '<') {
            // The angle form is taken as it is up to '>', so it may contain spaces, which would
            // end the plain form.
            const size_t gt = s.find('>', j);
            if (gt == std::string_view::npos) {
                return false;
            }
            url = std::string(s.substr(j + 1, gt - j - 1));
            j = gt + 1;
        } else {
            int parens = 0;
            for (; j < s.size() && !IsSpace(s[j]); ++j) {
                if (s[j] == '\\' && j + 1 < s.size() && IsPunct(s[j + 1])) {
                    url += s[++j];
                    continue;
                }
                if (s[j] == '(') {
                    ++parens;
                } else if (s[j] == ')' && parens-- == 0) {
                    break;
                }
                url += s[j];
            }
        }
        while (j < s.size() && IsSpace(s[j])) {
            ++j;
        }
        if (j < s.size() && (s[j] == '"' || s[j] == '\'')) {  // a title, not shown
            const size_t q = s.find(s[j], j + 1);
            if (q == std::string_view::npos) {
                return false;
            }
            j = q + 1;
            while (j < s.size() && IsSpace(s[j])) {
                ++j;
            }
        }
        if (j >= s.size() || s[j] != ')') {
            return false;
        }
        // end is one past the ')', so Inline continues at end - 1 and lets its loop advance.
        end = j + 1;
        return true;
    }

    // Turns the text of one block into HTML. Each branch leaves i on the last character it used,
    // because the loop adds one. Characters that are not markup go through HtmlEscape, so HTML
    // tags written in the Markdown show as text. Markup that does not close falls back to its
    // literal characters.
    std::string Inline(std::string_view s) {
        std::string out;
        for (size_t i = 0; i < s.size(); ++i) {
            const char c = s[i];
            if (c == '\\' && i + 1 < s.size() && IsPunct(s[i + 1])) {
                // The escaped character is still HTML-escaped: "\<" gives "&lt;" and "\*" a plain
                // star that cannot open emphasis.
                out += HtmlEscape(s.substr(++i, 1));
            } else if (c == '\\' && i + 1 < s.size() && s[i + 1] == '\n') {
                out += "<br>\n";
                ++i;
            } else if (c == ' ' && s.substr(i).starts_with("  \n")) {
                size_t k = i;
                while (k < s.size() && s[k] == ' ') {
                    ++k;
                }
                out += "<br>";
                // Stops at the last space, so the line break itself is copied next and follows the
                // <br>.
                i = k - 1;
            } else if (c == '`') {
                size_t run = 0;
                const size_t end = CodeSpanEnd(s, i, run);
                if (end == std::string_view::npos) {
                    out.append(run, '`');
                    i += run - 1;
                    continue;
                }
                std::string code(s.substr(i + run, end - i - run));
                std::replace(code.begin(), code.end(), '\n', ' ');
                // One space is removed from each end, which makes it possible to show a backtick:
                // "`` ` ``" gives a single one. A span of nothing but spaces is kept whole.
                if (code.size() >= 2 && code.front() == ' ' && code.back() == ' ' &&
                    code.find_first_not_of(' ') != std::string::npos) {
                    code = code.substr(1, code.size() - 2);
                }
                out += "<code>" + HtmlEscape(code) + "</code>";
                i = end + run - 1;
            } else if ((c == '[' || (c == '!' && i + 1 < s.size() && s[i + 1] == '['))) {
                const bool image = c == '!';
                std::string text;
                std::string url;
                size_t end = 0;
                // When this is not a link, one character goes out as text and the scan continues
                // right behind it, so markup inside the brackets is still found.
                if (!ParseLink(s, image ? i + 1 : i, text, url, end)) {
                    out += c;
                    continue;
                }
                if (image) {
                    out += Image(text, url);
                } else {
                    out +=
                        "<a href=\"" + HtmlEscape(Href(url, false)) + "\">" + Inline(text) + "</a>";
                }
                i = end - 1;
            } else if (c == '*' || c == '_') {
                size_t len = 0;
                while (i + len < s.size() && s[i + len] == c) {
                    ++len;
                }
                // The run must be followed by text, so the star in "2 * 3" stays a star. A '_'
                // must not follow a letter or digit, which keeps names like max_value intact. Runs
                // longer than three are text.
                const bool opens = len <= 3 && i + len < s.size() && !IsSpace(s[i + len]) &&
                                   (c == '*' || i == 0 || !IsAlnum(s[i - 1]));
                const size_t end = opens ? EmphasisEnd(s, i + len, c, len) : std::string_view::npos;
                if (end == std::string_view::npos) {
                    out.append(len, c);
                    i += len - 1;
                    continue;
                }
                const std::string inner = Inline(s.substr(i + len, end - i - len));
                out += len == 1   ? "<em>" + inner + "</em>"
                       : len == 2 ? "<strong>" + inner + "</strong>"
                                  : "<strong><em>" + inner + "</em></strong>";
                i = end + len - 1;
            } else if (c == '&' && IsEntity(s.substr(i))) {
                out += c;  // an entity written in the Markdown, such as &nbsp;
            } else if (c == '<' && AutolinkEnd(s, i) != std::string_view::npos) {
                const size_t end = AutolinkEnd(s, i);
                const std::string url(s.substr(i + 1, end - i - 1));
                out += "<a href=\"" + HtmlEscape(url) + "\">" + HtmlEscape(url) + "</a>";
                i = end;
            } else {
                out += HtmlEscape(s.substr(i, 1));
            }
        }
        return out;
    }

    std::string Image(const std::string& alt, const std::string& url) {
        // An attribute cannot hold tags, so the alt text is rendered, reduced to plain text and
        // escaped again.
        const std::string altText = HtmlEscape(PlainText(Inline(alt)));
        if (HasScheme(url) || url.starts_with("//")) {
            // Nothing is fetched: a picture from elsewhere is a link to it.
            if (check_) {
                site_.Warn(page_, url,
                           "picture '" + url + "' is not a local file; shown as a link");
            }
            return "<a href=\"" + HtmlEscape(url) + "\">" + altText + "</a>";
        }
        return "<img src=\"" + HtmlEscape(Href(url, true)) + "\" alt=\"" + altText + "\">";
    }

    // The target of a link in the HTML manual; a link to nothing is left as
    // written, with a warning.
    std::string Href(const std::string& url, bool image) {
        // Urls with a scheme and paths from the root are not looked up on disk, and no warning is
        // given for them.
        if (url.empty() || HasScheme(url) || url.starts_with("/")) {
            return url;
        }
        const size_t hash = url.find('#');
        // Cuts at the first '#' or '?', whichever comes first. find gives npos for a missing one,
        // the largest value, so min picks the one that exists, or the whole url.
        const std::string path = url.substr(0, std::min(hash, url.find('?')));
        const std::string fragment =
            hash == std::string::npos ? std::string() : url.substr(hash + 1);
        if (path.empty()) {
            if (check_ && page_.anchors.count(PercentDecode(fragment)) == 0) {
                site_.Warn(page_, url, "no heading for the anchor '" + url + "'");
            }
            return url;
        }
        const fs::path target =
            (page_.source.parent_path() / PercentDecode(path)).lexically_normal();
        if (const auto it = site_.pageOf.find(target); it != site_.pageOf.end()) {
            const Page& other = site_.pages[it->second];
            if (check_ && !fragment.empty() && other.anchors.count(PercentDecode(fragment)) == 0) {
                site_.Warn(page_, url,
                           "no heading in " + site_.Shown(other.source) + " for '" + url + "'");
            }
            return other.name + (hash == std::string::npos ? "" : "#" + fragment);
        }
        std::error_code ec;
        if (!fs::is_regular_file(target, ec)) {
            if (check_) {
                site_.Warn(
                    page_, url,
                    std::string(fs::is_directory(target, ec) ? "link to a folder" : "broken link") +
                        " '" + url + "' (" + site_.Shown(target) + ")");
            }
            return url;
        }
        auto it = site_.carried.find(target);
        // The first reference settles the name and whether the file is wrapped; later ones, from
        // any page and in either pass, reuse the entry. Without it the second pass would ask
        // FreeName again and get "map-2.png".
        if (it == site_.carried.end()) {
            Carried file;
            file.source = target;
            std::string content;
            // Wrapped means shown as text: not an image, not a picture by extension, at most 1 MiB
            // (1 << 20 bytes) and valid UTF-8. Anything else is copied as it is. The ".html" is
            // added to the full name, so "station.h" becomes "station.h.html".
            file.wrapped = !image && !IsPicture(target) && ReadFile(target, content) &&
                           content.size() <= (1u << 20) && ValidUtf8(content);
            file.name = site_.FreeName(target.filename().string() + (file.wrapped ? ".html" : ""));
            it = site_.carried.emplace(target, std::move(file)).first;
        }
        return it->second.name + (hash == std::string::npos ? "" : "#" + fragment);
    }

    Site& site_;
    Page& page_;
    bool check_;
    std::map<std::string, int> slugs_;
};

// ---------------------------------------------------------------------------
// The frame of every page

constexpr const char* kStyle = R"css(
:root { color-scheme: light dark; }
html { -webkit-text-size-adjust: 100%; text-size-adjust: 100%; }
body { margin: 0; background: #fff; color: #1f2328; font-family: system-ui, sans-serif;
       font-size: 1rem; line-height: 1.55; overflow-wrap: break-word; }
.bar { background: #24476b; color: #dfe8f1; font-size: .95em; }
.bar div { max-width: 60em; margin: 0 auto; padding: .55em 1rem; }
.bar a { color: #fff; font-weight: 600; text-decoration: none; }
.bar a:hover, .bar a:focus { text-decoration: underline; }
.bar .sep { opacity: .7; white-space: pre; }
main { display: block; max-width: 60em; margin: 0 auto; padding: .5em 1rem 3em; }
h1, h2, h3, h4, h5, h6 { line-height: 1.25; margin: 1.5em 0 .6em; }
h1 { font-size: 1.9em; margin-top: .7em; }
h2 { font-size: 1.45em; padding-bottom: .2em; border-bottom: 1px solid #d8dee4; }
h3 { font-size: 1.2em; }
h4, h5, h6 { font-size: 1em; }
p, ul, ol, pre, blockquote, div.table { margin: 0 0 1em; }
ul, ol { padding-left: 1.8em; }
li + li, li > ul, li > ol { margin-top: .25em; }
li > ul, li > ol { margin-bottom: 0; }
a { color: #0a5bb5; }
code, pre { font-family: ui-monospace, "DejaVu Sans Mono", monospace; font-size: .88em; }
code { background: #eff1f3; border-radius: 4px; padding: .1em .3em; }
pre { background: #f4f5f7; border: 1px solid #d8dee4; border-radius: 6px; padding: .75em 1em;
      overflow-x: auto; line-height: 1.45; }
pre code { background: none; padding: 0; font-size: 1em; white-space: pre; }
div.table { overflow-x: auto; }
table { border-collapse: collapse; }
th, td { border: 1px solid #c9d1d9; padding: .35em .65em; text-align: left; vertical-align: top; }
th { background: #eef1f4; }
tbody tr:nth-child(even) { background: #f8f9fa; }
img { max-width: 100%; height: auto; }
blockquote { padding: 0 1em; border-left: 4px solid #c9d1d9; color: #57606a; }
hr { border: 0; border-top: 1px solid #d8dee4; margin: 1.5em 0; }
@media (max-width: 40em) {
  body { font-size: .97rem; }
  h1 { font-size: 1.6em; }
  h2 { font-size: 1.3em; }
}
@media (prefers-color-scheme: dark) {
  body { background: #16191d; color: #d6dbe0; }
  .bar { background: #1d3550; }
  h2, hr { border-color: #343b43; }
  a { color: #6cb0f5; }
  code { background: #262c33; }
  pre { background: #1e2329; border-color: #343b43; }
  th, td { border-color: #3b434c; }
  th { background: #232a31; }
  tbody tr:nth-child(even) { background: #1b1f24; }
  blockquote { border-color: #3b434c; color: #9aa4ae; }
}
@media print {
  .bar { display: none; }
  pre code { white-space: pre-wrap; }
}
)css";

// body goes in as finished HTML, while pageTitle and the site's title are plain text and are
// escaped here. The bar links to index.html by relative name, so all pages must lie in the same
// folder.
std::string Frame(const Site& site, const std::string& pageTitle, bool index,
                  const std::string& body) {
    std::string title =
        index || pageTitle.empty() ? site.title : pageTitle + " \xC2\xB7 " + site.title;
    std::string out =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
        HtmlEscape(title) + "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n" +
        "<div class=\"bar\" role=\"navigation\"><div><a href=\"index.html\">" +
        HtmlEscape(site.title) + "</a>";
    if (!index && !pageTitle.empty()) {
        out += "<span class=\"sep\"> \xE2\x80\xBA </span>" + HtmlEscape(pageTitle);
    }
    out += "</div></div>\n<main>\n" + body + "</main>\n</body>\n</html>\n";
    return out;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: %s --out DIR [--depfile FILE] [--title TEXT] INDEX.md [PAGE.md ...]\n",
                 kTool);
    return 2;
}

int Fail(const std::string& msg) {
    std::fprintf(stderr, "%s: error: %s\n", kTool, msg.c_str());
    return 1;
}

std::string DepPath(const fs::path& p) {
    std::string out;
    for (const char c : p.string()) {
        if (c == ' ' || c == '#' || c == '\\') {
            out += '\\';
        } else if (c == '$') {
            out += '$';
        }
        out += c;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    Site site;
    fs::path outDir;
    fs::path depfile;
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // An option given last, without its value, fails this test and falls through to the "--"
        // branch, which prints the usage.
        if ((arg == "--out" || arg == "--depfile" || arg == "--title") && i + 1 < argc) {
            const char* value = argv[++i];
            if (arg == "--out") {
                outDir = value;
            } else if (arg == "--depfile") {
                depfile = value;
            } else {
                site.title = value;
            }
        } else if (arg.starts_with("--")) {
            return Usage();
        } else {
            inputs.emplace_back(arg);
        }
    }
    if (outDir.empty() || inputs.empty()) {
        return Usage();
    }

    std::error_code ec;
    for (size_t i = 0; i < inputs.size(); ++i) {
        Page page;
        // The same form that Href gives to link targets. Symbolic links are not resolved, so a
        // page reached through one counts as a different path.
        page.source = fs::absolute(inputs[i], ec).lexically_normal();
        if (i == 0) {
            site.root = page.source.parent_path();
        }
        std::string text;
        if (!ReadFile(page.source, text)) {
            return Fail("cannot read the page '" + inputs[i].string() + "'" +
                        (fs::is_directory(page.source, ec) ? ": a folder, not a file"
                         : fs::exists(page.source, ec)     ? ""
                                                           : ": no such file"));
        }
        if (!ValidUtf8(text)) {
            return Fail("'" + inputs[i].string() + "' is not UTF-8 text");
        }
        if (text.starts_with("\xEF\xBB\xBF")) {
            text.erase(0, 3);
        }
        std::istringstream lines(text);
        // The move empties line, which is harmless because getline clears the string before it
        // reads the next one.
        for (std::string line; std::getline(lines, line);) {
            page.lines.push_back(NormaliseLine(std::move(line)));
        }
        page.name = i == 0 ? "index.html" : page.source.stem().string() + ".html";
        if (site.pageOf.count(page.source) != 0) {
            continue;  // named twice
        }
        // Pages from different folders with the same stem would overwrite each other, and so would
        // a second page called index.md, because the first input has already taken index.html.
        // Unlike a carried file, a page is not renamed.
        if (!site.names.insert(page.name).second) {
            return Fail("two pages would be " + page.name + ": " + site.Shown(page.source));
        }
        site.pageOf[page.source] = site.pages.size();
        site.pages.push_back(std::move(page));
    }
    fs::create_directories(outDir, ec);
    // create_directories returns false for a folder that already exists, so its result does not
    // tell success from failure; this test does.
    if (!fs::is_directory(outDir)) {
        return Fail("cannot make the folder '" + outDir.string() + "'");
    }

    // First every page's anchors and title, then the pages with their links.
    for (Page& page : site.pages) {
        PageRenderer(site, page, false).Render();
    }
    std::vector<fs::path> written;
    for (size_t p = 0; p < site.pages.size(); ++p) {
        Page& page = site.pages[p];
        PageRenderer renderer(site, page, true);
        std::string body = renderer.Render();
        if (p == 0 && site.pages.size() > 1) {
            // Uses the renderer that has just done the index, so its heading counts still apply:
            // if the index has its own "All pages" heading, this one becomes "all-pages-1".
            body += "<h2 id=\"" + renderer.NewAnchor("All pages") + "\">All pages</h2>\n<ul>\n";
            for (size_t q = 1; q < site.pages.size(); ++q) {
                const Page& other = site.pages[q];
                body +=
                    "<li><a href=\"" + HtmlEscape(other.name) + "\">" +
                    HtmlEscape(other.title.empty() ? other.source.stem().string() : other.title) +
                    "</a></li>\n";
            }
            body += "</ul>\n";
        }
        const fs::path out = outDir / page.name;
        if (!WriteFile(out, Frame(site, page.title, p == 0, body))) {
            return Fail("cannot write '" + out.string() + "'");
        }
        written.push_back(out);
    }

    // Has to follow the rendering, because the map is filled as links are met.
    for (const auto& [source, file] : site.carried) {
        const fs::path out = outDir / file.name;
        if (file.wrapped) {
            std::string content;
            if (!ReadFile(source, content)) {
                return Fail("cannot read '" + source.string() + "'");
            }
            const std::string shown = site.Shown(source);
            const std::string body =
                "<h1><code>" + HtmlEscape(shown) + "</code></h1>\n" + CodeBlock(content, "");
            if (!WriteFile(out, Frame(site, shown, false, body))) {
                return Fail("cannot write '" + out.string() + "'");
            }
        } else if (!fs::copy_file(source, out, fs::copy_options::overwrite_existing, ec)) {
            return Fail("cannot copy '" + source.string() + "' to '" + out.string() +
                        "': " + ec.message());
        }
    }

    if (!depfile.empty()) {
        // The rule names the index page as its target and all pages and carried files as
        // prerequisites. A change to a linked header or picture thus rebuilds the manual, although
        // such files are not on the command line.
        std::string deps = DepPath(written.front()) + ":";
        for (const Page& page : site.pages) {
            deps += " \\\n  " + DepPath(page.source);
        }
        for (const auto& [source, file] : site.carried) {
            deps += " \\\n  " + DepPath(source);
        }
        if (!WriteFile(depfile, deps + "\n")) {
            return Fail("cannot write '" + depfile.string() + "'");
        }
    }
    return 0;
}
