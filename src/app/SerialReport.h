#pragma once

#include <string>

namespace qmv {

// The serial-number state of a station directory as operators and scripts
// read it: one line per kind, "<kind>\t<serial>\t<mode>\t<mode name>",
// for FLASH, EEPROM and Sector. Reads config.ini and the serial journal of
// an unfinished run; changes nothing, so it may run beside the station.
// A config.ini that cannot be read whole gives no lines (the numbers after
// the point where reading stopped are unknown) and `problem` says why.
std::string SerialReport(const std::string& stationDir, std::string* problem = nullptr);

// Name of a serial-number mode as the configuration page offers it.
const char* SerialModeName(int32_t mode);

}  // namespace qmv
