#pragma once

#include <cstdint>
#include <string_view>

namespace qmv {

// Card type codes of the card test list. Codes 0-21 are memory cards.
enum CardTypeCode : int32_t {
    CARD_CF = 0,
    CARD_SM = 1,
    CARD_SD = 2,
    CARD_MS = 3,
    CARD_XD = 4,
    CARD_MMC = 5,
    CARD_MSPRO = 6,
    CARD_MICRO_DRIVE = 7,
    CARD_MINI_SD = 8,
    CARD_MICRO_SD = 9,
    CARD_SDHC = 10,
    CARD_SDXC = 11,
    CARD_MMC_MOBILE = 12,
    CARD_MMC_PLUS = 13,
    CARD_MMC_MICRO = 14,
    CARD_RS_MMC = 15,
    CARD_MS_DUO = 16,
    CARD_MSPRO_DUO = 17,
    CARD_MSPRO_HG_DUO = 18,
    CARD_MSPRO_MICRO = 19,
    CARD_SD_WP = 20,
    CARD_MSPRO_WP = 21,
    CARD_SIM = 22,
    CARD_SLE5542 = 23,
    CARD_SLE5528 = 24,
    CARD_SMART_CARD = 25,
    CARD_FINGERPRINT = 26,
    CARD_IR = 27,
    CARD_LED_ON = 28,
    CARD_HID_BTN = 29,
    CARD_RESERVE1 = 30,
    CARD_RESERVE2 = 31,
    CARD_RESERVE3 = 32,
    CARD_REMOVE_ALL = 33,
    CARD_USB_DEVICE = 34,
    CARD_EFUSE = 35,
    CARD_FLASH = 36,
    CARD_EEPROM = 37,
    CARD_NAND_FLASH = 38,
    CARD_COMBO_SOCKET = 39,
    CARD_TYPE_COUNT = 40,
};

// One entry of the card test list: which card or device is tested, and how.
struct CardTestEntry {
    int32_t cardType = 0;
    uint8_t isMemoryCard = 0;
    uint8_t socketGroup = 0xFF;  // 0 CF, 1 SM, 2 SD/MMC, 3 MS, 4 xD, 255 none
    uint8_t mediaCode = 0xFF;    // card kind the reader reports for this type
    uint8_t attr7 = 0xFF;
    uint8_t lun = 0xFF;    // 255: find the logical unit automatically
    uint8_t checkWp = 0;   // 1: the card must be write-protected; 255: not applicable
    uint8_t busWidth = 0;  // 0: no check, else 1, 4 or 8; 255: not applicable
    uint8_t cardMode = 0;  // 0: no check, 1 SD 2.0, 2 SD 3.0
    uint8_t attr12 = 1;
    uint8_t attr13 = 0xFF;
    uint8_t usbPort = 0xFF;    // USB device port rule; 255 find automatically
    uint16_t usbVid = 0xFFFF;  // USB device test: expected vendor ID
    uint16_t usbPid = 0xFFFF;
    int32_t aux24 = 0;
    uint32_t readSpeedMin = 0;   // KB/s, 0 no limit
    uint32_t writeSpeedMin = 0;  // KB/s, 0 no limit
    uint8_t hidMode = 0;

    bool operator==(const CardTestEntry&) const = default;
};

// A new entry for a code, with the attributes of its row in the card type
// table; codes the table lacks are built as non-memory items.
CardTestEntry MakeCardTestEntry(int32_t code);

// Name shown in dialogs and results; "Unknown" for any code outside 0-39.
std::string_view CardTypeName(int32_t code);
// Whether the configuration dialog offers the code (0-34).
bool IsCardTypeOffered(int32_t code);
// Only the USB device item has editable USB device settings.
bool HasUsbDeviceSettings(int32_t code);

}  // namespace qmv
