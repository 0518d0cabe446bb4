#pragma once

#include <string>
#include <vector>

namespace qmv {

// A serial port that the RS-232 dialog offers.
struct SerialPortInfo {
    std::string name;    // "ttyS0", "ttyUSB0", "ttyACM0"
    std::string device;  // "/dev/ttyS0"
};

// The serial ports the kernel lists under <sysfsRoot>/class/tty that have a
// device behind them: on-board UARTs (ttyS), USB serial adapters (ttyUSB) and
// USB modems (ttyACM). A ttyS whose UART type reads 0 is a place for a UART
// with none fitted and is left out. Ordered by kind in that order, then by
// number; empty when the directory cannot be read.
std::vector<SerialPortInfo> ListSerialPorts(const std::string& sysfsRoot);
// The same under the station's sysfs root.
std::vector<SerialPortInfo> ListSerialPorts();

}  // namespace qmv
