// Writes docs/result-codes.md from the string tables: every text whose id can
// be the station's result code, in English and in Simplified Chinese. Which
// ids those are is said by the tables themselves: the sections whose comment
// line names a "result code" or a "failure code".
//
//   qmv_result_codes EN.tsv ZH.tsv               the page on standard output
//   qmv_result_codes EN.tsv ZH.tsv --out FILE    the page into FILE (replaced atomically)
//   qmv_result_codes EN.tsv ZH.tsv --check FILE  status 1 when FILE differs from the page
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Section {
    std::string title;
    std::vector<unsigned long> ids;
};

bool ReadFile(const std::string& path, std::string& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

std::vector<std::string> Lines(const std::string& bytes) {
    std::vector<std::string> lines;
    std::istringstream in(bytes);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    return lines;
}

// "id<TAB>text" with the table's escapes; false for a comment, a blank or a
// malformed line (the string-table tests refuse those).
bool ParseEntry(const std::string& line, unsigned long& id, std::string& text) {
    const auto tab = line.find('\t');
    if (line.empty() || line[0] == '#' || tab == std::string::npos || tab == 0) {
        return false;
    }
    try {
        size_t used = 0;
        id = std::stoul(line.substr(0, tab), &used);
        if (used != tab) {
            return false;
        }
    } catch (...) {
        return false;
    }
    text.clear();
    for (size_t i = tab + 1; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
            const char e = line[++i];
            text += e == 'n' ? '\n' : e == 't' ? '\t' : e;
        } else {
            text += line[i];
        }
    }
    return true;
}

// A text as one table cell: line feeds and tabs as blanks, no blanks at the
// ends, '|' escaped.
std::string Cell(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n' || c == '\t') {
            out += ' ';
        } else if (c == '|') {
            out += "\\|";
        } else {
            out += c;
        }
    }
    const auto first = out.find_first_not_of(' ');
    if (first == std::string::npos) {
        return "";
    }
    return out.substr(first, out.find_last_not_of(' ') - first + 1);
}

// The section title without its "(also ...)" remark.
std::string Title(const std::string& comment) {
    std::string t = comment.substr(1);
    const auto paren = t.find(" (also");
    if (paren != std::string::npos) {
        const auto close = t.find(')', paren);
        t.erase(paren, close == std::string::npos ? std::string::npos : close - paren + 1);
    }
    const auto first = t.find_first_not_of(' ');
    return first == std::string::npos ? "" : t.substr(first);
}

bool NamesResultCodes(const std::string& comment) {
    return comment.find("result code") != std::string::npos ||
           comment.find("failure code") != std::string::npos;
}

constexpr const char* kHead = R"(# Result codes

<!-- Written by tools/result_codes.cpp from res/strings/en.tsv and res/strings/zh_CN.tsv;
do not edit. `cmake --build --preset debug --target qmv_result_codes_doc` writes it anew,
and the test ResultCodesDoc fails while it differs from the tables. -->

The station's result code is the string-table id of a failure, 0 while nothing failed. A
failed step (a card item, a device check) sets it only while it is still 0, so the first
failed step is kept; an error line (such as "Time Out!") sets it every time, so the latest
error wins. It is never reset while the station runs. At the end the station prints it as
the last line of standard error (`result code 43813`) and exits with status 1 when it is not
0 ([exit status](running.md#exit-status)); the simple fail log written at a failed reader's
verdict holds the code as it stood then ([station I/O](station-io.md)). The panels show the
text in the language of the station (`Language ID`).

| Code | Meaning |
|---|---|
| 0 | No test failed during the run (exit status 0). |
)";

std::string Page(const std::string& en, const std::string& zh, std::string& error) {
    std::map<unsigned long, std::string> english;
    std::map<unsigned long, std::string> chinese;
    std::vector<Section> sections;
    bool inCodes = false;
    unsigned long id = 0;
    std::string text;
    for (const std::string& line : Lines(en)) {
        if (!line.empty() && line[0] == '#') {
            inCodes = NamesResultCodes(line);
            if (inCodes) {
                sections.push_back({Title(line), {}});
            }
        } else if (ParseEntry(line, id, text)) {
            english[id] = text;
            if (inCodes) {
                sections.back().ids.push_back(id);
            }
        }
    }
    for (const std::string& line : Lines(zh)) {
        if (ParseEntry(line, id, text)) {
            chinese[id] = text;
        }
    }
    if (sections.empty()) {
        error = "no section of the English table names result codes";
        return "";
    }
    std::string page = kHead;
    for (const Section& s : sections) {
        page += "\n## " + s.title + "\n\n| Code | English | Simplified Chinese |\n|---|---|---|\n";
        for (const unsigned long code : s.ids) {
            const auto zhText = chinese.find(code);
            if (zhText == chinese.end()) {
                error = "id " + std::to_string(code) + " has no Chinese text";
                return "";
            }
            page += "| " + std::to_string(code) + " | " + Cell(english[code]) + " | " +
                    Cell(zhText->second) + " |\n";
        }
    }
    return page;
}

int Usage() {
    std::fprintf(stderr, "usage: qmv_result_codes EN.tsv ZH.tsv [--out FILE | --check FILE]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) {
        return Usage();
    }
    const std::string mode = argc == 5 ? argv[3] : "";
    if (argc == 5 && mode != "--out" && mode != "--check") {
        return Usage();
    }
    std::string en;
    std::string zh;
    for (const auto& [path, bytes] : {std::pair<const char*, std::string*>{argv[1], &en},
                                      std::pair<const char*, std::string*>{argv[2], &zh}}) {
        if (!ReadFile(path, *bytes)) {
            std::fprintf(stderr, "qmv_result_codes: cannot read %s\n", path);
            return 2;
        }
    }
    std::string error;
    const std::string page = Page(en, zh, error);
    if (!error.empty()) {
        std::fprintf(stderr, "qmv_result_codes: %s\n", error.c_str());
        return 2;
    }
    if (mode.empty()) {
        std::fputs(page.c_str(), stdout);
        return 0;
    }
    const std::string file = argv[4];
    if (mode == "--check") {
        std::string committed;
        if (!ReadFile(file, committed) || committed != page) {
            std::fprintf(stderr,
                         "qmv_result_codes: %s is not what the string tables give; write it "
                         "anew with the target qmv_result_codes_doc\n",
                         file.c_str());
            return 1;
        }
        return 0;
    }
    // A temporary file beside the page, renamed over it.
    const std::string tmp = file + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << page;
        out.flush();
        if (!out) {
            std::fprintf(stderr, "qmv_result_codes: cannot write %s\n", tmp.c_str());
            return 2;
        }
    }
    if (std::rename(tmp.c_str(), file.c_str()) != 0) {
        std::fprintf(stderr, "qmv_result_codes: cannot replace %s\n", file.c_str());
        ::unlink(tmp.c_str());
        return 2;
    }
    return 0;
}
