#include "config/IniFile.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "platform/FileHelpers.h"

namespace qmv {

namespace {

// Printable for the loader: ASCII graphic characters and the blank, and every
// byte of 0x80 and above, so that UTF-8 text and a byte-order mark load.
bool IsPrintableLead(unsigned char c) {
    return (c >= 0x20 && c < 0x7F) || c >= 0x80;
}

int DigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'Z') {
        return c - 'A' + 10;
    }
    return 99;
}

bool IsCSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::string FoldCase(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

uint32_t ParseCNumber(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && IsCSpace(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int base = 10;
    if (i < text.size() && text[i] == '0') {
        base = 8;
        if (i + 2 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
            DigitValue(text[i + 2]) < 16) {
            base = 16;
            i += 2;
        }
    }
    uint64_t value = 0;
    bool overflow = false;
    bool any = false;
    for (; i < text.size(); ++i) {
        const int d = DigitValue(text[i]);
        if (d >= base) {
            break;
        }
        any = true;
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        if (value > 0xFFFFFFFFull) {
            overflow = true;
            value = 0xFFFFFFFFull;  // keep consuming digits, the result is fixed
        }
    }
    if (!any) {
        return 0;
    }
    if (overflow) {
        return 0xFFFFFFFFu;
    }
    const auto v = static_cast<uint32_t>(value);
    return negative ? static_cast<uint32_t>(0u - v) : v;
}

CIniFile::CIniFile(std::string path) : m_strPath(std::move(path)) {}

bool CIniFile::Load() {
    std::string text;
    m_nReadError = 0;
    if (!ReadWholeFile(m_strPath, text)) {
        m_nReadError = errno != 0 ? errno : EIO;
        struct stat st {};
        if (m_nReadError == EINVAL && ::stat(m_strPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            m_nReadError = EISDIR;
        }
        m_nStopLine = 0;
        return false;
    }
    return LoadFromText(text);
}

bool CIniFile::LoadFromText(std::string_view text) {
    m_nStopLine = 0;
    m_nStopChar = 0;
    m_strStopSection.clear();
    m_bHeaderSeen = false;
    std::string current;
    int32_t lineNo = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        const size_t next = end == std::string_view::npos ? text.size() : end + 1;
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(start, end - start);
        start = next;
        ++lineNo;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (!ParseLine(line, current)) {
            m_nStopLine = lineNo;
            m_nStopChar = static_cast<unsigned char>(line.front());
            m_strStopSection = m_bHeaderSeen ? current : std::string();
            return false;
        }
    }
    return m_bHeaderSeen;
}

std::string CIniFile::StopReason() const {
    if (LoadedWhole()) {
        return {};
    }
    if (m_nStopLine == 0) {
        return m_nReadError == EINVAL
                   ? "it is not a regular file"
                   : std::string("it cannot be read (") + std::strerror(m_nReadError) + ")";
    }
    std::string text = "line " + std::to_string(m_nStopLine);
    if (m_bHeaderSeen) {
        text += " (in [" + m_strStopSection + "])";
    }
    const char* what = m_nStopChar == '\t'   ? "a tab"
                       : m_nStopChar == 0    ? "a NUL byte"
                       : m_nStopChar == 0x7F ? "a DEL character"
                                             : "a control character";
    char code[8];
    std::snprintf(code, sizeof(code), "0x%02X", m_nStopChar);
    return text + " begins with " + what + " (" + code + ")";
}

bool CIniFile::ParseLine(std::string_view line, std::string& current) {
    if (line.empty()) {
        return true;
    }
    const auto lead = static_cast<unsigned char>(line.front());
    if (!IsPrintableLead(lead)) {
        // Loading stops here; the start says so (StoppedAtLine) on standard
        // error, which keeps standard output for the station's own lines.
        return false;
    }
    const size_t p = line.find_first_of(";#[=");
    if (p == std::string_view::npos) {
        SetString(current, line, "", true);
        return true;
    }
    switch (line[p]) {
        case '[': {
            const size_t close = line.rfind(']');
            if (close == std::string_view::npos || close <= p) {
                return true;  // not a header; ignored
            }
            current = std::string(line.substr(p + 1, close - p - 1));
            AddSection(current);
            m_bHeaderSeen = true;
            return true;
        }
        case '=':
            SetString(current, line.substr(0, p), line.substr(p + 1), true);
            return true;
        default: {  // ';' or '#'
            const std::string_view comment = line.substr(p + 1);
            if (m_sections.empty()) {
                AddFileComment(comment);
            } else {
                AddSectionComment(std::string_view(current), comment);
            }
            return true;
        }
    }
}

std::string CIniFile::ToText() const {
    std::string out;
    for (const auto& c : m_fileComments) {
        out += ';';
        out += c;
        out += "\r\n";
    }
    if (!m_fileComments.empty()) {
        out += "\r\n";
    }
    for (size_t s = 0; s < m_sections.size(); ++s) {
        out += '[';
        out += m_sectionNames[s];
        out += "]\r\n";
        const Section& sec = m_sections[s];
        for (const auto& c : sec.comments) {
            out += ';';
            out += c;
            out += "\r\n";
        }
        for (size_t k = 0; k < sec.keys.size(); ++k) {
            out += sec.keys[k];
            // A key with an empty value is written as its bare name, except
            // the key without a name, whose bare form would be an empty line.
            if (!sec.values[k].empty() || sec.keys[k].empty()) {
                out += '=';
                out += sec.values[k];
            }
            out += "\r\n";
        }
        out += "\r\n";
    }
    return out;
}

bool CIniFile::Save() const {
    if (m_strPath.empty() || IsReadOnlyFile(m_strPath)) {
        return false;
    }
    return ReplaceFileAtomically(m_strPath, ToText(),
                                 m_savePolicy ? m_savePolicy(*this) : ReplaceOptions{});
}

int32_t CIniFile::FindSection(std::string_view section) const {
    const auto it = m_sectionIndex.find(FoldCase(section));
    return it == m_sectionIndex.end() ? -1 : it->second;
}

int32_t CIniFile::FindEntry(int32_t section, std::string_view key) const {
    if (m_sections.empty() || section < 0 || section >= SectionCount()) {
        return -1;
    }
    const Section& sec = m_sections[static_cast<size_t>(section)];
    const auto it = sec.index.find(FoldCase(key));
    return it == sec.index.end() ? -1 : it->second;
}

int32_t CIniFile::AddSection(std::string_view section) {
    const auto idx = static_cast<int32_t>(m_sections.size());
    m_sections.emplace_back();
    m_sectionNames.emplace_back(section);
    m_sectionIndex.emplace(FoldCase(section), idx);  // keeps an earlier section of the name
    return idx;
}

bool CIniFile::SetString(std::string_view section, std::string_view key, std::string_view value,
                         bool create) {
    int32_t s = FindSection(section);
    if (s == -1) {
        if (!create) {
            return false;
        }
        s = AddSection(section);
    }
    Section& sec = m_sections[static_cast<size_t>(s)];
    const int32_t k = FindEntry(s, key);
    if (k == -1) {
        if (!create) {
            return false;
        }
        sec.index.emplace(FoldCase(key), static_cast<int32_t>(sec.keys.size()));
        sec.keys.emplace_back(key);
        sec.values.emplace_back(value);
        return true;
    }
    sec.values[static_cast<size_t>(k)] = std::string(value);
    return true;
}

bool CIniFile::SetInt(std::string_view section, std::string_view key, int32_t value) {
    return SetString(section, key, std::to_string(value), true);
}

std::string CIniFile::GetString(std::string_view section, std::string_view key,
                                std::string_view def) const {
    const int32_t s = FindSection(section);
    const int32_t k = FindEntry(s, key);
    if (k == -1) {
        return std::string(def);
    }
    return m_sections[static_cast<size_t>(s)].values[static_cast<size_t>(k)];
}

int32_t CIniFile::GetInt(std::string_view section, std::string_view key, int32_t def) const {
    const std::string text = GetString(section, key, std::to_string(def));
    return static_cast<int32_t>(ParseCNumber(text));
}

void CIniFile::AddFileComment(std::string_view text) {
    m_fileComments.emplace_back(text);
}

bool CIniFile::AddSectionComment(int32_t section, std::string_view text) {
    if (section < 0 || section >= SectionCount()) {
        return false;
    }
    m_sections[static_cast<size_t>(section)].comments.emplace_back(text);
    return true;
}

bool CIniFile::AddSectionComment(std::string_view section, std::string_view text) {
    return AddSectionComment(FindSection(section), text);
}

}  // namespace qmv
