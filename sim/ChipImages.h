#pragma once

// Example images for the station's chip programming, made here from nothing
// but the default model's IDs: a FLASH image with one information block in
// its last 256 bytes, a 128-byte EEPROM image with its block at the start,
// and a config.ini snippet that programs both with counting serial numbers.
// docs/chip-programming-example.md describes them.

#include <cstdint>
#include <string>

namespace qmv::sim {

inline constexpr uint32_t kExampleFlashSize = 16 * 1024;
inline constexpr uint32_t kExampleEepromSize = 128;
// The FLASH image must hold its head and its block and fit the largest FLASH.
inline constexpr uint32_t kMinExampleFlashSize = 512;
inline constexpr uint32_t kMaxExampleFlashSize = 256 * 1024;

struct ExampleImages {
    std::string flash;
    std::string eeprom;
    std::string config;  // the [QMV EFFFEE] keys, CR LF line ends
};

// "" when the FLASH image may have `size` bytes (a multiple of 256 within
// the limits above), else why not.
std::string ExampleFlashSizeError(int64_t size);
// "" or the size's error.
std::string MakeExampleImages(uint32_t flashSize, ExampleImages& out);

// The names the images are written under, in a station directory.
inline constexpr const char* kExampleFlashFile = "flash.bin";
inline constexpr const char* kExampleEepromFile = "eeprom.bin";
inline constexpr const char* kExampleConfigFile = "config-program.ini";

// Writes the three files into `dir` (created when missing), replacing files
// of those names. "" or an error text.
std::string WriteExampleImages(const std::string& dir, const ExampleImages& images);

}  // namespace qmv::sim
