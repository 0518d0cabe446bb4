#include "io/ComMode.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

#include "config/QmvRs232Dlg.h"

namespace qmv {

namespace {

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::vector<std::string_view> Split(std::string_view text) {
    std::vector<std::string_view> parts;
    for (;;) {
        const size_t comma = text.find(',');
        parts.push_back(text.substr(0, comma));
        if (comma == std::string_view::npos) {
            return parts;
        }
        text.remove_prefix(comma + 1);
    }
}

std::optional<uint32_t> Number(std::string_view text) {
    uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

struct SpeedEntry {
    uint32_t baudrate;
    speed_t speed;
};

constexpr SpeedEntry kSpeeds[] = {
    {50, B50},         {75, B75},         {110, B110},         {134, B134},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},         {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},       {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400},   {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000},
};

}  // namespace

std::string BuildComMode(const CQmvRs232Dlg& rs232) {
    std::string mode = rs232.m_strBaudrate + ",";
    if (!rs232.m_strParity.empty()) {
        mode += rs232.m_strParity.front();
    }
    mode += "," + rs232.m_strDataSize + "," + rs232.m_strStopBit;
    if (rs232.m_nFlowCtrl == 1) {
        mode += ",x";
    } else if (rs232.m_nFlowCtrl == 2) {
        mode += ",p";
    }
    return Lower(std::move(mode));
}

std::optional<ComMode> ParseComMode(std::string_view textIn) {
    const std::string text = Lower(std::string(textIn));
    const std::vector<std::string_view> parts = Split(text);
    if (parts.size() != 4 && parts.size() != 5) {
        return std::nullopt;
    }
    ComMode mode;
    const auto baud = Number(parts[0]);
    if (!baud || *baud == 0) {
        return std::nullopt;
    }
    mode.nBaudrate = *baud;

    if (parts[1].size() != 1 || std::string_view("neoms").find(parts[1][0]) == std::string::npos) {
        return std::nullopt;
    }
    mode.cParity = parts[1][0];

    const auto bits = Number(parts[2]);
    if (!bits || *bits < 5 || *bits > 8) {
        return std::nullopt;
    }
    mode.nDataBits = static_cast<int32_t>(*bits);

    if (parts[3] == "1") {
        mode.nStopBits = 1;
    } else if (parts[3] == "2" || parts[3] == "1.5") {
        mode.nStopBits = 2;
    } else {
        return std::nullopt;
    }

    if (parts.size() == 5) {
        if (parts[4] != "x" && parts[4] != "p") {
            return std::nullopt;
        }
        mode.cFlow = parts[4][0];
    }
    return mode;
}

void ApplyComMode(const ComMode& mode, termios& tio) {
    ::cfmakeraw(&tio);
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    // The line equipment only listens: no modem lines, and the receiver on so
    // that XON/XOFF from it arrive.
    tio.c_cflag |= CLOCAL | CREAD;
    switch (mode.nDataBits) {
        case 5:
            tio.c_cflag |= CS5;
            break;
        case 6:
            tio.c_cflag |= CS6;
            break;
        case 7:
            tio.c_cflag |= CS7;
            break;
        default:
            tio.c_cflag |= CS8;
            break;
    }
    switch (mode.cParity) {
        case 'e':
            tio.c_cflag |= PARENB;
            break;
        case 'o':
            tio.c_cflag |= PARENB | PARODD;
            break;
        case 'm':
            tio.c_cflag |= PARENB | PARODD | CMSPAR;
            break;
        case 's':
            tio.c_cflag |= PARENB | CMSPAR;
            break;
        default:
            break;
    }
    if (mode.nStopBits == 2) {
        tio.c_cflag |= CSTOPB;
    }
    if (mode.cFlow == 'x') {
        tio.c_iflag |= IXON | IXOFF;
    } else if (mode.cFlow == 'p') {
        tio.c_cflag |= CRTSCTS;
    }
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
}

speed_t StandardSpeed(uint32_t baudrate) {
    for (const SpeedEntry& e : kSpeeds) {
        if (e.baudrate == baudrate) {
            return e.speed;
        }
    }
    return B0;
}

}  // namespace qmv
