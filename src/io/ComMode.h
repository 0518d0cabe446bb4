#pragma once

#include <termios.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qmv {

class CQmvRs232Dlg;

// The serial mode text of the RS-232 settings, "%s,%c,%s,%s" with
// `Baudrate`, the first character of `Parity`, `DataSize` and `StopBit`, then
// ",x" for XON/XOFF (`FlowCtrl` 1) or ",p" for hardware flow control
// (`FlowCtrl` 2), all in lower case: "9600,n,8,1" with the defaults. An empty
// `Parity` leaves its place empty, which no port accepts.
std::string BuildComMode(const CQmvRs232Dlg& rs232);

// A mode text taken apart.
struct ComMode {
    uint32_t nBaudrate = 9600;
    char cParity = 'n';     // n none, e even, o odd, m mark, s space
    int32_t nDataBits = 8;  // 5 to 8
    // 1 or 2; "1.5" asks for the long stop bit, which a UART gives as 1.5
    // stop bits with 5 data bits and as 2 otherwise.
    int32_t nStopBits = 1;
    char cFlow = 0;  // 0 none, 'x' XON/XOFF, 'p' RTS/CTS

    bool operator==(const ComMode&) const = default;
};

// "baud,parity,data,stop[,x|,p]" in either case; nullopt for anything else.
std::optional<ComMode> ParseComMode(std::string_view text);

// Puts the port into raw mode with the mode's framing and flow control; the
// port ignores the modem lines and a read returns at once with what has
// arrived. The speed is not touched (StandardSpeed and the port set it).
void ApplyComMode(const ComMode& mode, termios& tio);

// The terminal speed constant of a baud rate; B0 when the rate has none and
// must be set as a number.
speed_t StandardSpeed(uint32_t baudrate);

}  // namespace qmv
