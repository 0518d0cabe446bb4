#pragma once

#include <cstdint>

namespace qmv {

// String-table ids that the worker and its flows post to the result panel.

// Reader prompts of the Normal chain.
inline constexpr uint32_t IDS_INSERT_USB_READER = 42521;
inline constexpr uint32_t IDS_REMOVE_USB_READER = 42522;
inline constexpr uint32_t IDS_INSERT_PCIE_READER = 42531;
inline constexpr uint32_t IDS_REMOVE_PCIE_READER = 42532;

// Chip-programming steps.
inline constexpr uint32_t IDS_CHECK_EFUSE = 42802;
inline constexpr uint32_t IDS_UPDATE_EFUSE = 42805;
inline constexpr uint32_t IDS_CHECK_FLASH = 42812;
inline constexpr uint32_t IDS_UPDATE_FLASH = 42815;
inline constexpr uint32_t IDS_CHECK_EEPROM = 42822;
inline constexpr uint32_t IDS_UPDATE_EEPROM = 42825;
inline constexpr uint32_t IDS_UPDATE_SECTOR = 42845;

// Device checks.
inline constexpr uint32_t IDS_CHECK_VIDPID = 42941;
inline constexpr uint32_t IDS_CHECK_DISK_NUMBER = 42942;
inline constexpr uint32_t IDS_CHECK_FW_VERSION = 42943;
inline constexpr uint32_t IDS_CHECK_USB_SPEED = 42944;
inline constexpr uint32_t IDS_CHECK_MODE_SEL = 42945;

// Sub-steps of a card test.
inline constexpr uint32_t IDS_TEST_READ_WRITE = 42951;
inline constexpr uint32_t IDS_TEST_QUICK_FORMAT = 42952;
inline constexpr uint32_t IDS_TEST_COPY_FILE = 42953;
inline constexpr uint32_t IDS_TEST_WRITE_PROTECT = 42954;
inline constexpr uint32_t IDS_TEST_BUS_WIDTH = 42955;
inline constexpr uint32_t IDS_TEST_BURNING = 42957;
inline constexpr uint32_t IDS_TEST_CARD_MODE = 42958;

// Chip programming: sub-steps and errors.
inline constexpr uint32_t IDS_READ_EFUSE_FAIL = 42807;
inline constexpr uint32_t IDS_WRITE_EEPROM_FAIL = 42826;
inline constexpr uint32_t IDS_READ_EEPROM_FAIL = 42827;
inline constexpr uint32_t IDS_COMPARE_DATA_FAIL = 42828;
inline constexpr uint32_t IDS_ERASE_EEPROM_FAIL = 42829;
inline constexpr uint32_t IDS_WRITE_SECTOR_FAIL = 42846;
inline constexpr uint32_t IDS_RESET_DEVICE = 42931;
inline constexpr uint32_t IDS_RESET_DEVICE_FAIL = 42932;
inline constexpr uint32_t IDS_EFUSE_ZERO_TO_ONE = 42933;
inline constexpr uint32_t IDS_GET_CAPACITY_FAIL = 42981;
inline constexpr uint32_t IDS_UPDATE_FLASH_DATA_FAIL = 43816;
inline constexpr uint32_t IDS_READ_FLASH_FAIL = 43817;
inline constexpr uint32_t IDS_ERASE_FLASH_FAIL = 43819;

// Errors and warnings.
inline constexpr uint32_t IDS_READ_WRITE_FAIL = 42971;
inline constexpr uint32_t IDS_WRITE_PROTECT_FAIL = 42974;
inline constexpr uint32_t IDS_BUS_WIDTH_FAIL = 42975;
inline constexpr uint32_t IDS_CARD_MODE_FAIL = 42983;
inline constexpr uint32_t IDS_CARD_TYPE_WRONG = 42986;
inline constexpr uint32_t IDS_WP_SWITCH_WRONG = 42987;
inline constexpr uint32_t IDS_FW_NOT_SUPPORT = 42988;
inline constexpr uint32_t IDS_OPEN_READER_FAIL = 43803;
inline constexpr uint32_t IDS_USER_CANCEL = 43804;
inline constexpr uint32_t IDS_TIME_OUT = 43813;
inline constexpr uint32_t IDS_GET_BARCODE_FAIL = 43831;
inline constexpr uint32_t IDS_NOT_SUPPORT = 43860;
inline constexpr uint32_t IDS_DISABLE_DELINK_FAIL = 43861;
inline constexpr uint32_t IDS_DEVICE_PATCH_FAIL = 43862;
// A reader retested after a restart left the bus at once: it was being pulled.
inline constexpr uint32_t IDS_RETEST_CANCELLED = 45024;
// No serial number could be issued for an update step.
inline constexpr uint32_t IDS_NO_SERIAL_NUMBER = 45025;

// The barcode prompt.
inline constexpr uint32_t IDS_INPUT_BARCODE = 43703;

// Prompts of the device items: the HID button, the LED answer, a USB device.
inline constexpr uint32_t IDS_PRESS_KEY = 41528;
inline constexpr uint32_t IDS_PRESS_HID_BUTTON = 41529;
inline constexpr uint32_t IDS_INSERT_USB_DEVICE = 41534;
inline constexpr uint32_t IDS_UNPRESS_HID_BUTTON = 41629;
inline constexpr uint32_t IDS_LED_LIT_KEYS = 43701;
inline constexpr uint32_t IDS_LED_NOT_LIT_KEYS = 43702;

// A card item's step text (and failure code) is this plus its card type.
inline constexpr uint32_t IDS_CARD_STEP_BASE = 41700;

// Pictures of the result panel.
inline constexpr uint32_t kPictureWaitReader = 34;
inline constexpr uint32_t kPictureBarcode = 85;

}  // namespace qmv
