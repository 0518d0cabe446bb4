#include "log/StringTable.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <unordered_map>

// Generated from res/strings/*.tsv at build time.
extern const unsigned char qmv_strings_en[];
extern const std::size_t qmv_strings_en_size;
extern const unsigned char qmv_strings_zh_cn[];
extern const std::size_t qmv_strings_zh_cn_size;

namespace qmv {

namespace {

using Entries = std::vector<std::pair<uint32_t, std::string>>;

std::atomic<int> g_language{static_cast<int>(Language::English)};

std::string LineError(size_t line, std::string_view reason) {
    std::string s = "line " + std::to_string(line) + ": ";
    s.append(reason);
    return s;
}

// Length of the UTF-8 sequence at `s[i]`, or 0 when it is not well formed
// (overlong forms, surrogates and code points above U+10FFFF included).
size_t Utf8SequenceLength(std::string_view s, size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        return 1;
    }
    size_t n = 0;
    uint32_t cp = 0;
    uint32_t smallest = 0;  // below it the sequence is an overlong form
    if ((b0 & 0xE0) == 0xC0) {
        n = 2;
        cp = b0 & 0x1Fu;
        smallest = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3;
        cp = b0 & 0x0Fu;
        smallest = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4;
        cp = b0 & 0x07u;
        smallest = 0x10000;
    } else {
        return 0;
    }
    if (i + n > s.size()) {
        return 0;
    }
    for (size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (b & 0x3Fu);
    }
    if (cp < smallest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return n;
}

// Decodes the text column; returns an empty reason on success.
std::string DecodeText(std::string_view raw, std::string& out) {
    out.clear();
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size();) {
        const char c = raw[i];
        const auto u = static_cast<unsigned char>(c);
        if (c == '\\') {
            if (i + 1 == raw.size()) {
                return "backslash at the end of the text";
            }
            const char e = raw[i + 1];
            if (e == 'n') {
                out.push_back('\n');
            } else if (e == 't') {
                out.push_back('\t');
            } else if (e == '\\') {
                out.push_back('\\');
            } else {
                return std::string("unknown escape \\") + e;
            }
            i += 2;
            continue;
        }
        if (u < 0x20 || u == 0x7F) {
            // A raw tab would be an extra column; line feeds and tabs in a
            // text are written as escapes.
            return "control character " + std::to_string(u) + " in the text";
        }
        const size_t n = Utf8SequenceLength(raw, i);
        if (n == 0) {
            return "invalid UTF-8 at byte " + std::to_string(i + 1) + " of the text";
        }
        out.append(raw.substr(i, n));
        i += n;
    }
    if (out.empty()) {
        return "empty text";
    }
    return {};
}

// Reads the id column up to the tab; returns an empty reason on success.
std::string DecodeId(std::string_view line, uint32_t& id, size_t& tab) {
    size_t i = 0;
    uint64_t value = 0;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
        value = value * 10 + static_cast<uint64_t>(line[i] - '0');
        if (value > UINT32_MAX) {
            return "id out of range";
        }
        ++i;
    }
    if (i == 0) {
        return "no decimal id at the start of the line";
    }
    if (i > 1 && line[0] == '0') {
        return "id with a leading zero";
    }
    if (i == line.size() || line[i] != '\t') {
        return "no tab after the id";
    }
    id = static_cast<uint32_t>(value);
    tab = i;
    return {};
}

struct Tables {
    Entries en;
    Entries zh;
};

const Tables& GetTables() {
    // Faults in the tables are caught by the unit tests; at run time a bad
    // line only loses its own entry.
    static const Tables tables{ParseStringTable(EmbeddedStringTable(Language::English)).entries,
                               ParseStringTable(EmbeddedStringTable(Language::Chinese)).entries};
    return tables;
}

}  // namespace

StringTableParse ParseStringTable(std::string_view bytes) {
    StringTableParse result;
    std::unordered_map<uint32_t, size_t> firstLine;  // id -> line it was taken from
    bool haveLast = false;
    uint32_t lastId = 0;
    std::string text;

    size_t lineNo = 0;
    size_t pos = 0;
    while (pos < bytes.size()) {
        ++lineNo;
        size_t end = bytes.find('\n', pos);
        if (end == std::string_view::npos) {
            end = bytes.size();
        }
        std::string_view line = bytes.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);  // tolerate a CR LF checkout
        }
        if (line.empty() || line.front() == '#') {
            continue;
        }

        uint32_t id = 0;
        size_t tab = 0;
        std::string reason = DecodeId(line, id, tab);
        if (reason.empty()) {
            reason = DecodeText(line.substr(tab + 1), text);
        }
        if (!reason.empty()) {
            result.errors.push_back(LineError(lineNo, reason));
            continue;
        }

        if (auto it = firstLine.find(id); it != firstLine.end()) {
            result.errors.push_back(LineError(lineNo, "duplicate id " + std::to_string(id) +
                                                          " (first on line " +
                                                          std::to_string(it->second) + ")"));
            continue;
        }
        if (haveLast && id < lastId) {
            result.errors.push_back(LineError(lineNo, "id " + std::to_string(id) +
                                                          " not in ascending order (after " +
                                                          std::to_string(lastId) + ")"));
        }
        haveLast = true;
        lastId = id;
        firstLine.emplace(id, lineNo);
        result.entries.emplace_back(id, text);
    }

    std::stable_sort(result.entries.begin(), result.entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return result;
}

std::string_view EmbeddedStringTable(Language lang) {
    if (lang == Language::Chinese) {
        return {reinterpret_cast<const char*>(qmv_strings_zh_cn), qmv_strings_zh_cn_size};
    }
    return {reinterpret_cast<const char*>(qmv_strings_en), qmv_strings_en_size};
}

std::string_view LoadText(Language lang, uint32_t id) {
    const Tables& tables = GetTables();
    const Entries& entries = lang == Language::Chinese ? tables.zh : tables.en;
    const auto it = std::lower_bound(entries.begin(), entries.end(), id,
                                     [](const auto& e, uint32_t key) { return e.first < key; });
    if (it == entries.end() || it->first != id) {
        return {};
    }
    return it->second;
}

std::string_view LoadText(uint32_t id) {
    return LoadText(CurrentLanguage(), id);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
std::string FormatText(uint32_t id, ...) {
    const std::string format(LoadText(id));
    va_list args;
    va_start(args, id);
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format.c_str(), copy);
    va_end(copy);
    std::string out;
    if (n > 0) {
        out.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), format.c_str(), args);
        out.resize(static_cast<size_t>(n));
    }
    va_end(args);
    return out;
}
#pragma GCC diagnostic pop

void SetCurrentLanguage(Language lang) {
    g_language.store(static_cast<int>(lang), std::memory_order_relaxed);
}

Language CurrentLanguage() {
    return static_cast<Language>(g_language.load(std::memory_order_relaxed));
}

}  // namespace qmv
