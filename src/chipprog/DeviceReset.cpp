#include "chipprog/DeviceReset.h"

#include "flow/FlowTexts.h"
#include "log/Trace.h"
#include "platform/Messages.h"
#include "platform/StationClock.h"
#include "reader/ResultMessages.h"
#include "reader/ZuLib.h"

namespace qmv {

namespace {

constexpr uint32_t kPauseMs = 128;
constexpr uint32_t kAfterResetMs = 256;
constexpr uint32_t kBackPollMs = 512;
constexpr int kResetAttempts = 2;
// The reader gets 65 polls of 512 ms (about half a minute) to come back.
constexpr int kBackPolls = 65;

}  // namespace

int32_t CMpDeviceReset::MP_SendReset(uint32_t kind) {
    const ChannelClosedAtEnd closeChannel(m_ctx.zu);
    ReaderChannel& ch = m_ctx.ch;
    uint8_t buffer[16] = {};
    int32_t result = 0;
    switch (kind) {
        case kResetSoftware:
            result = ZuCall(ch.m_pLib, &ZuLibTable::ZUSwReset, ch.m_hDev, buffer,
                            uint32_t{sizeof(buffer)});
            break;
        case kResetToRom:
            result = ZuCall(ch.m_pLib, &ZuLibTable::ZUResetRom, ch.m_hDev, buffer,
                            uint32_t{sizeof(buffer)});
            break;
        case kResetDmRom:
            result = ZuCall(ch.m_pLib, &ZuLibTable::ZUDmResetRom, ch.m_hDev);
            break;
        case kResetDmFlash:
            result = ZuCall(ch.m_pLib, &ZuLibTable::ZUDmResetFlash, ch.m_hDev);
            break;
        case kResetRst2FlashCode0:
            result = ZuCall(ch.m_pLib, &ZuLibTable::ZURst2FlashCode_37, ch.m_hDev, uint32_t{0});
            break;
        case kResetRst2FlashCode1:
            result = ZuCall(ch.m_pLib, &ZuLibTable::ZURst2FlashCode_37, ch.m_hDev, uint32_t{1});
            break;
        default:
            break;
    }
    // The reader restarts: the old handle leads nowhere.
    return result;
}

int32_t CMpDeviceReset::MP_WaitReaderBack() {
    CTraceScope scope("CMpFlow_Flash::MP_WaitReaderBack", LOG_CAT_MP);
    MpFlowHost& host = m_ctx.host;
    const DevInst old = host.ReaderInstance();
    if (old == 0) {
        StationClock::Sleep(kBackPollMs);
        return 1;
    }
    host.SetReaderInstance(0);
    host.PostController(WM_QMV_DEV_REENUM, host.TopologyKey(), static_cast<intptr_t>(old));
    DevInst now = 0;
    for (int poll = 0; poll < kBackPolls && now == 0; ++poll) {
        if (host.IsStopRequested()) {
            host.PostErrorText(IDS_USER_CANCEL);
            break;
        }
        StationClock::Sleep(kBackPollMs);
        now = host.ReaderInstance();
    }
    if (now == 0) {
        // Never found again: the record keeps the reader it had.
        if (host.ReaderInstance() == 0) {
            host.SetReaderInstance(old);
        }
        TracePrint(scope, "reader %X not back\n", old);
        return 0;
    }
    TracePrint(scope, "reader %X back as %X\n", old, now);
    // The channel opens only interfaces of the reader as it is now.
    m_ctx.ch.m_devInst = now;
    return 1;
}

int32_t CMpDeviceReset::MP_ResetDevice(uint32_t kind) {
    CTraceScope scope("CMpFlow_Flash::MP_ResetDevice", LOG_CAT_MP);
    MpFlowHost& host = m_ctx.host;
    host.PostResult(WM_RESULT_TEST, IDS_RESET_DEVICE);
    host.IncrementResetCount();
    StationClock::Sleep(kPauseMs);
    int32_t result = 0;
    for (int attempt = 0; attempt < kResetAttempts; ++attempt) {
        if (host.IsStopRequested()) {
            break;
        }
        if (MP_SendReset(kind) == 1) {
            result = 1;
            break;
        }
        StationClock::Sleep(kPauseMs);
    }
    StationClock::Sleep(kAfterResetMs);
    TracePrint(scope, "reset 0x%02X: %d\n", kind, result);
    if (result != 0) {
        result = MP_WaitReaderBack();
        if (result != 0) {
            result = m_ctx.mp.MP_WaitScsiDev();
        }
    }
    host.DecrementResetCount();
    StationClock::Sleep(kPauseMs);
    return result;
}

int32_t CMpDeviceReset::MP_OpenRomDev() {
    MpFlowHost& host = m_ctx.host;
    if (m_ctx.mp.MP_OpenScsiDev() == 0) {
        host.PostErrorText(IDS_OPEN_READER_FAIL);
        return 0;
    }
    uint32_t flashCode = 1;
    m_ctx.zu.ZUFun_GetCodeSource(flashCode);
    if (flashCode == 0) {
        return 1;  // the ROM code runs already
    }
    m_ctx.zu.ZUFun_ClearBootFlag();
    const int32_t result = MP_ResetDevice(kResetToRom);
    if (result == 0) {
        host.PostErrorText(IDS_RESET_DEVICE_FAIL);
    }
    return result;
}

}  // namespace qmv
