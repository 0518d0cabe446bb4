#include "config/DetailCardConfig.h"

#include <array>
#include <cstdlib>

#include "config/IniFile.h"
#include "config/SettingsStore.h"

namespace qmv {

namespace {

constexpr std::array<std::string_view, CDetailCardConfig::kDetailCount> kDetailKeys = {
    "Test Lun List", "Test WP List", "Test Card Bits List", "Test Card Mode List", "USB Port",
    "USB VID",       "USB PID",      "Read Speed",          "Write Speed",         "Hid Mode List",
};

// Decimal as atoi reads it: optional blanks and sign, digits up to the first
// other character, 0 if none. Saturates instead of overflowing.
int32_t ParseDecimalToken(std::string_view token) {
    size_t i = 0;
    while (i < token.size() && (token[i] == ' ' || token[i] == '\t')) {
        ++i;
    }
    bool negative = false;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) {
        negative = token[i] == '-';
        ++i;
    }
    int64_t value = 0;
    for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) {
        value = value * 10 + (token[i] - '0');
        if (value > INT32_MAX) {
            value = INT32_MAX;
        }
    }
    return static_cast<int32_t>(negative ? -value : value);
}

void Assign(CardTestEntry& e, CDetailCardConfig::Detail d, uint32_t v) {
    using D = CDetailCardConfig::Detail;
    switch (d) {
        case D::Lun:
            e.lun = static_cast<uint8_t>(v);
            break;
        case D::CheckWp:
            e.checkWp = static_cast<uint8_t>(v);
            break;
        case D::BusWidth:
            e.busWidth = static_cast<uint8_t>(v);
            break;
        case D::CardMode:
            e.cardMode = static_cast<uint8_t>(v);
            break;
        case D::UsbPort:
            e.usbPort = static_cast<uint8_t>(v);
            break;
        case D::UsbVid:
            e.usbVid = static_cast<uint16_t>(v);
            break;
        case D::UsbPid:
            e.usbPid = static_cast<uint16_t>(v);
            break;
        case D::ReadSpeed:
            e.readSpeedMin = v;
            break;
        case D::WriteSpeed:
            e.writeSpeedMin = v;
            break;
        case D::HidMode:
            e.hidMode = static_cast<uint8_t>(v);
            break;
    }
}

int64_t FieldText(const CardTestEntry& e, CDetailCardConfig::Detail d) {
    using D = CDetailCardConfig::Detail;
    switch (d) {
        case D::Lun:
            return e.lun;
        case D::CheckWp:
            return e.checkWp;
        case D::BusWidth:
            return e.busWidth;
        case D::CardMode:
            return e.cardMode;
        case D::UsbPort:
            return e.usbPort;
        case D::UsbVid:
            return e.usbVid;
        case D::UsbPid:
            return e.usbPid;
        // The speeds are written as signed numbers.
        case D::ReadSpeed:
            return static_cast<int32_t>(e.readSpeedMin);
        case D::WriteSpeed:
            return static_cast<int32_t>(e.writeSpeedMin);
        case D::HidMode:
            return e.hidMode;
    }
    return 0;
}

template <typename T, typename F>
std::string JoinList(const std::vector<T>& items, F field) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i != 0) {
            out += ',';
        }
        out += std::to_string(field(items[i]));
    }
    return out;
}

}  // namespace

std::vector<std::string_view> SplitListTokens(std::string_view text) {
    std::vector<std::string_view> tokens;
    if (text.empty()) {
        return tokens;
    }
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) {
            tokens.push_back(text.substr(start));
            return tokens;
        }
        tokens.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
}

std::string_view CDetailCardConfig::DetailKey(Detail d) {
    return kDetailKeys[static_cast<size_t>(d)];
}

void CDetailCardConfig::BuildCardList(std::string_view text) {
    m_cardList.clear();
    for (const std::string_view token : SplitListTokens(text)) {
        const int32_t code = token.size() > kMaxCodeToken ? kRefusedCode : ParseDecimalToken(token);
        m_cardList.push_back(MakeCardTestEntry(code));
    }
}

std::string CDetailCardConfig::CardListText() const {
    return JoinList(m_cardList, [](const CardTestEntry& e) { return e.cardType; });
}

void CDetailCardConfig::ApplyDetailList(Detail d, std::string_view text) {
    const auto tokens = SplitListTokens(text);
    for (size_t i = 0; i < tokens.size() && i < m_cardList.size(); ++i) {
        if (tokens[i].size() > kMaxDetailToken) {
            continue;
        }
        Assign(m_cardList[i], d, ParseCNumber(tokens[i]));
    }
}

std::string CDetailCardConfig::DetailListText(Detail d) const {
    return JoinList(m_cardList, [d](const CardTestEntry& e) { return FieldText(e, d); });
}

void CDetailCardConfig::LoadDetailLists(const CIniFile& ini) {
    for (int i = 0; i < kDetailCount; ++i) {
        const auto d = static_cast<Detail>(i);
        ApplyDetailList(d, ReadText(ini, kSecDeviceDetail, DetailKey(d), ""));
    }
}

void CDetailCardConfig::SaveDetailLists(CIniFile& ini) const {
    for (int i = 0; i < kDetailCount; ++i) {
        const auto d = static_cast<Detail>(i);
        ini.SetString(kSecDeviceDetail, DetailKey(d), DetailListText(d));
    }
}

}  // namespace qmv
