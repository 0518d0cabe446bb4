#include "config/CardTypes.h"

#include <array>

namespace qmv {

namespace {

struct CardTypeRow {
    const char* name;
    bool offered;
    bool inTable;  // has attributes; other codes are built like unknown ones
    uint8_t isMemoryCard, socketGroup, mediaCode, checkWp, busWidth, attr12;
};

constexpr uint8_t N = 0xFF;

constexpr std::array<CardTypeRow, CARD_TYPE_COUNT> kCardTypes = {{
    {"CF", true, true, 1, 0, 0, 0, 0, N},
    {"SM", true, true, 1, 1, 1, 0, 0, N},
    {"SD", true, true, 1, 2, 2, 0, 0, N},
    {"MS", true, true, 1, 3, 3, 0, 0, N},
    {"xD", true, true, 1, 4, 4, 0, 0, N},
    {"MMC", true, true, 1, 2, 8, 0, 0, N},
    {"MSPRO", true, true, 1, 3, 9, 0, 0, N},
    {"Micro Drive", true, true, 1, 0, 0, 0, 0, N},
    {"Mini SD", true, true, 1, 2, 2, 0, 0, N},
    {"Micro SD", true, true, 1, 2, 2, 0, 0, N},
    {"SDHC", true, true, 1, 2, 16, 0, 0, N},
    {"SDXC", true, true, 1, 2, 17, 0, 0, N},
    {"MMC Mobile", true, true, 1, 2, 8, 0, 0, N},
    {"MMC Plus", true, true, 1, 2, 8, 0, 0, N},
    {"MMC Micro", true, true, 1, 2, 8, 0, 0, N},
    {"RS-MMC", true, true, 1, 2, 8, 0, 0, N},
    {"MS DUO", true, true, 1, 3, 3, 0, 0, N},
    {"MSPRO DUO", true, true, 1, 3, 9, 0, 0, N},
    {"MSPRO-HG DUO", true, true, 1, 3, 9, 0, 0, N},
    {"MSPRO Micro(M2)", true, true, 1, 3, 9, 0, 0, N},
    {"SD WP", true, true, 1, 2, 2, 1, 0, N},
    {"MSPRO WP", true, true, 1, 3, 9, 1, 0, N},
    {"SIM", true, true, 0, N, N, N, N, N},
    {"SLE5542", true, true, 0, N, N, N, N, N},
    {"SLE5528", true, true, 0, N, N, N, N, N},
    {"Smart Card", true, true, 0, N, N, N, N, N},
    {"Fingerprint", true, true, 0, N, N, N, N, 1},
    {"IR", true, true, 0, N, N, N, N, N},
    {"LED ON", true, false, 0, 0, 0, 0, 0, 0},
    {"HID Btn", true, true, 0, N, N, N, N, N},
    {"Reserve1", true, true, 0, N, N, N, N, N},
    {"Reserve2", true, true, 0, N, N, N, N, N},
    {"Reserve3", true, true, 0, N, N, N, N, N},
    {"Remove All Card", true, true, 0, N, N, N, N, N},
    {"USB Device", true, true, 0, N, N, N, N, N},
    {"EFUSE", false, false, 0, 0, 0, 0, 0, 0},
    {"FLASH", false, false, 0, 0, 0, 0, 0, 0},
    {"EEPROM", false, false, 0, 0, 0, 0, 0, 0},
    {"Nand Flash", false, false, 0, 0, 0, 0, 0, 0},
    {"Combo Socket", false, false, 0, 0, 0, 0, 0, 0},
}};

const CardTypeRow* Row(int32_t code) {
    if (code < 0 || code >= CARD_TYPE_COUNT) {
        return nullptr;
    }
    return &kCardTypes[static_cast<size_t>(code)];
}

}  // namespace

CardTestEntry MakeCardTestEntry(int32_t code) {
    CardTestEntry e;  // defaults are those of a code the table lacks
    e.cardType = code;
    const CardTypeRow* row = Row(code);
    if (row != nullptr && row->inTable) {
        e.isMemoryCard = row->isMemoryCard;
        e.socketGroup = row->socketGroup;
        e.mediaCode = row->mediaCode;
        e.checkWp = row->checkWp;
        e.busWidth = row->busWidth;
        e.attr12 = row->attr12;
    }
    return e;
}

std::string_view CardTypeName(int32_t code) {
    const CardTypeRow* row = Row(code);
    return row == nullptr ? std::string_view("Unknown") : std::string_view(row->name);
}

bool IsCardTypeOffered(int32_t code) {
    const CardTypeRow* row = Row(code);
    return row != nullptr && row->offered;
}

bool HasUsbDeviceSettings(int32_t code) {
    return code == CARD_USB_DEVICE;
}

}  // namespace qmv
