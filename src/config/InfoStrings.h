#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qmv {

// An information block of a FLASH or EEPROM image: identifiers and the
// identity strings (three main strings, the third being the serial number,
// and up to eight extra strings in slots). The block is given as the bytes
// from its start to the end of the image, at most 256; nothing outside them
// is ever read or written, whatever the block's length byte claims.
//
// Layout: 0x55 0xAA (FLASH only), identifiers at 2..5, the length L at 8 and
// the string area of L - 37 bytes at 9. Each string entry is a length byte,
// the byte 0x03 and the characters without terminator.
using InfoBlock = std::span<uint8_t>;
using ConstInfoBlock = std::span<const uint8_t>;

constexpr size_t kInfoBlockSize = 256;
constexpr size_t kMainStrings = 3;
constexpr size_t kExtraStrings = 8;
// A main string is read back cut to this many bytes.
constexpr size_t kMaxMainString = 62;
// An extra string's length field has five bits.
constexpr size_t kMaxExtraString = 29;
// A date and time stamp of mode 3: "YYYYMMDDhhmmss".
constexpr size_t kStampChars = 14;

// The identity strings of an image and the serial-number arithmetic.
class CStringInfo {
public:
    // Fills the strings from a block (all cleared first).
    void ParseInfoStrings(ConstInfoBlock block);
    // Writes the strings into the block's string area. False, with the block
    // untouched, if they do not fit or a string cannot be represented (a
    // main string over 62 bytes, an extra string over 29).
    bool BuildInfoStrings(InfoBlock block) const;
    // Bytes the non-empty strings need: the sum of (length + 2).
    size_t InfoStringsSize() const;
    // The string area's length as the block gives it, cut to the bytes the
    // block really has.
    static size_t StringAreaSize(ConstInfoBlock block);

    // Serial-number modes 1, 2 and 3, in place.
    static void AdvanceSerialDec(std::string& s);
    static void AdvanceSerialHex(std::string& s);
    // The last 14 characters become the local date and time "YYYYMMDDhhmmss"
    // of `now`. A number is never issued at or below the last one: when the
    // clock shows a time at or before the stamp the serial already ends with,
    // or before `floor` (the last stamp issued, kept by the caller across a
    // change of the serial number and a restart), the stamp is one second
    // after the later of the two instead. So readers dispatched within one
    // second, the repeated hour of the autumn clock change and a clock set
    // back by hand all get numbers of their own, running ahead of the clock
    // until it catches up. False (s unchanged) only when no later stamp has
    // four digits for its year.
    static bool AdvanceSerialDateTime(std::string& s, std::time_t now, std::string_view floor = {});
    static bool AdvanceSerialDateTime(std::string& s) {
        return AdvanceSerialDateTime(s, std::time(nullptr));
    }
    // The stamp a serial number ends with: its last 14 characters when they
    // are a real date and time, else empty.
    static std::string SerialStamp(std::string_view s);
    // The stamp one second after a valid one, in calendar arithmetic (the
    // clock's daylight saving does not count); empty for an invalid stamp or
    // past the year 9999.
    static std::string NextStamp(std::string_view stamp);
    // Advances by mode 0 Fixed (no change), 1, 2 or 3; other modes change nothing.
    static void AdvanceSerial(std::string& s, int32_t mode, std::time_t now);
    // Whether the next count of mode 1 or 2 runs out of digits: every
    // trailing digit is the highest (9, or F for mode 2), so the count would
    // start again at zero ("SN99" -> "SN00").
    static bool SerialCountWraps(std::string_view s, int32_t mode);
    // What choosing mode 3 in the dialog shows: "XXXX" and the time.
    static std::string DateTimeModeTemplate(std::time_t now);
    // The local date and time of `now` as a stamp.
    static std::string LocalStamp(std::time_t now);

    std::array<std::string, kMainStrings> m_strMain;
    std::array<std::string, kExtraStrings> m_strExtra;
};

// The data images have no state of their own.
class CDataInfo {};

// Identifiers of an information block and the serial number among its strings.
class CEepromConfigInfo : public CStringInfo, public CDataInfo {
public:
    std::string GetSerialNumber() const { return m_strMain[2]; }
    // USB (`Phy Type` 0): bytes 2-3 and 4-5, high byte first. PCIe (1):
    // vendor ID 8 (high) and 4 (low), product ID 16 (high) and 12 (low).
    // Any other bus, or a block too short: 0xFFFF.
    static uint16_t InfoBlockVid(ConstInfoBlock block, int32_t phyType);
    static uint16_t InfoBlockPid(ConstInfoBlock block, int32_t phyType);
};

// The serial-number field of a sector image (bytes 96 to 143, rule 0):
// total length N + 2, 0x03, then the serial number as UTF-16LE.
class CSectorConfigInfo : public CDataInfo {
public:
    static constexpr size_t kSerialOffset = 96;
    static constexpr size_t kSerialField = 48;
    static constexpr size_t kMaxSerialBytes = 46;

    // Empty for a rule other than 0 or an image too short to hold the field.
    static std::string ReadSectorSerial(const std::vector<uint8_t>& image, int32_t rule);
    // False (image untouched) if the image cannot hold the field.
    static bool WriteSectorSerial(std::vector<uint8_t>& image, const std::string& serial);
};

}  // namespace qmv
