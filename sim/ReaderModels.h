#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace qmv::sim {

// Socket types a reader reports in status byte 5.
enum SocketType : uint8_t {
    SOCKET_CF = 0,
    SOCKET_SM = 1,
    SOCKET_SD = 2,
    SOCKET_MS = 3,
    SOCKET_XD = 4,
    SOCKET_NAND = 5,
    SOCKET_COMBO = 6,  // any value above 5 is a combination socket
};

// One logical unit of a reader: the socket behind it. A combination socket
// takes every card family whose bit is set in its mask (bit k = socket type k).
struct SlotModel {
    uint8_t socket = SOCKET_SD;
    uint8_t comboMask = 0;  // non-zero: combination socket
    // Card families the slot takes, as a mask of socket types; an SM/xD slot
    // takes both.
    uint8_t Accepts() const;
    const char* Label() const;
};

// Which LED register set the firmware uses (firmware 0x3A62 or 0x3A63).
enum class LedRegisters : uint8_t { None, Set3A62, Set3A63 };

// The product ID every reader reports while it runs its ROM code.
inline constexpr uint16_t kRomPid = 0x0C2D;
// The maker's vendor ID (USB and PCI).
inline constexpr uint16_t kMakerVid = 0x1A2B;
inline constexpr const char* kMakerName = "Korvane";

// A kind of reader: what it reports and which functions it has. The values
// are those its firmware reports through the reader library.
struct ReaderModel {
    const char* name = "";
    const char* description = "";
    uint16_t vid = kMakerVid;
    uint16_t pid = 0;          // product ID while running the FLASH code
    uint16_t firmware = 0;     // firmware version of the FLASH code
    uint16_t romFirmware = 0;  // version reported while running the ROM code
    uint8_t flashFamily = 1;   // 0 download mode, 1, 2
    bool pcie = false;         // a PCIe reader (else USB)
    bool storage = true;       // has the storage interface (else disk-only)
    bool ccid = false;         // smart-card slot with a CCID interface
    bool hid = false;          // HID interface with a button
    bool video = false;        // a camera function beside the reader (composite)
    std::vector<SlotModel> luns;
    bool autoDelinkFlag = false;        // status byte 14 bit 4
    bool busWidthByCommand = false;     // status byte 14 bit 6
    bool extendedStatus = false;        // status byte 15 bit 7 and the 32-byte record
    bool speedInExtended = false;       // extended byte 29 bit 3
    bool codeSourceInExtended = false;  // extended byte 29 bit 6
    bool cardStatus = true;             // ZUCardStatus is supported
    bool efuseByRegisters = false;      // the 6720 family's EFUSE register interface
    bool modeSelectC6 = false;          // register 0xFE60 answers 0xC6 after 0x80
    LedRegisters ledRegisters = LedRegisters::None;
    uint32_t flashSize = 64 * 1024;
    uint16_t pciDevice = 0;  // PCIe readers: the PCI device ID
    const char* product = "USB2.0 Card Reader";

    // Product IDs 0x0C4E and 0x0C5F keep their error counter at 0xFE21/0xFE25.
    bool AltErrorCounter() const { return pid == 0x0C4E || pid == 0x0C5F; }
};

const std::vector<ReaderModel>& AllModels();
// Null if there is no model of that name (case-insensitive).
const ReaderModel* FindModel(std::string_view name);
// The model a plug without --model uses.
inline constexpr const char* kDefaultModel = "default";
inline constexpr const char* kDefaultPcieModel = "pcie";

}  // namespace qmv::sim
