#include "sim/ReaderModels.h"

#include <cctype>

namespace qmv::sim {

uint8_t SlotModel::Accepts() const {
    if (comboMask != 0) {
        uint8_t m = comboMask;
        if (m & (1u << SOCKET_SM)) {
            m |= 1u << SOCKET_XD;
        }
        return m;
    }
    if (socket == SOCKET_XD || socket == SOCKET_SM) {
        return (1u << SOCKET_XD) | (1u << SOCKET_SM);
    }
    return static_cast<uint8_t>(1u << socket);
}

const char* SlotModel::Label() const {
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
        default:
            return "Combo";
    }
}

namespace {

constexpr SlotModel kCF{SOCKET_CF, 0};
constexpr SlotModel kXD{SOCKET_XD, 0};
constexpr SlotModel kSD{SOCKET_SD, 0};
constexpr SlotModel kMS{SOCKET_MS, 0};
constexpr SlotModel kSdMsCombo{SOCKET_COMBO, (1u << SOCKET_SD) | (1u << SOCKET_MS)};

std::vector<ReaderModel> BuildModels() {
    std::vector<ReaderModel> m;
    // name, description, vid, pid, fw, romFw, family, pcie, stor, ccid, hid, video, luns,
    // autoDelink, busWidthCmd, ext, speedExt, codeExt, cardStatus, efuseRegs, modeC6, led,
    // flashSize, pciDevice, product
    m.push_back({"default",
                 "four-slot USB reader (CF; SM/xD; SD/MMC; MS), FLASH family 1",
                 kMakerVid,
                 0x01C3,
                 0x8E22,
                 0x8E00,
                 1,
                 false,
                 true,
                 false,
                 false,
                 false,
                 {kCF, kXD, kSD, kMS},
                 false,
                 false,
                 true,
                 true,
                 true,
                 true,
                 false,
                 false,
                 LedRegisters::None,
                 64 * 1024,
                 0,
                 "USB2.0 Card Reader"});
    m.push_back({"vkl6720",
                 "6720 family: EFUSE through registers, mode select XTAL, family 2",
                 kMakerVid,
                 0x0320,
                 0x3C10,
                 0x3C00,
                 2,
                 false,
                 true,
                 false,
                 false,
                 false,
                 {kSD, kMS},
                 true,
                 true,
                 true,
                 true,
                 true,
                 true,
                 true,
                 false,
                 LedRegisters::None,
                 256 * 1024,
                 0,
                 "USB3.0 Card Reader"});
    m.push_back({"flash0",
                 "FLASH family 0 (download mode), error counter at 0xFE21",
                 kMakerVid,
                 0x0C4E,
                 0x3B61,
                 0x3B00,
                 0,
                 false,
                 true,
                 false,
                 false,
                 false,
                 {kSD, kMS},
                 false,
                 false,
                 false,
                 false,
                 false,
                 false,
                 false,
                 false,
                 LedRegisters::None,
                 128 * 1024,
                 0,
                 "USB2.0 Card Reader"});
    m.push_back({"flash1",
                 "FLASH family 1 (16-bit offsets), auto-delink flag on a 0x3B chip",
                 kMakerVid,
                 0x0131,
                 0x3B71,
                 0x3B00,
                 1,
                 false,
                 true,
                 false,
                 false,
                 false,
                 {kSD, kMS},
                 true,
                 false,
                 false,
                 false,
                 false,
                 true,
                 false,
                 false,
                 LedRegisters::None,
                 64 * 1024,
                 0,
                 "USB2.0 Card Reader"});
    m.push_back({"flash2",
                 "FLASH family 2 (extended status), error counter at 0xFE21",
                 kMakerVid,
                 0x0C5F,
                 0x3D70,
                 0x3D00,
                 2,
                 false,
                 true,
                 false,
                 false,
                 false,
                 {kSD, kMS},
                 false,
                 true,
                 true,
                 true,
                 true,
                 true,
                 false,
                 false,
                 LedRegisters::None,
                 256 * 1024,
                 0,
                 "USB2.0 Card Reader"});
    m.push_back({"disk-only",
                 "three disk units (SD/MMC, MS, SM/xD), no storage interface",
                 kMakerVid,
                 0x0108,
                 0x3D61,
                 0x3D00,
                 1,
                 false,
                 false,
                 false,
                 false,
                 false,
                 {kSD, kMS, kXD},
                 false,
                 false,
                 false,
                 false,
                 false,
                 true,
                 false,
                 false,
                 LedRegisters::None,
                 64 * 1024,
                 0,
                 "USB2.0 Card Reader"});
    m.push_back({"smartcard",
                 "SD slot and a smart-card slot with a CCID interface",
                 kMakerVid,
                 0x0302,
                 0x3E12,
                 0x3E00,
                 1,
                 false,
                 true,
                 true,
                 false,
                 false,
                 {kSD},
                 false,
                 false,
                 false,
                 false,
                 false,
                 true,
                 false,
                 false,
                 LedRegisters::None,
                 64 * 1024,
                 0,
                 "USB Smart Card Reader"});
    m.push_back({"led",
                 "firmware 0x3A62: LED by registers, mode select C6",
                 kMakerVid,
                 0x0142,
                 0x3A62,
                 0x3A00,
                 0,
                 false,
                 true,
                 false,
                 false,
                 false,
                 {kSD, kMS},
                 false,
                 false,
                 false,
                 false,
                 false,
                 true,
                 false,
                 true,
                 LedRegisters::Set3A62,
                 128 * 1024,
                 0,
                 "USB2.0 Card Reader"});
    m.push_back({"led-b",
                 "firmware 0x3A63: LED by the second register set",
                 kMakerVid,
                 0x0143,
                 0x3A63,
                 0x3A00,
                 0,
                 false,
                 true,
                 false,
                 false,
                 false,
                 {kSD, kMS},
                 false,
                 false,
                 false,
                 false,
                 false,
                 true,
                 false,
                 false,
                 LedRegisters::Set3A63,
                 128 * 1024,
                 0,
                 "USB2.0 Card Reader"});
    m.push_back({"hid",
                 "reader with a HID button (firmware high byte 1)",
                 kMakerVid,
                 0x0175,
                 0x0175,
                 0x0100,
                 1,
                 false,
                 true,
                 false,
                 true,
                 false,
                 {kSD},
                 false,
                 false,
                 false,
                 false,
                 false,
                 true,
                 false,
                 false,
                 LedRegisters::None,
                 64 * 1024,
                 0,
                 "USB Card Reader with Button"});
    m.push_back({"pcie",
                 "PCIe reader (SD, MS), LED by command, FLASH family 2",
                 kMakerVid,
                 0x5230,
                 0x3D61,
                 0x3D00,
                 2,
                 true,
                 true,
                 false,
                 false,
                 false,
                 {kSD, kMS},
                 false,
                 false,
                 true,
                 false,
                 true,
                 true,
                 false,
                 false,
                 LedRegisters::None,
                 256 * 1024,
                 0x5230,
                 "PCIe Card Reader"});
    m.push_back({"composite", "camera with a maker's SD reader inside (foreign VID/PID)",
                 0x2C4E,      0x0A07,
                 0x8E22,      0x8E00,
                 1,           false,
                 true,        false,
                 false,       true,
                 {kSD},       false,
                 false,       true,
                 true,        true,
                 true,        false,
                 false,       LedRegisters::None,
                 64 * 1024,   0,
                 "USB Camera"});
    m.push_back({"combo",
                 "combination socket SD/MS (status byte 10) and CF, chip group B",
                 kMakerVid,
                 0x0155,
                 0x3B61,
                 0x3B00,
                 1,
                 false,
                 true,
                 false,
                 false,
                 false,
                 {kSdMsCombo, kCF},
                 false,
                 false,
                 false,
                 false,
                 false,
                 true,
                 false,
                 false,
                 LedRegisters::None,
                 64 * 1024,
                 0,
                 "USB2.0 Card Reader"});
    return m;
}

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

const std::vector<ReaderModel>& AllModels() {
    static const std::vector<ReaderModel> models = BuildModels();
    return models;
}

const ReaderModel* FindModel(std::string_view name) {
    for (const auto& m : AllModels()) {
        if (SameName(m.name, name)) {
            return &m;
        }
    }
    return nullptr;
}

}  // namespace qmv::sim
