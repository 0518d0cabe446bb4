/*
 * Builds a fixed table of simulated readers and answers two kinds of question about it: which
 * model goes by a given name, and which card types a slot takes. The table is built on the first
 * call of AllModels and is constant afterwards, and FindModel searches it and hands out pointers
 * into it. Slot answers depend on the slot's own two fields alone, where a non-zero combination
 * mask overrides the socket code.
 */
#include "sim/ReaderModels.h"

#include <cctype>

namespace qmv::sim {

uint8_t SlotModel::Accepts() const {
    if (comboMask != 0) {
        uint8_t m = comboMask;
        // SM in a mask brings xD with it, while a mask without SM is returned as it stands:
        // kSdMsCombo yields just its SD and MS bits.
        if (m & (1u << SOCKET_SM)) {
            m |= 1u << SOCKET_XD;
        }
        return m;
    }
    // SM and xD are interchangeable for a single socket, so either code gives the same two bits.
    if (socket == SOCKET_XD || socket == SOCKET_SM) {
        return (1u << SOCKET_XD) | (1u << SOCKET_SM);
    }
    // The result has eight bits, so a socket code of 8 or more would be cut to 0 here; such a slot
    // has to carry a mask.
    return static_cast<uint8_t>(1u << socket);
}

const char* SlotModel::Label() const {
    // Tested before the socket code, as in Accepts, so that both methods treat the same slots as
    // combinations.
    if (comboMask != 0) {
        return "Combo";
    }
    switch (socket) {
        case SOCKET_CF:
            return "CF";
        case SOCKET_SM:
            return "SM";
        case SOCKET_SD:
            return "SD/MMC";
        case SOCKET_MS:
            return "MS";
        case SOCKET_XD:
            return "SM/xD";
        case SOCKET_NAND:
            return "NAND";
        // Also catches a combination socket whose mask is 0, along with codes that have no case
        // above.
        default:
            return "Combo";
    }
}

namespace {

constexpr SlotModel kCF{SOCKET_CF, 0};
constexpr SlotModel kXD{SOCKET_XD, 0};
constexpr SlotModel kSD{SOCKET_SD, 0};
constexpr SlotModel kMS{SOCKET_MS, 0};
// The mask is what makes this a combination slot; the other constants pass 0 and are judged by
// their socket code.
constexpr SlotModel kSdMsCombo{SOCKET_COMBO, (1u << SOCKET_SD) | (1u << SOCKET_MS)};

// Designated initializers must follow the declaration order of ReaderModel's fields, so a new
// field goes at its declared place in each entry. In all entries romFirmware keeps the high byte
// of firmware and has a low byte of 0, as in 0x8E22 and 0x8E00.
std::vector<ReaderModel> BuildModels() {
    std::vector<ReaderModel> m;
    // Each model names what it has beyond the common reader (ReaderModel's
    // defaults).
    m.push_back({.name = "default",
                 .description = "four-slot USB reader (CF; SM/xD; SD/MMC; MS), FLASH family 1",
                 .pid = 0x01C3,
                 .firmware = 0x8E22,
                 .romFirmware = 0x8E00,
                 .luns = {kCF, kXD, kSD, kMS},
                 .extendedStatus = true,
                 .speedInExtended = true,
                 .codeSourceInExtended = true});
    m.push_back({.name = "vkl6720",
                 .description = "6720 family: EFUSE through registers, mode select XTAL, family 2",
                 .pid = 0x0320,
                 .firmware = 0x3C10,
                 .romFirmware = 0x3C00,
                 .flashFamily = 2,
                 .luns = {kSD, kMS},
                 .autoDelinkFlag = true,
                 .busWidthByCommand = true,
                 .extendedStatus = true,
                 .speedInExtended = true,
                 .codeSourceInExtended = true,
                 .efuseByRegisters = true,
                 .flashSize = 256 * 1024,
                 .product = "USB3.0 Card Reader"});
    m.push_back({.name = "flash0",
                 .description = "FLASH family 0 (download mode), error counter at 0xFE21",
                 .pid = 0x0C4E,
                 .firmware = 0x3B61,
                 .romFirmware = 0x3B00,
                 .flashFamily = 0,
                 .luns = {kSD, kMS},
                 .cardStatus = false,
                 .flashSize = 128 * 1024});
    // Sets no flashFamily, so family 1 comes from ReaderModel's default; changing that default
    // would alter this entry and the others that leave the field out.
    m.push_back({.name = "flash1",
                 .description = "FLASH family 1 (16-bit offsets), auto-delink flag on a 0x3B chip",
                 .pid = 0x0131,
                 .firmware = 0x3B71,
                 .romFirmware = 0x3B00,
                 .luns = {kSD, kMS},
                 .autoDelinkFlag = true});
    m.push_back({.name = "flash2",
                 .description = "FLASH family 2 (extended status), error counter at 0xFE21",
                 .pid = 0x0C5F,
                 .firmware = 0x3D70,
                 .romFirmware = 0x3D00,
                 .flashFamily = 2,
                 .luns = {kSD, kMS},
                 .busWidthByCommand = true,
                 .extendedStatus = true,
                 .speedInExtended = true,
                 .codeSourceInExtended = true,
                 .flashSize = 256 * 1024});
    m.push_back({.name = "disk-only",
                 .description = "three disk units (SD/MMC, MS, SM/xD), no storage interface",
                 .pid = 0x0108,
                 .firmware = 0x3D61,
                 .romFirmware = 0x3D00,
                 .storage = false,
                 .luns = {kSD, kMS, kXD}});
    m.push_back({.name = "smartcard",
                 .description = "SD slot and a smart-card slot with a CCID interface",
                 .pid = 0x0302,
                 .firmware = 0x3E12,
                 .romFirmware = 0x3E00,
                 .ccid = true,
                 .luns = {kSD},
                 .product = "USB Smart Card Reader"});
    m.push_back({.name = "led",
                 .description = "firmware 0x3A62: LED by registers, mode select C6",
                 .pid = 0x0142,
                 .firmware = 0x3A62,
                 .romFirmware = 0x3A00,
                 .flashFamily = 0,
                 .luns = {kSD, kMS},
                 .modeSelectC6 = true,
                 .ledRegisters = LedRegisters::Set3A62,
                 .flashSize = 128 * 1024});
    m.push_back({.name = "led-b",
                 .description = "firmware 0x3A63: LED by the second register set",
                 .pid = 0x0143,
                 .firmware = 0x3A63,
                 .romFirmware = 0x3A00,
                 .flashFamily = 0,
                 .luns = {kSD, kMS},
                 .ledRegisters = LedRegisters::Set3A63,
                 .flashSize = 128 * 1024});
    // The high byte named in the description comes from 0x0175 >> 8, which is 1.
    m.push_back({.name = "hid",
                 .description = "reader with a HID button (firmware high byte 1)",
                 .pid = 0x0175,
                 .firmware = 0x0175,
                 .romFirmware = 0x0100,
                 .hid = true,
                 .luns = {kSD},
                 .product = "USB Card Reader with Button"});
    // Unlike the other entries with extendedStatus, this one leaves speedInExtended at its
    // default.
    m.push_back({.name = "pcie",
                 .description = "PCIe reader (SD, MS), LED by command, FLASH family 2",
                 .pid = 0x5230,
                 .firmware = 0x3D61,
                 .romFirmware = 0x3D00,
                 .flashFamily = 2,
                 .pcie = true,
                 .luns = {kSD, kMS},
                 .extendedStatus = true,
                 .codeSourceInExtended = true,
                 .flashSize = 256 * 1024,
                 .pciDevice = 0x5230,
                 .product = "PCIe Card Reader"});
    // The one entry that sets its own vid; the rest share the default.
    m.push_back({.name = "composite",
                 .description = "camera with a maker's SD reader inside (foreign VID/PID)",
                 .vid = 0x2C4E,
                 .pid = 0x0A07,
                 .firmware = 0x8E22,
                 .romFirmware = 0x8E00,
                 .video = true,
                 .luns = {kSD},
                 .extendedStatus = true,
                 .speedInExtended = true,
                 .codeSourceInExtended = true,
                 .product = "USB Camera"});
    // Has the same firmware number as "flash0" but another FLASH family, so firmware alone does
    // not identify a model; the name does.
    m.push_back({.name = "combo",
                 .description = "combination socket SD/MS (status byte 10) and CF, chip group B",
                 .pid = 0x0155,
                 .firmware = 0x3B61,
                 .romFirmware = 0x3B00,
                 .luns = {kSdMsCombo, kCF}});
    return m;
}

// Compares without regard to case: "LED-B" equals "led-b", while "led" fails on length. The length
// check also keeps b[i] within bounds in the loop.
bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        // std::tolower is undefined for negative values other than EOF, which a signed char above
        // 127 would become without the cast.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

const std::vector<ReaderModel>& AllModels() {
    // Initialised once, on first use, even when several threads arrive together. Nothing changes
    // the vector later, so references and element pointers hold until static destruction at exit.
    static const std::vector<ReaderModel> models = BuildModels();
    return models;
}

// Returns the first match in table order, so a second entry whose name differs only in case would
// never be found. An unknown or empty name gives null, which callers must check; the pointer
// belongs to the table and must not be deleted.
const ReaderModel* FindModel(std::string_view name) {
    for (const auto& m : AllModels()) {
        if (SameName(m.name, name)) {
            return &m;
        }
    }
    return nullptr;
}

}  // namespace qmv::sim
