#include "config/InfoStrings.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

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

std::string FormatFields(const std::tm& tm) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// The fields of a stamp as a calendar date and time, counted as if the
// clock had no daylight saving: a stamp is what the clock showed, and the
// same wall time comes twice at the autumn change.
bool StampFields(std::string_view t, std::tm& tm) {
    if (t.size() != kStampChars ||
        std::any_of(t.begin(), t.end(), [](char c) { return c < '0' || c > '9'; })) {
        return false;
    }
    const auto field = [t](size_t at, size_t n) {
        int v = 0;
        for (size_t i = at; i < at + n; ++i) {
            v = v * 10 + (t[i] - '0');
        }
        return v;
    };
    tm = {};
    tm.tm_year = field(0, 4) - 1900;
    tm.tm_mon = field(4, 2) - 1;
    tm.tm_mday = field(6, 2);
    tm.tm_hour = field(8, 2);
    tm.tm_min = field(10, 2);
    tm.tm_sec = field(12, 2);
    std::tm check = tm;
    if (timegm(&check) == static_cast<std::time_t>(-1) || check.tm_year != tm.tm_year ||
        check.tm_mon != tm.tm_mon || check.tm_mday != tm.tm_mday || check.tm_hour != tm.tm_hour ||
        check.tm_min != tm.tm_min || check.tm_sec != tm.tm_sec) {
        return false;  // not a real date and time (31 February, 25:00 ...)
    }
    return true;
}

}  // namespace

std::string CStringInfo::SerialStamp(std::string_view s) {
    if (s.size() < kStampChars) {
        return {};
    }
    const std::string_view t = s.substr(s.size() - kStampChars);
    std::tm tm{};
    return StampFields(t, tm) ? std::string(t) : std::string();
}

std::string CStringInfo::NextStamp(std::string_view stamp) {
    std::tm tm{};
    if (!StampFields(stamp, tm)) {
        return {};
    }
    std::time_t t = timegm(&tm) + 1;
    std::tm next{};
    gmtime_r(&t, &next);
    if (next.tm_year + 1900 > 9999) {
        return {};  // a stamp has four digits for the year
    }
    return FormatFields(next);
}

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

bool CStringInfo::AdvanceSerialDateTime(std::string& s, std::time_t now, std::string_view floor) {
    // Stamps are compared as the clock shows them: fourteen digits, most
    // significant first, so the text order is the order in time.
    std::string last = SerialStamp(s);
    if (std::string given = SerialStamp(floor); given.size() == floor.size() && given > last) {
        last = std::move(given);
    }
    std::string t = LocalStamp(now);
    if (!last.empty() && t <= last) {
        t = NextStamp(last);
        if (t.empty()) {
            return false;
        }
    }
    const size_t chars = Utf8Length(s);
    s = chars <= kStampChars ? t : s.substr(0, Utf8Offset(s, chars - kStampChars)) + t;
    return true;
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

bool CStringInfo::SerialCountWraps(std::string_view s, int32_t mode) {
    if (mode != 1 && mode != 2) {
        return false;
    }
    const auto isDigit = [mode](char c) {
        return (c >= '0' && c <= '9') ||
               (mode == 2 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    };
    const auto isTop = [mode](char c) { return mode == 1 ? c == '9' : c == 'f' || c == 'F'; };
    size_t digits = 0;
    for (size_t i = s.size(); i-- > 0 && isDigit(s[i]); ++digits) {
        if (!isTop(s[i])) {
            return false;
        }
    }
    return digits > 0;
}

std::string CStringInfo::DateTimeModeTemplate(std::time_t now) {
    return "XXXX" + LocalStamp(now);
}

std::string CStringInfo::LocalStamp(std::time_t now) {
    std::tm tm{};
    localtime_r(&now, &tm);
    return FormatFields(tm);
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
