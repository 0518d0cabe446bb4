#include "reader/ZuFun.h"

#include <cstring>

#include "platform/StationClock.h"
#include "reader/VolumeMount.h"
#include "reader/ZuLib.h"

namespace qmv {

namespace {

// Status record bytes and bits that the wrappers read.
constexpr size_t kStatusFlags = 14;     // bit 0: FLASH download family 1
constexpr size_t kStatusExtFlags = 15;  // bit 7: an extended record is available
constexpr uint8_t kExtAvailable = 0x80;
constexpr size_t kExtCode = 21;   // bit 6: running the FLASH code
constexpr size_t kExtValid = 29;  // bit 1: no boot flag; bit 6: byte 21 bit 6 valid
constexpr uint8_t kExtNoBootFlag = 0x02;
constexpr uint8_t kExtCodeValid = 0x40;
constexpr uint8_t kExtRunsFlash = 0x40;

// Product ID of a reader that runs its ROM code.
constexpr uint16_t kRomCodePid = 0x0C2D;

constexpr uint16_t kBootFlagRegister = 0xFE3A;
constexpr uint16_t kBusWidthRegister = 0xFD40;
constexpr uint16_t kBusWidthRegisterAlt = 0xFD4F;

constexpr uint32_t kPpAttempts = 2;
constexpr uint32_t kPpRetryMs = 16;
constexpr uint32_t kSleAttempts = 16;
constexpr uint32_t kSleRetryMs = 128;

constexpr int32_t kNoDrive = 0xFF;
constexpr uint32_t kDriveLetters = 26;

uint16_t BigEndian16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t BigEndian32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

bool IsGroupA(uint16_t firmware) {
    return firmware == 0x3A61 || firmware == 0x3D70 || firmware == 0x3D61;
}

bool IsGroupB(uint16_t firmware) {
    return firmware == 0x3B61 || firmware == 0x3B71;
}

}  // namespace

int32_t CZuFun::ZUFun_Close() {
    // A card the station mounted for this worker's flow is let go with it.
    ReleaseCardVolumes(&m_ch);
    if (m_ch.HasHandle()) {
        ZuCall(m_ch.m_pLib, &ZuLibTable::ZUClose, m_ch.m_hDev);
        m_ch.m_nOpenType = kOpenTypeNone;
    }
    m_ch.m_hDev = 0;
    return 1;
}

int32_t CZuFun::ZUFun_GetStatus() {
    std::memset(m_ch.m_Status, 0, sizeof(m_ch.m_Status));
    std::memset(m_ch.m_PpStatus, 0, sizeof(m_ch.m_PpStatus));
    const int32_t result = ZuCall(m_ch.m_pLib, &ZuLibTable::ZUReadStatus, m_ch.m_hDev,
                                  m_ch.m_Status, sizeof(m_ch.m_Status));
    if (result == 0) {
        return 0;
    }
    if ((m_ch.m_Status[kStatusExtFlags] & kExtAvailable) == 0) {
        return result;
    }
    return ZuCall(m_ch.m_pLib, &ZuLibTable::ZUPpStatus, m_ch.m_hDev, m_ch.m_PpStatus,
                  sizeof(m_ch.m_PpStatus));
}

int32_t CZuFun::ZUFun_Read10(uint32_t lba, uint32_t count, uint8_t* buffer, uint32_t bytes) {
    const auto entry = UsesPpFamily() ? &ZuLibTable::ZUPpRead10 : &ZuLibTable::ZURead10;
    return ZuCall(m_ch.m_pLib, entry, m_ch.m_hDev, lba, count, buffer, bytes);
}

int32_t CZuFun::ZUFun_Write10(const uint8_t* buffer, uint32_t bytes, uint32_t lba, uint32_t count) {
    const auto entry = UsesPpFamily() ? &ZuLibTable::ZUPpWrite10 : &ZuLibTable::ZUWrite10;
    return ZuCall(m_ch.m_pLib, entry, m_ch.m_hDev, lba, count, buffer, bytes);
}

namespace {

// Up to kPpAttempts of one sector command; only a result of exactly 1 counts.
template <class Attempt>
int32_t RetryOneSector(const ReaderChannel& ch, Attempt attempt) {
    int32_t result = 0;
    for (uint32_t n = 1; n <= kPpAttempts; ++n) {
        result = attempt();
        if (result == 1) {
            break;
        }
        if (ch.StopRequested()) {
            return 0;
        }
        if (n < kPpAttempts) {
            StationClock::Sleep(kPpRetryMs);
        }
    }
    return result;
}

}  // namespace

int32_t CZuFun::ZUFun_PpRead10Ex(uint32_t lba, uint8_t* buffer) {
    if (m_ch.m_pLib == nullptr || m_ch.m_pLib->ZUPpRead10 == nullptr) {
        return 0;
    }
    return RetryOneSector(
        m_ch, [&] { return m_ch.m_pLib->ZUPpRead10(m_ch.m_hDev, lba, 1, buffer, kSectorBytes); });
}

int32_t CZuFun::ZUFun_PpWrite10Ex(uint32_t lba, const uint8_t* buffer) {
    if (m_ch.m_pLib == nullptr || m_ch.m_pLib->ZUPpWrite10 == nullptr) {
        return 0;
    }
    return RetryOneSector(
        m_ch, [&] { return m_ch.m_pLib->ZUPpWrite10(m_ch.m_hDev, lba, 1, buffer, kSectorBytes); });
}

int32_t CZuFun::VKL_GetLastLba(uint32_t& lastLba) {
    uint8_t buf[8] = {};
    const int32_t result =
        ZuCall(m_ch.m_pLib, &ZuLibTable::ZUReadCapacity, m_ch.m_hDev, buf, sizeof(buf));
    if (result != 0) {
        lastLba = BigEndian32(buf);
    }
    return result;
}

int32_t CZuFun::ZUFun_GetCodeSource(uint32_t& value) {
    value = 1;
    ZUFun_GetStatus();
    if ((m_ch.m_Status[kStatusExtFlags] & kExtAvailable) != 0 &&
        (m_ch.m_PpStatus[kExtValid] & kExtCodeValid) != 0) {
        value = (m_ch.m_PpStatus[kExtCode] & kExtRunsFlash) != 0 ? 1 : 0;
        return 1;
    }
    // Without the extended record the product ID tells: the ROM code reports
    // its own. Readers outside FLASH family 1 report it only in download mode.
    uint16_t pid = BigEndian16(&m_ch.m_Status[2]);
    if ((m_ch.m_Status[kStatusFlags] & 0x01) == 0) {
        ZuCall(m_ch.m_pLib, &ZuLibTable::ZUDmGetPID, m_ch.m_hDev, &pid);
    }
    if (pid == kRomCodePid) {
        value = 0;
    }
    return 1;
}

int32_t CZuFun::ZUFun_ClearBootFlag() {
    ZUFun_GetStatus();
    if ((m_ch.m_PpStatus[kExtValid] & kExtNoBootFlag) != 0) {
        return 1;
    }
    uint8_t b[1] = {};
    if (ZuCall(m_ch.m_pLib, &ZuLibTable::ZUReadMem, m_ch.m_hDev, kBootFlagRegister, 1, b,
               sizeof(b)) == 0) {
        return 0;
    }
    b[0] = static_cast<uint8_t>(b[0] & ~0x01);
    return ZuCall(m_ch.m_pLib, &ZuLibTable::ZUWriteMem, m_ch.m_hDev, kBootFlagRegister, 1, b,
                  sizeof(b));
}

int32_t CZuFun::ZUFun_SleGetCardTypeEx(uint32_t& type) {
    if (m_ch.m_pLib == nullptr || m_ch.m_pLib->ZUSleGetCardType == nullptr) {
        return 0;
    }
    for (uint32_t n = 1; n <= kSleAttempts; ++n) {
        const int32_t result = m_ch.m_pLib->ZUSleGetCardType(m_ch.m_hDev, &type);
        if (result != 0) {
            return result;
        }
        if (n < kSleAttempts) {
            StationClock::Sleep(kSleRetryMs);
        }
    }
    return 0;
}

int32_t CZuFun::ZUFun_GetLunDriveIndex(uint8_t lun) {
    uint8_t table[32] = {};
    if (ZuCall(m_ch.m_pLib, &ZuLibTable::ZUGetLunDrive, m_ch.m_hDev, table, sizeof(table)) == 0) {
        return kNoDrive;
    }
    for (uint32_t i = 0; i < kDriveLetters; ++i) {
        if (table[i] == lun) {
            return static_cast<int32_t>(i);
        }
    }
    return kNoDrive;
}

int32_t CZuFun::ZUFun_CheckBusWidth(uint32_t width) {
    uint8_t buf[16] = {};
    const int32_t result =
        ZuCall(m_ch.m_pLib, &ZuLibTable::ZUGetBusWidth, m_ch.m_hDev, buf, sizeof(buf));
    return result != 0 && buf[0] == width ? result : 0;
}

int32_t CZuFun::ZUFun_CheckBusWidthByReg(uint32_t width) {
    uint8_t buf[16] = {};
    if (ZuCall(m_ch.m_pLib, &ZuLibTable::ZUReadStatus, m_ch.m_hDev, buf, sizeof(buf)) == 0) {
        return 0;
    }
    const uint16_t firmware = BigEndian16(&buf[7]);
    uint16_t reg = 0;
    if (IsGroupB(firmware)) {
        reg = buf[10] == 1 ? kBusWidthRegisterAlt : kBusWidthRegister;
    } else if (IsGroupA(firmware)) {
        reg = kBusWidthRegister;
    }
    // Other chips keep the width bits in status byte 0 itself.
    if (reg != 0 &&
        ZuCall(m_ch.m_pLib, &ZuLibTable::ZUReadMem, m_ch.m_hDev, reg, 1, buf, sizeof(buf)) == 0) {
        return 0;
    }
    const uint32_t cardWidth = 1u << ((buf[0] >> 3) & 0x03);
    return cardWidth == width ? 1 : 0;
}

}  // namespace qmv
