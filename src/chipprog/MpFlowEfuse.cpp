#include "chipprog/MpFlowEfuse.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "flow/FlowTexts.h"
#include "log/Trace.h"
#include "platform/StationClock.h"
#include "reader/ZuLib.h"

namespace qmv {

namespace {

constexpr uint8_t kFamily6720 = 0x3C;  // status byte 7
constexpr size_t kStatusChip = 7;

// Registers of the 6720 family.
constexpr uint16_t kRegCommand = 0xFE7D;  // 0x80 + i read, 0xA0 + i program; bit 7 busy
constexpr uint16_t kRegData = 0xFE7E;
constexpr uint16_t kRegPower = 0xFD7A;  // 0xFC while programming, 0xFF after
constexpr uint16_t kRegControlA = 0xFE40;
constexpr uint16_t kRegControlB = 0xFE41;
constexpr uint16_t kRegControlC = 0xFE42;
constexpr uint8_t kCommandRead = 0x80;
constexpr uint8_t kCommandProgram = 0xA0;
constexpr uint8_t kBusy = 0x80;
constexpr uint8_t kControlProgram = 0xB8;
constexpr uint8_t kControlIdle = 0x38;
constexpr uint8_t kPowerProgram = 0xFC;
constexpr uint8_t kPowerIdle = 0xFF;

constexpr uint32_t kPauseMs = 128;
constexpr uint32_t kPollMs = 16;
constexpr int kBusyPolls = 64;
constexpr uint32_t kControlSettleMs = 4;
constexpr uint8_t kLdoForProgramming = 0x0F;
constexpr int kWriteCalls = 2;

}  // namespace

bool CMpFlow_Efuse::Is6720Family() {
    m_ctx.zu.ZUFun_GetStatus();
    return m_ctx.ch.m_Status[kStatusChip] == kFamily6720;
}

int32_t CMpFlow_Efuse::ReadReg(uint16_t address, uint8_t& value) {
    ReaderChannel& ch = m_ctx.ch;
    return ZuCall(ch.m_pLib, &ZuLibTable::ZUReadMem, ch.m_hDev, address, uint32_t{1}, &value,
                  uint32_t{1});
}

int32_t CMpFlow_Efuse::WriteReg(uint16_t address, uint8_t value) {
    ReaderChannel& ch = m_ctx.ch;
    return ZuCall(ch.m_pLib, &ZuLibTable::ZUWriteMem, ch.m_hDev, address, uint32_t{1},
                  static_cast<const uint8_t*>(&value), uint32_t{1});
}

int32_t CMpFlow_Efuse::Efuse_CanProgram(const uint8_t* current, const uint8_t* data,
                                        uint32_t length) {
    for (uint32_t i = 0; i < length; ++i) {
        // A 0 that the image wants as 1.
        if ((~current[i] & data[i]) != 0) {
            return 0;
        }
    }
    return 1;
}

int32_t CMpFlow_Efuse::WaitCommandDone() {
    for (int poll = 0; poll < kBusyPolls; ++poll) {
        StationClock::Sleep(kPollMs);
        uint8_t status = 0;
        const int32_t read = ReadReg(kRegCommand, status);
        if (read == 0) {
            return 0;
        }
        if ((status & kBusy) == 0) {
            return read;
        }
    }
    return 0;
}

int32_t CMpFlow_Efuse::Efuse_ReadByte(uint32_t index, uint8_t& value) {
    if (WriteReg(kRegCommand, static_cast<uint8_t>(kCommandRead + (index & 0x0F))) == 0 ||
        WaitCommandDone() == 0) {
        return 0;
    }
    return ReadReg(kRegData, value);
}

int32_t CMpFlow_Efuse::Efuse_WriteByte(uint32_t index, uint8_t value) {
    if (WriteReg(kRegData, value) == 0 ||
        WriteReg(kRegCommand, static_cast<uint8_t>(kCommandProgram + (index & 0x0F))) == 0) {
        return 0;
    }
    return WaitCommandDone();
}

int32_t CMpFlow_Efuse::Efuse_SetControl(uint8_t value) {
    const struct {
        uint16_t address;
        uint8_t value;
    } sequence[] = {
        {kRegControlB, value}, {kRegControlA, 0x02}, {kRegControlC, 0x00},
        {kRegControlC, 0x00},  {kRegControlC, 0x01}, {kRegControlA, 0x0C},
        {kRegControlC, 0x00},  {kRegControlC, 0x00}, {kRegControlC, 0x01},
    };
    int32_t result = 0;
    for (const auto& w : sequence) {
        result = WriteReg(w.address, w.value);
        if (result == 0) {
            return 0;
        }
    }
    StationClock::Sleep(kControlSettleMs);
    return result;
}

int32_t CMpFlow_Efuse::MP_ReadEfuse(uint8_t* buffer, uint32_t length) {
    if (Is6720Family()) {
        const uint32_t n = length & 0xFF;
        if (n == 0) {
            return 0;
        }
        for (uint32_t i = 0; i < n; ++i) {
            if (m_ctx.host.IsStopRequested()) {
                m_ctx.host.PostErrorText(IDS_USER_CANCEL);
                return 0;
            }
            if (Efuse_ReadByte(i, buffer[i]) == 0) {
                return 0;
            }
        }
        return 1;
    }
    ReaderChannel& ch = m_ctx.ch;
    return ZuCall(ch.m_pLib, &ZuLibTable::ZUReadEfuse, ch.m_hDev, uint32_t{0}, length, buffer);
}

int32_t CMpFlow_Efuse::MP_CheckEfuse() {
    CTraceScope scope("CMpFlow2::MP_CheckEfuse", LOG_CAT_MP);
    const ChannelClosedAtEnd closeChannel(m_ctx.zu);
    const std::vector<uint8_t>& image = m_ctx.config.m_efuseData;
    int32_t result = 0;
    if (m_ctx.mp.MP_OpenScsiDev() != 0) {
        std::vector<uint8_t> chip(image.size(), 0);
        if (MP_ReadEfuse(chip.data(), static_cast<uint32_t>(chip.size())) == 0) {
            m_ctx.host.PostErrorText(IDS_READ_EFUSE_FAIL);
        } else if (chip != image) {
            m_ctx.host.PostErrorText(IDS_COMPARE_DATA_FAIL);
        } else {
            result = 1;
        }
    }
    return result;
}

int32_t CMpFlow_Efuse::MP_WriteEfuse(const uint8_t* data, uint32_t length) {
    CTraceScope scope("CMpFlow_Efuse::MP_WriteEfuse", LOG_CAT_MP);
    ReaderChannel& ch = m_ctx.ch;
    const auto program = [&] {
        for (int call = 0; call < kWriteCalls; ++call) {
            const int32_t r =
                ZuCall(ch.m_pLib, &ZuLibTable::ZUWriteEfuse, ch.m_hDev, uint32_t{0}, length, data);
            StationClock::Sleep(kPauseMs);
            if (r == 1) {
                return true;
            }
        }
        return false;
    };
    if (program()) {
        return 1;
    }
    // A weak supply: program once more with the LDO raised, then put it back.
    uint8_t ldo = 0;
    if (ZuCall(ch.m_pLib, &ZuLibTable::ZUReadLdo, ch.m_hDev, &ldo, uint32_t{1}) == 0) {
        return 0;
    }
    TracePrint(scope, "ReadLdo : 0x%02X\n", ldo);
    if (ZuCall(ch.m_pLib, &ZuLibTable::ZUWriteLdo, ch.m_hDev, kLdoForProgramming) == 0) {
        return 0;
    }
    StationClock::Sleep(kPauseMs);
    program();
    const int32_t restored = ZuCall(ch.m_pLib, &ZuLibTable::ZUWriteLdo, ch.m_hDev, ldo);
    if (restored == 0) {
        return 0;
    }
    StationClock::Sleep(kPauseMs);
    // Whether the second programming took is for the read-back to tell.
    return restored;
}

int32_t CMpFlow_Efuse::Efuse_Update_6720(const uint8_t* current, const uint8_t* data,
                                         uint32_t length) {
    CTraceScope scope("CMpFlow_Efuse::Efuse_Update_6720", LOG_CAT_MP);
    int32_t result = 1;
    if (Efuse_SetControl(kControlProgram) != 0 && WriteReg(kRegPower, kPowerProgram) != 0) {
        StationClock::Sleep(kPauseMs);
    }
    for (uint32_t i = 0; i < length; ++i) {
        if (m_ctx.host.IsStopRequested()) {
            m_ctx.host.PostErrorText(IDS_USER_CANCEL);
            result = 0;
            break;
        }
        TracePrint(scope, "rBuf[i] == wBuf[i] %02X %02X \n", current[i], data[i]);
        if (current[i] == data[i]) {
            continue;
        }
        if (Efuse_WriteByte(i, data[i]) == 0) {
            result = 0;
            break;
        }
        TracePrint(scope, "Efuse_WriteData_USB6720 %d %02X \n", static_cast<int>(i), data[i]);
        uint8_t b = 0;
        if (Efuse_ReadByte(i, b) == 0) {
            result = 0;
            break;
        }
        TracePrint(scope, "Efuse_ReadData_USB6720 %d %02X \n", static_cast<int>(i), b);
        if (b != data[i]) {
            result = 0;
            break;
        }
    }
    if (WriteReg(kRegPower, kPowerIdle) != 0 && Efuse_SetControl(kControlIdle) != 0) {
        StationClock::Sleep(kPauseMs);
    }
    return result;
}

int32_t CMpFlow_Efuse::MP_UpdateEfuse() {
    CTraceScope scope("CMpFlow2::MP_UpdateEfuse", LOG_CAT_MP);
    const ChannelClosedAtEnd closeChannel(m_ctx.zu);
    MpFlowHost& host = m_ctx.host;
    ReaderChannel& ch = m_ctx.ch;
    const std::vector<uint8_t>& image = m_ctx.config.m_efuseData;
    int32_t result = 0;
    if (m_ctx.mp.MP_OpenScsiDev() == 0) {
        TracePrint(scope, "%s", "MP_OpenScsiDev Fail!\n");
        return 0;
    }
    const uint32_t length = static_cast<uint32_t>(image.size()) & 0xFF;
    std::vector<uint8_t> current(length, 0xFF);
    if (Is6720Family()) {
        // What the chip holds decides what may be programmed: without it the
        // update stops, as on the other chips.
        if (MP_ReadEfuse(current.data(), length) == 0) {
            result = 0;
        } else if (Efuse_CanProgram(current.data(), image.data(), length) == 0) {
            host.PostErrorText(IDS_EFUSE_ZERO_TO_ONE);
        } else {
            result = Efuse_Update_6720(current.data(), image.data(), length);
        }
    } else if (ZuCall(ch.m_pLib, &ZuLibTable::ZUReadEfuse, ch.m_hDev, uint32_t{0}, length,
                      current.data()) == 0) {
        result = 0;
    } else if (Efuse_CanProgram(current.data(), image.data(), length) == 0) {
        host.PostErrorText(IDS_EFUSE_ZERO_TO_ONE);
    } else if (MP_WriteEfuse(image.data(), length) != 0) {
        std::fill(current.begin(), current.end(), 0xFF);
        if (ZuCall(ch.m_pLib, &ZuLibTable::ZUReadEfuse, ch.m_hDev, uint32_t{0}, length,
                   current.data()) == 0 ||
            std::memcmp(current.data(), image.data(), length) != 0) {
            host.PostErrorText(IDS_COMPARE_DATA_FAIL);
        } else {
            result = 1;
        }
    }
    // A PCIe reader is not reset.
    if (result != 0 && host.PhyType() == 0 && m_reset.MP_ResetDevice(kResetSoftware) == 0) {
        host.PostErrorText(IDS_RESET_DEVICE_FAIL);
        result = 0;
    }
    return result;
}

}  // namespace qmv
