#include "chipprog/MpFlowFlash.h"

#include <algorithm>
#include <cstring>

#include "flow/FlowTexts.h"
#include "log/Trace.h"
#include "platform/StationClock.h"
#include "reader/ResultMessages.h"
#include "reader/ZuLib.h"

namespace qmv {

namespace {

constexpr uint32_t kPauseMs = 128;
constexpr int kEraseAttempts = 2;
constexpr int kChunkAttempts = 8;
constexpr int kEepromAttempts = 2;

constexpr size_t kStatusFlags = 14;     // bit 0: FLASH family 1
constexpr size_t kStatusExtended = 15;  // bit 7: the extended record exists
constexpr size_t kExtFlags = 29;        // bit 1: FLASH family 2

}  // namespace

// ---------------------------------------------------------------- FLASH

int32_t CMpFlow_Flash::DownloadFamily() {
    m_ctx.zu.ZUFun_GetStatus();
    const ReaderChannel& ch = m_ctx.ch;
    if ((ch.m_Status[kStatusExtended] & 0x80) != 0 && (ch.m_PpStatus[kExtFlags] & 0x02) != 0) {
        return 2;
    }
    return (ch.m_Status[kStatusFlags] & 0x01) != 0 ? 1 : 0;
}

bool CMpFlow_Flash::FitsFamily(int32_t family, size_t bytes) const {
    // Family 1 carries 16-bit offsets: a longer image would wrap around and
    // overwrite its own start.
    return bytes > 0 && (family != 1 || bytes <= kFamily1MaxBytes);
}

int32_t CMpFlow_Flash::WriteCall(int32_t family, uint32_t offset, const uint8_t* data,
                                 uint32_t length) {
    ReaderChannel& ch = m_ctx.ch;
    return family == 1 ? ZuCall(ch.m_pLib, &ZuLibTable::ZUWriteFlash, ch.m_hDev, offset, length,
                                data, length)
                       : ZuCall(ch.m_pLib, &ZuLibTable::ZUWriteFlash2, ch.m_hDev, offset, length,
                                data, length);
}

int32_t CMpFlow_Flash::ReadCall(int32_t family, uint32_t offset, uint8_t* data, uint32_t length) {
    ReaderChannel& ch = m_ctx.ch;
    return family == 1 ? ZuCall(ch.m_pLib, &ZuLibTable::ZUReadFlash, ch.m_hDev, offset, length,
                                data, length)
                       : ZuCall(ch.m_pLib, &ZuLibTable::ZUReadFlash2, ch.m_hDev, offset, length,
                                data, length);
}

int32_t CMpFlow_Flash::Erase(int32_t family) {
    ReaderChannel& ch = m_ctx.ch;
    for (int attempt = 0; attempt < kEraseAttempts; ++attempt) {
        if (attempt > 0) {
            StationClock::Sleep(kPauseMs);
        }
        int32_t r = 0;
        switch (family) {
            case 0:
                r = ZuCall(ch.m_pLib, &ZuLibTable::ZUDmEraseFlash, ch.m_hDev);
                break;
            case 1:
                r = ZuCall(ch.m_pLib, &ZuLibTable::ZUEraseFlash, ch.m_hDev, uint32_t{1});
                break;
            default:
                r = ZuCall(ch.m_pLib, &ZuLibTable::ZUEraseFlash2, ch.m_hDev, uint32_t{1},
                           uint32_t{0});
                break;
        }
        if (r == 1) {
            return 1;
        }
    }
    return 0;
}

int32_t CMpFlow_Flash::WriteChunks(int32_t family, const std::vector<uint8_t>& image) {
    std::vector<uint8_t> back;
    for (size_t offset = 0; offset < image.size(); offset += kChunkBytes) {
        if (m_ctx.host.IsStopRequested()) {
            return 0;
        }
        const auto length =
            static_cast<uint32_t>(std::min<size_t>(kChunkBytes, image.size() - offset));
        const uint8_t* data = image.data() + offset;
        bool written = false;
        for (int attempt = 0; attempt < kChunkAttempts && !written; ++attempt) {
            if (attempt > 0) {
                if (m_ctx.host.IsStopRequested()) {
                    return 0;
                }
                StationClock::Sleep(kPauseMs);
            }
            if (WriteCall(family, static_cast<uint32_t>(offset), data, length) != 1) {
                continue;
            }
            back.assign(length, 0);
            if (ReadCall(family, static_cast<uint32_t>(offset), back.data(), length) != 1) {
                continue;
            }
            if (std::memcmp(back.data(), data, length) != 0) {
                m_ctx.host.PostErrorText(IDS_COMPARE_DATA_FAIL);
                continue;
            }
            written = true;
        }
        if (!written) {
            return 0;
        }
    }
    return 1;
}

int32_t CMpFlow_Flash::DmPass(const std::vector<uint8_t>& image, bool verify) {
    ReaderChannel& ch = m_ctx.ch;
    std::vector<uint8_t> block;
    uint8_t sequence = 0;
    for (size_t offset = 0; offset < image.size(); offset += kChunkBytes) {
        if (m_ctx.host.IsStopRequested()) {
            return 0;
        }
        const size_t length = std::min<size_t>(kChunkBytes, image.size() - offset);
        block.assign(1, sequence++);  // wraps after 255, as the chip counts
        block.insert(block.end(), image.begin() + static_cast<std::ptrdiff_t>(offset),
                     image.begin() + static_cast<std::ptrdiff_t>(offset + length));
        const auto bytes = static_cast<uint32_t>(block.size());
        const int32_t r = verify
                              ? ZuCall(ch.m_pLib, &ZuLibTable::ZUDmVerifyFlashWithRetry, ch.m_hDev,
                                       static_cast<const uint8_t*>(block.data()), bytes)
                              : ZuCall(ch.m_pLib, &ZuLibTable::ZUDmWriteFlashWithRetry, ch.m_hDev,
                                       static_cast<const uint8_t*>(block.data()), bytes);
        if (r == 0) {
            return 0;
        }
    }
    return 1;
}

int32_t CMpFlow_Flash::ReadBack(int32_t family, std::vector<uint8_t>& out) {
    for (size_t offset = 0; offset < out.size(); offset += kChunkBytes) {
        if (m_ctx.host.IsStopRequested()) {
            return 0;
        }
        const auto length =
            static_cast<uint32_t>(std::min<size_t>(kChunkBytes, out.size() - offset));
        bool read = false;
        for (int attempt = 0; attempt < kChunkAttempts && !read; ++attempt) {
            if (attempt > 0) {
                if (m_ctx.host.IsStopRequested()) {
                    return 0;
                }
                StationClock::Sleep(kPauseMs);
            }
            read =
                ReadCall(family, static_cast<uint32_t>(offset), out.data() + offset, length) == 1;
        }
        if (!read) {
            return 0;
        }
    }
    return 1;
}

int32_t CMpFlow_Flash::WriteImage() {
    CTraceScope scope("CMpFlow_Flash::MP_WriteFlash", LOG_CAT_MP);
    MpFlowHost& host = m_ctx.host;
    const std::vector<uint8_t>& image = m_ctx.config.m_flashData;
    const int32_t family = DownloadFamily();
    TracePrint(scope, "family %d, %zu bytes\n", family, image.size());
    if (!FitsFamily(family, image.size())) {
        // Refused before the erase: the reader keeps the code it has.
        host.PostErrorText(IDS_UPDATE_FLASH_DATA_FAIL);
        return 0;
    }
    if (Erase(family) == 0) {
        host.PostErrorText(IDS_ERASE_FLASH_FAIL);
        return 0;
    }
    host.PostResult(WM_RESULT_TEST, IDS_UPDATE_FLASH);
    const int32_t written = family == 0 ? (DmPass(image, false) != 0 && DmPass(image, true) != 0)
                                        : WriteChunks(family, image);
    if (written == 0) {
        host.PostErrorText(IDS_UPDATE_FLASH_DATA_FAIL);
        return 0;
    }
    host.PostResult(WM_RESULT_TEST, IDS_CHECK_FLASH);
    // Family 0 has nothing to read back; its verify pass has compared every
    // block on the chip.
    if (family != 0) {
        std::vector<uint8_t>& back = m_ctx.config.m_flashBlank;
        back.assign(image.size(), 0xFF);
        if (ReadBack(family, back) == 0) {
            host.PostErrorText(IDS_READ_FLASH_FAIL);
            return 0;
        }
        if (back != image) {
            host.PostErrorText(IDS_COMPARE_DATA_FAIL);
            return 0;
        }
    }
    const int32_t result = m_reset.MP_ResetDevice(kResetRst2FlashCode1);
    if (result == 0) {
        host.PostErrorText(IDS_RESET_DEVICE_FAIL);
    }
    return result;
}

int32_t CMpFlow_Flash::MP_UpdateFlash() {
    CTraceScope scope("CMpFlow2::MP_UpdateFlash", LOG_CAT_MP);
    const ChannelClosedAtEnd closeChannel(m_ctx.zu);
    int32_t result = 0;
    if (m_reset.MP_OpenRomDev() == 0) {
        TracePrint(scope, "%s", "MP_OpenRomDev Fail!\n");
    } else {
        result = WriteImage();
    }
    return result;
}

int32_t CMpFlow_Flash::MP_CheckFlash() {
    CTraceScope scope("CMpFlow2::MP_CheckFlash", LOG_CAT_MP);
    const ChannelClosedAtEnd closeChannel(m_ctx.zu);
    MpFlowHost& host = m_ctx.host;
    const std::vector<uint8_t>& image = m_ctx.config.m_flashData;
    int32_t result = 0;
    if (m_ctx.mp.MP_OpenScsiDev() == 0) {
        host.PostErrorText(IDS_OPEN_READER_FAIL);
        return 0;
    }
    const int32_t family = DownloadFamily();
    TracePrint(scope, "family %d, %zu bytes\n", family, image.size());
    if (family == 0) {
        // Only the ROM code verifies; the reader starts its FLASH code again
        // afterwards, whatever the verify found.
        m_ctx.zu.ZUFun_Close();
        if (m_reset.MP_OpenRomDev() != 0) {
            result = DmPass(image, true);
            if (result == 0) {
                host.PostErrorText(IDS_COMPARE_DATA_FAIL);
            }
            if (m_reset.MP_ResetDevice(kResetRst2FlashCode1) == 0) {
                host.PostErrorText(IDS_RESET_DEVICE_FAIL);
                result = 0;
            }
        }
    } else if (!FitsFamily(family, image.size())) {
        host.PostErrorText(IDS_COMPARE_DATA_FAIL);
    } else {
        std::vector<uint8_t> back(image.size(), 0xFF);
        if (ReadBack(family, back) == 0) {
            host.PostErrorText(IDS_READ_FLASH_FAIL);
        } else if (back != image) {
            host.PostErrorText(IDS_COMPARE_DATA_FAIL);
        } else {
            result = 1;
        }
    }
    return result;
}

// ---------------------------------------------------------------- EEPROM

int32_t CMpFlow_Eeprom::WriteTwice(const uint8_t* data, uint16_t length) {
    ReaderChannel& ch = m_ctx.ch;
    for (int attempt = 0; attempt < kEepromAttempts; ++attempt) {
        if (ZuCall(ch.m_pLib, &ZuLibTable::ZUWriteEeprom, ch.m_hDev, length, data, length) == 1) {
            StationClock::Sleep(kPauseMs);
            return 1;
        }
        if (m_ctx.host.IsStopRequested()) {
            return 0;
        }
        StationClock::Sleep(kPauseMs);
    }
    return 0;
}

int32_t CMpFlow_Eeprom::ReadAndCompare() {
    ReaderChannel& ch = m_ctx.ch;
    const std::vector<uint8_t>& image = m_ctx.config.m_eepromData;
    const auto length = static_cast<uint16_t>(image.size());
    std::vector<uint8_t> back(length, 0);
    bool read = false;
    for (int attempt = 0; attempt < kEepromAttempts && !read; ++attempt) {
        if (ZuCall(ch.m_pLib, &ZuLibTable::ZUReadEeprom, ch.m_hDev, length, back.data(), length) ==
            1) {
            StationClock::Sleep(kPauseMs);
            read = true;
            break;
        }
        if (m_ctx.host.IsStopRequested()) {
            return 0;
        }
        StationClock::Sleep(kPauseMs);
    }
    if (!read) {
        m_ctx.host.PostErrorText(IDS_READ_EEPROM_FAIL);
        return 0;
    }
    if (back != image) {
        m_ctx.host.PostErrorText(IDS_COMPARE_DATA_FAIL);
        return 0;
    }
    return 1;
}

int32_t CMpFlow_Eeprom::MP_CheckEeprom() {
    CTraceScope scope("CMpFlow2::MP_CheckEeprom", LOG_CAT_MP);
    const ChannelClosedAtEnd closeChannel(m_ctx.zu);
    int32_t result = 0;
    if (m_ctx.mp.MP_OpenScsiDev() != 0) {
        result = ReadAndCompare();
    }
    return result;
}

int32_t CMpFlow_Eeprom::MP_UpdateEeprom() {
    CTraceScope scope("CMpFlow2::MP_UpdateEeprom", LOG_CAT_MP);
    const ChannelClosedAtEnd closeChannel(m_ctx.zu);
    MpFlowHost& host = m_ctx.host;
    const std::vector<uint8_t>& image = m_ctx.config.m_eepromData;
    int32_t result = 0;
    if (m_ctx.mp.MP_OpenScsiDev() == 0) {
        TracePrint(scope, "%s", "MP_OpenScsiDev Fail!\n");
    } else if (image.empty() || image.size() > kEraseBlockBytes) {
        host.PostErrorText(IDS_WRITE_EEPROM_FAIL);
    } else {
        // The erase block: the image first, blank (0xFF) after it.
        std::vector<uint8_t> block(kEraseBlockBytes, 0xFF);
        std::copy(image.begin(), image.end(), block.begin());
        if (WriteTwice(block.data(), kEraseBlockBytes) == 0) {
            host.PostErrorText(IDS_ERASE_EEPROM_FAIL);
        } else {
            StationClock::Sleep(kPauseMs);
            if (WriteTwice(image.data(), static_cast<uint16_t>(image.size())) == 0) {
                host.PostErrorText(IDS_WRITE_EEPROM_FAIL);
            } else if (ReadAndCompare() != 0) {
                result = m_reset.MP_ResetDevice(kResetSoftware);
                if (result == 0) {
                    host.PostErrorText(IDS_RESET_DEVICE_FAIL);
                }
            }
        }
    }
    return result;
}

}  // namespace qmv
