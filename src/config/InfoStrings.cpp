#include "config/InfoStrings.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/TextCodec.h"

namespace qmv {

namespace {

constexpr size_t kLengthByte = 8;
constexpr size_t kAreaStart = 9;
constexpr size_t kAreaBias = 37;
constexpr uint8_t kStringTag = 0x03;

// The characters of one entry: up to the first zero byte.
std::string EntryText(ConstInfoBlock area, size_t at, size_t count) {
    const auto* p = area.data() + at;
    const auto* zero = static_cast<const uint8_t*>(std::memchr(p, 0, count));
    const size_t n = zero != nullptr ? static_cast<size_t>(zero - p) : count;
    return std::string(reinterpret_cast<const char*>(p), n);
}

std::string FormatStamp(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// The time a serial ends with, if its last 14 characters are a valid local
// date and time.
bool ParseStamp(const std::string& s, std::time_t& out) {
    if (s.size() < 14) {
        return false;
    }
    const std::string t = s.substr(s.size() - 14);
    for (const char c : t) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    std::tm tm{};
    tm.tm_year = std::stoi(t.substr(0, 4)) - 1900;
    tm.tm_mon = std::stoi(t.substr(4, 2)) - 1;
    tm.tm_mday = std::stoi(t.substr(6, 2));
    tm.tm_hour = std::stoi(t.substr(8, 2));
    tm.tm_min = std::stoi(t.substr(10, 2));
    tm.tm_sec = std::stoi(t.substr(12, 2));
    tm.tm_isdst = -1;
    const std::tm asGiven = tm;
    const std::time_t when = std::mktime(&tm);
    if (when == static_cast<std::time_t>(-1) || tm.tm_mday != asGiven.tm_mday ||
        tm.tm_mon != asGiven.tm_mon || tm.tm_year != asGiven.tm_year ||
        tm.tm_min != asGiven.tm_min || tm.tm_sec != asGiven.tm_sec) {
        return false;  // not a real date and time (31 February, 25:00 ...)
    }
    out = when;
    return true;
}

}  // namespace

size_t CStringInfo::StringAreaSize(ConstInfoBlock block) {
    if (block.size() <= kLengthByte) {
        return 0;
    }
    const size_t l = block[kLengthByte];
    if (l < kAreaBias) {
        return 0;
    }
    const size_t have = std::min(block.size(), kInfoBlockSize);
    return have <= kAreaStart ? 0 : std::min(l - kAreaBias, have - kAreaStart);
}

void CStringInfo::ParseInfoStrings(ConstInfoBlock block) {
    for (auto& s : m_strMain) {
        s.clear();
    }
    for (auto& s : m_strExtra) {
        s.clear();
    }
    const size_t a = StringAreaSize(block);
    if (a == 0) {
        return;
    }
    const ConstInfoBlock area = block.subspan(kAreaStart, a);
    size_t b = 0;
    for (size_t i = 0; i < kMainStrings; ++i) {
        if (b >= a) {
            return;
        }
        size_t c = area[b];
        if (c >= a || c < 2) {
            return;
        }
        c = std::min<size_t>(c, kMaxMainString + 2);
        if (b + c > a) {
            return;  // the entry would run past the area
        }
        m_strMain[i] = EntryText(area, b + 2, c - 2);
        b += c;
    }
    for (size_t i = 0; i < kExtraStrings; ++i) {
        if (b >= a) {
            return;
        }
        const size_t slot = area[b] >> 5;
        const size_t c = area[b] & 0x1Fu;
        if (c >= a || c < 2 || b + c > a) {
            return;
        }
        m_strExtra[slot] = EntryText(area, b + 2, c - 2);
        b += c;
    }
}

size_t CStringInfo::InfoStringsSize() const {
    size_t n = 0;
    for (const auto& s : m_strMain) {
        n += s.empty() ? 0 : s.size() + 2;
    }
    for (const auto& s : m_strExtra) {
        n += s.empty() ? 0 : s.size() + 2;
    }
    return n;
}

bool CStringInfo::BuildInfoStrings(InfoBlock block) const {
    const size_t a = StringAreaSize(block);
    if (a < InfoStringsSize()) {
        return false;
    }
    for (const auto& s : m_strMain) {
        if (s.size() > kMaxMainString) {
            return false;
        }
    }
    for (const auto& s : m_strExtra) {
        if (s.size() > kMaxExtraString) {
            return false;
        }
    }
    std::vector<uint8_t> area(a, 0);
    size_t b = 0;
    auto put = [&](uint8_t lengthByte, const std::string& s) {
        area[b++] = lengthByte;
        area[b++] = kStringTag;
        std::memcpy(area.data() + b, s.data(), s.size());
        b += s.size();
    };
    bool allMain = true;
    for (const auto& s : m_strMain) {
        if (s.empty()) {
            allMain = false;  // the first empty main string ends the entries
            break;
        }
        put(static_cast<uint8_t>(s.size() + 2), s);
    }
    if (allMain) {
        for (size_t slot = 0; slot < kExtraStrings; ++slot) {
            const std::string& s = m_strExtra[slot];
            if (!s.empty()) {
                put(static_cast<uint8_t>(((s.size() + 2) & 0x1Fu) | (slot << 5)), s);
            }
        }
    }
    if (a > 0) {
        std::memcpy(block.data() + kAreaStart, area.data(), a);
    }
    return true;
}

void CStringInfo::AdvanceSerialDec(std::string& s) {
    for (size_t i = s.size(); i-- > 0;) {
        char& c = s[i];
        if (c < '0' || c > '9') {
            return;
        }
        if (c != '9') {
            ++c;
            return;
        }
        c = '0';
    }
}

void CStringInfo::AdvanceSerialHex(std::string& s) {
    for (size_t i = s.size(); i-- > 0;) {
        char& c = s[i];
        if (c >= '0' && c <= '8') {
            ++c;
            return;
        }
        if (c == '9') {
            c = 'A';
            return;
        }
        if ((c >= 'a' && c <= 'e') || (c >= 'A' && c <= 'E')) {
            c = static_cast<char>((c & ~0x20) + 1);  // written digits are upper case
            return;
        }
        if (c != 'f' && c != 'F') {
            return;
        }
        c = '0';
    }
}

void CStringInfo::AdvanceSerialDateTime(std::string& s, std::time_t now) {
    std::time_t when = now;
    std::time_t last = 0;
    if (ParseStamp(s, last) && when <= last) {
        when = last + 1;
    }
    const std::string t = FormatStamp(when);
    const size_t chars = Utf8Length(s);
    s = chars <= 14 ? t : s.substr(0, Utf8Offset(s, chars - 14)) + t;
}

void CStringInfo::AdvanceSerial(std::string& s, int32_t mode, std::time_t now) {
    switch (mode) {
        case 1:
            AdvanceSerialDec(s);
            break;
        case 2:
            AdvanceSerialHex(s);
            break;
        case 3:
            AdvanceSerialDateTime(s, now);
            break;
        default:
            break;  // 0 Fixed, and modes nobody knows, leave it
    }
}

std::string CStringInfo::DateTimeModeTemplate(std::time_t now) {
    return "XXXX" + FormatStamp(now);
}

uint16_t CEepromConfigInfo::InfoBlockVid(ConstInfoBlock block, int32_t phyType) {
    if (phyType == 0 && block.size() > 3) {
        return static_cast<uint16_t>((block[2] << 8) | block[3]);
    }
    if (phyType == 1 && block.size() > 8) {
        return static_cast<uint16_t>((block[8] << 8) | block[4]);
    }
    return 0xFFFF;
}

uint16_t CEepromConfigInfo::InfoBlockPid(ConstInfoBlock block, int32_t phyType) {
    if (phyType == 0 && block.size() > 5) {
        return static_cast<uint16_t>((block[4] << 8) | block[5]);
    }
    if (phyType == 1 && block.size() > 16) {
        return static_cast<uint16_t>((block[16] << 8) | block[12]);
    }
    return 0xFFFF;
}

std::string CSectorConfigInfo::ReadSectorSerial(const std::vector<uint8_t>& image, int32_t rule) {
    if (rule != 0 || image.size() < kSerialOffset + kSerialField) {
        return {};
    }
    const size_t total = std::min<size_t>(image[kSerialOffset], kMaxSerialBytes);
    std::u16string text;
    for (size_t i = 2; i + 1 < total; i += 2) {
        const auto unit =
            static_cast<char16_t>(image[kSerialOffset + i] | (image[kSerialOffset + i + 1] << 8));
        if (unit == 0) {
            break;
        }
        text.push_back(unit);
    }
    return Utf16ToUtf8(text);
}

bool CSectorConfigInfo::WriteSectorSerial(std::vector<uint8_t>& image, const std::string& serial) {
    if (image.size() < kSerialOffset + kSerialField) {
        return false;
    }
    const std::u16string text = Utf8ToUtf16(serial);
    const size_t n = std::min(2 * text.size(), kMaxSerialBytes);
    uint8_t* field = image.data() + kSerialOffset;
    std::memset(field, 0, kSerialField);
    field[0] = static_cast<uint8_t>(n + 2);
    field[1] = kStringTag;
    for (size_t i = 0; i < n; ++i) {
        const char16_t unit = text[i / 2];
        field[2 + i] = static_cast<uint8_t>(i % 2 == 0 ? unit & 0xFF : unit >> 8);
    }
    return true;
}

}  // namespace qmv
