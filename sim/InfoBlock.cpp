/*
 * Reads and writes a small block holding two USB IDs and three strings, as kept in a chip's FLASH
 * or EEPROM. For FLASH the last signed block is searched first and the data from there on goes to
 * the parser; for EEPROM parsing starts at byte 0. The parser limits each length found in the
 * block to the bytes really present, so cut-off data gives fewer strings rather than a read past
 * the end. The builder refuses strings the parser could not read back.
 */
#include "sim/InfoBlock.h"

#include <algorithm>

namespace qmv::sim {

namespace {

constexpr size_t kLengthByte = 8;
constexpr size_t kAreaStart = 9;
constexpr size_t kAreaBias = 37;  // L counts 37 bytes besides the string area
constexpr uint8_t kStringTag = 0x03;
constexpr size_t kMinBlock = 16;

uint8_t Byte(std::string_view d, size_t i) {
    return static_cast<uint8_t>(d[i]);
}

bool HasSignature(std::string_view d) {
    return d.size() >= 2 && Byte(d, 0) == 0x55 && Byte(d, 1) == 0xAA;
}

}  // namespace

std::optional<ChipInfo> ParseInfoBlock(std::string_view data) {
    const std::string_view block = data.substr(0, std::min(data.size(), kInfoBlockSize));
    if (!HasSignature(block) || block.size() < 6) {
        return std::nullopt;
    }
    ChipInfo info;
    info.vid = static_cast<uint16_t>(Byte(block, 2) << 8 | Byte(block, 3));
    info.pid = static_cast<uint16_t>(Byte(block, 4) << 8 | Byte(block, 5));
    if (block.size() <= kAreaStart || Byte(block, kLengthByte) < kAreaBias) {
        return info;
    }
    // A length byte of 57 claims 20 bytes of strings; if the block is only 15 bytes long, 15 - 9 =
    // 6 of them are used.
    const size_t areaSize =
        std::min<size_t>(Byte(block, kLengthByte) - kAreaBias, block.size() - kAreaStart);
    const std::string_view area = block.substr(kAreaStart, areaSize);
    size_t at = 0;
    for (std::string& s : info.strings) {
        // An entry is taken only when it fits, so at never passes area.size() and the unsigned
        // subtraction cannot wrap.
        if (area.size() - at < 2) {
            break;
        }
        const size_t length = Byte(area, at);  // the whole entry: 2 + characters
        if (length < 2 || length > kMaxInfoString + 2 || length > area.size() - at ||
            Byte(area, at + 1) != kStringTag) {
            break;
        }
        const std::string_view chars = area.substr(at + 2, length - 2);
        s = std::string(chars.substr(0, chars.find('\0')));
        at += length;
    }
    return info;
}

std::optional<size_t> FindFlashInfoBlock(std::string_view flash) {
    // Rounding down skips a partial block at the end: for 1000 bytes the search starts at end =
    // 768 and tries offset 512 first. Data shorter than one block gives end = 0 and no pass at
    // all.
    for (size_t end = flash.size() - flash.size() % kInfoBlockSize; end >= kInfoBlockSize;
         end -= kInfoBlockSize) {
        if (HasSignature(flash.substr(end - kInfoBlockSize))) {
            return end - kInfoBlockSize;
        }
    }
    return std::nullopt;
}

std::string FlashSerial(std::string_view flash) {
    const auto at = FindFlashInfoBlock(flash);
    if (!at) {
        return "";
    }
    const auto info = ParseInfoBlock(flash.substr(*at));
    return info ? info->Serial() : "";
}

std::string EepromSerial(std::string_view eeprom) {
    const auto info = ParseInfoBlock(eeprom);
    return info ? info->Serial() : "";
}

bool EepromIds(std::string_view eeprom, uint16_t& vid, uint16_t& pid) {
    const auto info = ParseInfoBlock(eeprom);
    const auto usable = [](uint16_t id) { return id != 0x0000 && id != 0xFFFF; };
    if (!info || !usable(info->vid) || !usable(info->pid)) {
        return false;
    }
    // Written only after both IDs passed, so the caller's values survive a false return.
    vid = info->vid;
    pid = info->pid;
    return true;
}

std::optional<std::string> BuildInfoBlock(const ChipInfo& info, size_t size) {
    if (size < kMinBlock || size > kInfoBlockSize) {
        return std::nullopt;
    }
    // The length byte can describe at most 255 - 37 bytes of string area.
    const size_t areaSize = std::min<size_t>(size - kAreaStart, 0xFF - kAreaBias);
    std::string area;
    for (const std::string& s : info.strings) {
        if (s.size() > kMaxInfoString || s.find('\0') != std::string::npos) {
            return std::nullopt;
        }
        area += static_cast<char>(s.size() + 2);
        area += static_cast<char>(kStringTag);
        area += s;
    }
    // Each string costs its length plus 2, so three of 62 characters need 192 bytes: they fit a
    // 256-byte block, whose area is 218, but not a 128-byte one with 119.
    if (area.size() > areaSize) {
        return std::nullopt;
    }
    area.resize(areaSize, '\0');
    std::string block(size, '\xFF');
    block[0] = '\x55';
    block[1] = '\xAA';
    block[2] = static_cast<char>(info.vid >> 8);
    block[3] = static_cast<char>(info.vid & 0xFF);
    block[4] = static_cast<char>(info.pid >> 8);
    block[5] = static_cast<char>(info.pid & 0xFF);
    block[kLengthByte] = static_cast<char>(areaSize + kAreaBias);
    block.replace(kAreaStart, areaSize, area);
    return block;
}

}  // namespace qmv::sim
