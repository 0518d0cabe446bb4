#include "cardtests/MpFlowLed.h"

#include "config/CardTypes.h"
#include "flow/FlowTexts.h"
#include "log/Trace.h"
#include "reader/ResultMessages.h"
#include "reader/ZuLib.h"

namespace qmv {

namespace {

// Status bytes 7 and 8: the firmware version, big-endian.
constexpr size_t kStatusFirmwareHigh = 7;
constexpr size_t kStatusFirmwareLow = 8;

// The firmware's LED register set, by firmware version.
struct LedRegisterSet {
    uint16_t firmware;
    std::array<uint16_t, 4> registers;
};
constexpr std::array<LedRegisterSet, 2> kLedSets = {{
    {0x3A63, {0xD175, 0xD17F, 0xD171, 0x0050}},
    {0x3A62, {0xD0B8, 0xD0BF, 0xD0B4, 0x0050}},
}};

// Buffer size of the one-byte register reads and writes.
constexpr uint32_t kRegisterBuffer = 16;

constexpr int32_t kPhyUsb = 0;
constexpr int32_t kPhyPcie = 1;

// MP_PopLedKey's answers.
constexpr int32_t kKeyNone = 0;
constexpr int32_t kKeyLit = 1;
constexpr int32_t kKeyNotLit = 2;

}  // namespace

int32_t CMpFlow_LED::MP_TestLed() {
    CTraceScope scope("CMpFlow_LED::MP_TestLed", LOG_CAT_MP);
    const ChannelClosedAtEnd closeChannel(m_ctx.zu);
    MpFlowHost& host = m_ctx.host;
    if (m_ctx.mp.MP_OpenScsiDev() == 0) {
        host.PostErrorText(IDS_OPEN_READER_FAIL);
        return 0;
    }
    int32_t result = 0;
    const int32_t phy = host.PhyType();
    if (phy == kPhyUsb) {
        result = MP_LedOnByRegister();
    } else if (phy == kPhyPcie) {
        result = MP_LedOnByCommand();
    } else {
        // No way to light the LED of a bus this station does not know.
        host.PostErrorText(IDS_NOT_SUPPORT);
    }
    return result;
}

int32_t CMpFlow_LED::MP_SaveLedRegisters() {
    CTraceScope scope("CMpFlow_LED::MP_SaveLedRegisters", LOG_CAT_MP);
    ReaderChannel& ch = m_ctx.ch;
    m_ctx.zu.ZUFun_GetStatus();
    const uint16_t firmware = static_cast<uint16_t>(ch.m_Status[kStatusFirmwareHigh] << 8 |
                                                    ch.m_Status[kStatusFirmwareLow]);
    const LedRegisterSet* set = nullptr;
    for (const LedRegisterSet& s : kLedSets) {
        if (s.firmware == firmware) {
            set = &s;
        }
    }
    if (set == nullptr) {
        TracePrint(scope, "Firmware %04X has no LED register set\n", unsigned{firmware});
        m_ctx.host.PostErrorText(IDS_FW_NOT_SUPPORT);
        return 0;
    }
    m_LedSave.addresses = set->registers;
    for (size_t i = 0; i <= m_LedSave.addresses.size(); ++i) {
        const uint16_t address =
            i < m_LedSave.addresses.size() ? m_LedSave.addresses[i] : kGpioRegister;
        uint8_t buffer[kRegisterBuffer] = {};
        ZuCall(ch.m_pLib, &ZuLibTable::ZUReadMem, ch.m_hDev, address, uint32_t{1}, buffer,
               kRegisterBuffer);
        m_LedSave.values[i] = buffer[0];
    }
    for (const uint16_t address : m_LedSave.addresses) {
        const uint8_t buffer[kRegisterBuffer] = {};
        ZuCall(ch.m_pLib, &ZuLibTable::ZUWriteMem, ch.m_hDev, address, uint32_t{1}, buffer,
               kRegisterBuffer);
    }
    return 1;
}

int32_t CMpFlow_LED::MP_RestoreLedRegisters() {
    CTraceScope scope("CMpFlow_LED::MP_RestoreLedRegisters", LOG_CAT_MP);
    ReaderChannel& ch = m_ctx.ch;
    for (size_t i = 0; i <= m_LedSave.addresses.size(); ++i) {
        const uint16_t address =
            i < m_LedSave.addresses.size() ? m_LedSave.addresses[i] : kGpioRegister;
        uint8_t buffer[kRegisterBuffer] = {};
        buffer[0] = m_LedSave.values[i];
        ZuCall(ch.m_pLib, &ZuLibTable::ZUWriteMem, ch.m_hDev, address, uint32_t{1},
               static_cast<const uint8_t*>(buffer), kRegisterBuffer);
    }
    return 1;
}

int32_t CMpFlow_LED::MP_LedOnByRegister() {
    CTraceScope scope("CMpFlow_LED::MP_LedOnByRegister", LOG_CAT_MP);
    if (MP_SaveLedRegisters() == 0) {
        return 0;
    }
    ReaderChannel& ch = m_ctx.ch;
    uint8_t buffer[kRegisterBuffer] = {};
    buffer[0] = static_cast<uint8_t>(m_LedSave.values.back() & ~kLedBit);
    ZuCall(ch.m_pLib, &ZuLibTable::ZUWriteMem, ch.m_hDev, kGpioRegister, uint32_t{1},
           static_cast<const uint8_t*>(buffer), kRegisterBuffer);
    const int32_t result = AskOperator();
    MP_RestoreLedRegisters();
    return result;
}

int32_t CMpFlow_LED::MP_LedOnByCommand() {
    CTraceScope scope("CMpFlow_LED::MP_LedOnByCommand", LOG_CAT_MP);
    ReaderChannel& ch = m_ctx.ch;
    if (ZuCall(ch.m_pLib, &ZuLibTable::ZUSetLed, ch.m_hDev, uint32_t{1}, uint32_t{1}) == 0) {
        TracePrint(scope, "%s", "ZULib_SetLed Fail!\n");
        return 0;
    }
    const int32_t result = AskOperator();
    ZuCall(ch.m_pLib, &ZuLibTable::ZUSetLed, ch.m_hDev, uint32_t{0}, uint32_t{0});
    return result;
}

int32_t CMpFlow_LED::AskOperator() {
    MP_ClearKeyQueue();
    m_ctx.host.PostResult(WM_RESULT_INPUT_BEGIN, 0);
    const int32_t result = MP_WaitLedAnswer();
    m_ctx.host.PostResult(WM_RESULT_INPUT_END, 0);
    return result;
}

void CMpFlow_LED::MP_ClearKeyQueue() {
    m_ctx.keys.Clear();
}

int32_t CMpFlow_LED::MP_PopLedKey() {
    // Keep the keyboard focus on the panel while the operator answers.
    m_ctx.host.PostResult(WM_RESULT_INPUT_FOCUS, 0);
    const auto key = m_ctx.keys.Pop();
    if (!key) {
        return kKeyNone;
    }
    switch (*key) {
        case u'\r':
        case u' ':
            return kKeyLit;
        case u'F':
        case u'C':
        case u'f':
        case u'c':
            return kKeyNotLit;
        default:
            return kKeyNone;
    }
}

int32_t CMpFlow_LED::MP_WaitLedAnswer() {
    CTraceScope scope("CMpFlow_LED::MP_WaitLedAnswer", LOG_CAT_MP);
    MpFlowHost& host = m_ctx.host;
    return m_wait.Run(
        [this] {
            switch (MP_PopLedKey()) {
                case kKeyLit:
                    return COperatorWait::Poll::Done(1);
                case kKeyNotLit:
                    return COperatorWait::Poll::Done(0);
                default:
                    return COperatorWait::Poll::Waiting();
            }
        },
        [&host] {
            host.PostResult(WM_RESULT_WAIT, IDS_LED_LIT_KEYS);
            host.PostResult(WM_RESULT_WAIT, IDS_LED_NOT_LIT_KEYS);
            host.PostResult(WM_RESULT_WAIT, IDS_PRESS_KEY);
            host.PostResult(WM_RESULT_PICTURE, CARD_LED_ON);
        });
}

}  // namespace qmv
