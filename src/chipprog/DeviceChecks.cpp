#include "chipprog/DeviceChecks.h"

#include <strings.h>
#include <algorithm>
#include <bit>
#include <cstdio>
#include <string>

#include "flow/FlowTexts.h"
#include "log/Trace.h"
#include "platform/StationClock.h"
#include "reader/ZuLib.h"

namespace qmv {

namespace {

constexpr size_t kStatusVid = 0;
constexpr size_t kStatusPid = 2;
constexpr size_t kStatusLunCount = 6;
constexpr size_t kStatusFirmware = 7;
constexpr size_t kStatusFlags = 14;
constexpr uint8_t kFlagAutoDelink = 0x10;

constexpr size_t kExtSpeed = 21;
constexpr size_t kExtValid = 29;
constexpr uint8_t kExtSpeedValid = 0x08;
constexpr uint8_t kSpeedMask = 0x0F;

// Firmware versions that switch auto delink off whatever the flag says.
constexpr uint16_t kFwDelinkA = 0x3A62;
constexpr uint16_t kFwDelinkB = 0x3A63;
constexpr uint16_t kFwDelinkC = 0x3E12;

constexpr uint16_t kDelinkRegister = 0xFE47;    // families 0x3A00 and 0x3E00
constexpr uint16_t kDelinkRegister3C = 0xFE70;  // family 0x3C00
constexpr uint8_t kDelinkBits = 0x03;

// Mode select 0 (firmware 0x3A62): the register answers 0xC6 while bit 7 is written.
constexpr uint16_t kFwModeSel0 = 0x3A62;
constexpr uint16_t kModeSelRegister0 = 0xFE60;
constexpr uint8_t kModeSelProbe = 0x80;
constexpr uint8_t kModeSelAnswer = 0xC6;
constexpr uint32_t kModeSelSettleMs = 16;
// Mode select 1 (firmware 0x3C10): crystal mode while bit 7 is clear.
constexpr uint16_t kFwModeSel1 = 0x3C10;
constexpr uint16_t kModeSelRegister1 = 0xFE7B;

// One register through a buffer the size of a status record, as the
// library's memory calls take it.
constexpr uint32_t kRegisterBuffer = 16;

uint16_t BigEndian16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

bool SameText(const std::string& a, const char* b) {
    return ::strcasecmp(a.c_str(), b) == 0;
}

}  // namespace

int32_t CMpDeviceChecks::ReadRegister(uint16_t address, uint8_t& value) {
    uint8_t buf[kRegisterBuffer] = {};
    const int32_t result = ZuCall(m_ctx.ch.m_pLib, &ZuLibTable::ZUReadMem, m_ctx.ch.m_hDev, address,
                                  1, buf, kRegisterBuffer);
    value = buf[0];
    return result;
}

int32_t CMpDeviceChecks::WriteRegister(uint16_t address, uint8_t value) {
    uint8_t buf[kRegisterBuffer] = {value};
    return ZuCall(m_ctx.ch.m_pLib, &ZuLibTable::ZUWriteMem, m_ctx.ch.m_hDev, address, 1, buf,
                  kRegisterBuffer);
}

int32_t CMpDeviceChecks::ReadStatus(uint8_t (&status)[16]) {
    return ZuCall(m_ctx.ch.m_pLib, &ZuLibTable::ZUReadStatus, m_ctx.ch.m_hDev, status,
                  uint32_t{sizeof(status)});
}

uint16_t CMpDeviceChecks::MP_ReadFwVersion() {
    m_ctx.zu.ZUFun_GetStatus();
    return BigEndian16(&m_ctx.ch.m_Status[kStatusFirmware]);
}

int32_t CMpDeviceChecks::MP_DisableAutoDelinkEx() {
    m_ctx.zu.ZUFun_GetStatus();
    const uint16_t firmware = BigEndian16(&m_ctx.ch.m_Status[kStatusFirmware]);
    if ((m_ctx.ch.m_Status[kStatusFlags] & kFlagAutoDelink) == 0 && firmware != kFwDelinkA &&
        firmware != kFwDelinkB && firmware != kFwDelinkC) {
        return 1;
    }
    CTraceScope scope("CMpFlow6::MP_DisableAutoDelinkEx", LOG_CAT_MP);
    m_ctx.zu.ZUFun_GetStatus();
    const uint16_t family = BigEndian16(&m_ctx.ch.m_Status[kStatusFirmware]) & 0xFF00;
    uint16_t address = 0;
    if (family == 0x3A00 || family == 0x3E00) {
        address = kDelinkRegister;
    } else if (family == 0x3C00) {
        address = kDelinkRegister3C;
    } else {
        return 1;  // a family without the switch
    }
    TracePrint(scope, "Disable Auto Delink, addr = 0x%X\n & 0xFC", address);
    uint8_t value = 0;
    if (ReadRegister(address, value) == 0) {
        return 0;
    }
    return WriteRegister(address, static_cast<uint8_t>(value & ~kDelinkBits));
}

int32_t CMpDeviceChecks::MP_TakeDevicePatch() {
    const CUcrMpConfig& cfg = m_ctx.config;
    const size_t count = std::min<size_t>(cfg.m_nPatchNum, cfg.m_patchList.size());
    if (count == 0) {
        return 0;
    }
    int32_t result = 0;
    for (size_t i = 0; i < count; ++i) {
        const DevPatchItem& patch = cfg.m_patchList[i];
        uint8_t old = 0;
        if (ReadRegister(patch.address, old) == 0) {
            return 0;
        }
        // The data is the value of the field, shifted up to the mask's lowest bit.
        const unsigned shift =
            patch.mask == 0 ? 8u : static_cast<unsigned>(std::countr_zero(patch.mask));
        const unsigned mask = patch.mask;
        const unsigned value =
            (mask & (static_cast<unsigned>(patch.data) << shift)) | (~mask & old);
        result = WriteRegister(patch.address, static_cast<uint8_t>(value));
        if (result == 0) {
            return 0;
        }
    }
    return result;
}

int32_t CMpDeviceChecks::MP_CheckVidPid() {
    uint8_t status[16] = {};
    const int32_t result = ReadStatus(status);
    if (result == 0) {
        return 0;
    }
    char vid[8];
    char pid[8];
    std::snprintf(vid, sizeof(vid), "%04x", BigEndian16(&status[kStatusVid]));
    std::snprintf(pid, sizeof(pid), "%04x", BigEndian16(&status[kStatusPid]));
    return SameText(m_ctx.config.m_strVid, vid) && SameText(m_ctx.config.m_strPid, pid) ? result
                                                                                        : 0;
}

int32_t CMpDeviceChecks::MP_CheckMaxLun() {
    uint8_t status[16] = {};
    const int32_t result = ReadStatus(status);
    return result != 0 && status[kStatusLunCount] == m_ctx.config.m_nMaxLun ? result : 0;
}

int32_t CMpDeviceChecks::MP_CheckFwVersion() {
    uint8_t status[16] = {};
    const int32_t result = ReadStatus(status);
    if (result == 0) {
        return 0;
    }
    char firmware[8];
    std::snprintf(firmware, sizeof(firmware), "%04x", BigEndian16(&status[kStatusFirmware]));
    return SameText(m_ctx.config.m_strFirmware, firmware) ? result : 0;
}

int32_t CMpDeviceChecks::MP_GetUsbSpeed(uint8_t& code) {
    m_ctx.zu.ZUFun_GetStatus();
    if ((m_ctx.ch.m_PpStatus[kExtValid] & kExtSpeedValid) == 0) {
        m_ctx.host.PostErrorText(IDS_FW_NOT_SUPPORT);
        return 0;
    }
    code = m_ctx.ch.m_PpStatus[kExtSpeed] & kSpeedMask;
    return 1;
}

int32_t CMpDeviceChecks::MP_CheckUsbSpeed() {
    uint8_t code = 0;
    if (MP_GetUsbSpeed(code) == 0) {
        return 0;
    }
    return code == m_ctx.config.m_nUsbSpeed ? 1 : 0;
}

int32_t CMpDeviceChecks::MP_CheckModeSel() {
    switch (m_ctx.config.m_nModeSel) {
        case 0: {
            if (MP_ReadFwVersion() != kFwModeSel0) {
                m_ctx.host.PostErrorText(IDS_FW_NOT_SUPPORT);
                return 0;
            }
            if (WriteRegister(kModeSelRegister0, kModeSelProbe) == 0) {
                return 0;
            }
            StationClock::Sleep(kModeSelSettleMs);
            uint8_t value = 0;
            if (ReadRegister(kModeSelRegister0, value) == 0) {
                return 0;
            }
            WriteRegister(kModeSelRegister0, 0x00);
            return value == kModeSelAnswer ? 1 : 0;
        }
        case 1: {
            if (MP_ReadFwVersion() != kFwModeSel1) {
                m_ctx.host.PostErrorText(IDS_FW_NOT_SUPPORT);
                return 0;
            }
            uint8_t value = 0;
            const int32_t result = ReadRegister(kModeSelRegister1, value);
            return result != 0 && (value & 0x80) == 0 ? result : 0;
        }
        default:
            m_ctx.host.PostErrorText(IDS_NOT_SUPPORT);
            return 0;
    }
}

}  // namespace qmv
