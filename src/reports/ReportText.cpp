#include "reports/ReportText.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace qmv::reports {

namespace {

// Length of the well-formed UTF-8 sequence at `i`, 0 if there is none.
size_t SequenceLength(std::string_view s, size_t i, uint32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    size_t len = 0;
    uint32_t min = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1Fu;
        min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0Fu;
        min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07u;
        min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > s.size()) {
        return 0;
    }
    for (size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0u) != 0x80u) {
            return 0;
        }
        cp = (cp << 6) | (b & 0x3Fu);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return len;
}

bool IsWide(uint32_t cp) {
    return (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
           (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
           (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
           (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x20000 && cp <= 0x3FFFD);
}

}  // namespace

std::string SanitizeUtf8(std::string_view text) {
    // Most texts are plain ASCII: nothing to check byte by byte.
    if (std::all_of(text.begin(), text.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return std::string(text);
    }
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        const size_t len = SequenceLength(text, i, cp);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    return out;
}

size_t DisplayWidth(std::string_view utf8) {
    size_t width = 0;
    for (size_t i = 0; i < utf8.size();) {
        uint32_t cp = 0;
        const size_t len = SequenceLength(utf8, i, cp);
        if (len == 0) {
            ++width;
            ++i;
            continue;
        }
        width += IsWide(cp) ? 2 : 1;
        i += len;
    }
    return width;
}

std::string Abbreviate(std::string_view utf8, size_t maxChars) {
    size_t chars = 0;
    size_t i = 0;
    while (i < utf8.size()) {
        uint32_t cp = 0;
        const size_t len = SequenceLength(utf8, i, cp);
        if (chars + 1 == maxChars && i + (len == 0 ? 1 : len) < utf8.size()) {
            return std::string(utf8.substr(0, i)) + "\xE2\x80\xA6";
        }
        i += len == 0 ? 1 : len;
        ++chars;
    }
    return std::string(utf8);
}

namespace {

// A number as the reports write one ("-3", "12.5"): left as it is.
bool IsPlainNumber(std::string_view text) {
    size_t i = text.starts_with('-') || text.starts_with('+') ? 1 : 0;
    bool digits = false;
    bool point = false;
    for (; i < text.size(); ++i) {
        if (text[i] >= '0' && text[i] <= '9') {
            digits = true;
        } else if (text[i] == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    return digits;
}

}  // namespace

std::string CsvField(std::string_view text) {
    // A text that a spreadsheet would take for a formula (a barcode, an
    // operator id, a result text sent by another station) is shown as text:
    // a leading apostrophe, as spreadsheet programs themselves write it.
    std::string neutral;
    if (!text.empty() &&
        std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos &&
        !IsPlainNumber(text)) {
        neutral = "'" + std::string(text);
        text = neutral;
    }
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
        return std::string(text);
    }
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"') {
            out += '"';
        }
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace qmv::reports
