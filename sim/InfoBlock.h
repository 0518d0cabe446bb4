#pragma once

// The information block of a reader's FLASH and EEPROM (USB layout): the IDs
// the chip enumerates with and its identity strings, the third of which is
// the serial number the station programs. docs/serial-numbers.md has the
// layout. Nothing here reads a byte outside the data it is given, whatever
// the block's own length byte claims.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qmv::sim {

inline constexpr size_t kInfoBlockSize = 256;
// A main string holds at most this many characters.
inline constexpr size_t kMaxInfoString = 62;

struct ChipInfo {
    uint16_t vid = 0;
    uint16_t pid = 0;
    // Vendor, product and serial number; "" for one the block does not hold.
    std::array<std::string, 3> strings;
    const std::string& Serial() const { return strings[2]; }
};

// The block at the start of `data` (its first 256 bytes at most): nothing
// unless it starts with 0x55 0xAA and holds both IDs. The strings end at the
// first entry that is malformed (length below 2 or above 64, a tag other than
// 0x03) or runs past the string area; those before it are kept.
std::optional<ChipInfo> ParseInfoBlock(std::string_view data);

// Where the FLASH information block starts: the last 256-byte block (at a
// multiple of 256, wholly inside `flash`) that starts with 0x55 0xAA.
std::optional<size_t> FindFlashInfoBlock(std::string_view flash);

// The serial numbers of a FLASH and an EEPROM; "" without a block or serial.
std::string FlashSerial(std::string_view flash);
std::string EepromSerial(std::string_view eeprom);

// The IDs a USB reader takes from its EEPROM when its FLASH code starts:
// true, with them, when the EEPROM starts with an information block whose
// vendor and product ID are neither 0x0000 nor 0xFFFF.
bool EepromIds(std::string_view eeprom, uint16_t& vid, uint16_t& pid);

// Writes `info` as a block of `size` bytes (16 to 256): signature, IDs, the
// length byte and a zero-padded string area over the rest of the block (as
// much of it as the length byte can describe); bytes 6 and 7 are 0xFF.
// Nothing when a string is longer than 62 bytes or the strings do not fit.
std::optional<std::string> BuildInfoBlock(const ChipInfo& info, size_t size);

}  // namespace qmv::sim
