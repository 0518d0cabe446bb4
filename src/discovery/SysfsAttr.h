#pragma once

// Reading sysfs attribute files the way discovery needs them: through a
// directory descriptor (one path lookup per device, not per file), into
// caller buffers, and parsed strictly, so that a missing or malformed file is
// told apart from a value.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qmv {

// An owned file descriptor; -1 when none.
class SysfsFd {
public:
    SysfsFd() = default;
    explicit SysfsFd(int fd) : m_fd(fd) {}
    ~SysfsFd();
    SysfsFd(SysfsFd&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    SysfsFd& operator=(SysfsFd&& other) noexcept;
    SysfsFd(const SysfsFd&) = delete;
    SysfsFd& operator=(const SysfsFd&) = delete;

    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// Opens a directory (relative to `dirFd`, or absolute) for use as the base
// of the reads below; invalid when it does not exist.
SysfsFd OpenSysfsDir(int dirFd, const char* path);

// Reads the file `name` below `dirFd` into `buffer`, at most its size; the
// number of bytes read, or nothing when the file cannot be opened or read.
std::optional<size_t> ReadSysfsFile(int dirFd, const char* name, std::span<uint8_t> buffer);

// Attribute texts as the kernel writes them. Each accepts leading blanks and
// trailing white space and refuses anything else, and a value above `max`.
// Hexadecimal digits with an optional "0x" ("1a2b", "09", "0x1a2b").
std::optional<uint32_t> ParseHexAttr(std::string_view text, uint32_t max);
// Decimal digits ("7", "480"); a fraction is allowed and cut off ("1.5" -> 1).
std::optional<uint32_t> ParseDecAttr(std::string_view text, uint32_t max);
// A USB version ("%2x.%02x", " 2.00") as its BCD value (0x0200).
std::optional<uint16_t> ParseUsbVersion(std::string_view text);

// The same, read from the file `name` below `dirFd`.
std::optional<uint32_t> ReadHexAttr(int dirFd, const char* name, uint32_t max);
std::optional<uint32_t> ReadDecAttr(int dirFd, const char* name, uint32_t max);
std::optional<uint16_t> ReadUsbVersion(int dirFd, const char* name);

// The number the bus gave a USB device at its enumeration (`devnum` of the
// device at `devPath` below the sysfs root `root`); 0 when it cannot be read.
// A device plugged in again on the same port keeps its node but gets a new
// number.
uint32_t ReadUsbDeviceNumber(const std::string& root, const std::string& devPath);

// Where the link `linkRel` below the sysfs root points, as a path below the
// root ("bus/usb/devices/1-3" -> "devices/pci0000:00/.../1-3"). Nothing when
// it is not a link or does not point into "devices/".
std::optional<std::string> ResolveSysfsLink(int rootFd, const std::string& linkRel);

}  // namespace qmv
