#include "cardtests/MpFlowSC.h"

#include <array>
#include <charconv>
#include <optional>
#include <string>

#include "flow/FlowTexts.h"
#include "log/Trace.h"
#include "platform/DevNodeRegistry.h"
#include "platform/FileHelpers.h"
#include "platform/StationClock.h"
#include "platform/SystemPaths.h"
#include "reader/ResultMessages.h"
#include "reader/ZuLib.h"

namespace qmv {

namespace {

constexpr uint32_t IDS_APDU_SELECT = 42956;
constexpr uint32_t IDS_CHECK_CARD_TYPE_FAIL = 42979;
constexpr uint32_t kSle4442Identity = 0xA2131091;
constexpr uint32_t kSle4428Identity = 0x92231091;
constexpr uint32_t kSleAddress = 0x80;
constexpr uint32_t kSleBytes = 0x80;
constexpr uint8_t kSlotEmpty = 2;  // SSC status byte 0
constexpr int kSleAttempts = 8;
constexpr uint32_t kPauseMs = 128;
constexpr uint16_t kMasterFile = 0x3F00;

}  // namespace

CMpFlow_SC::CMpFlow_SC(MpFlowContext& ctx, const PcscApi& api, std::chrono::milliseconds bound)
    : m_ctx(ctx), m_dev(api, bound), m_apdu(m_dev) {
    // A PC/SC call under way when the station stops is given up at once.
    m_dev.SetStopCheck([this] { return m_ctx.host.IsStopRequested(); });
}

// ------------------------------------------------------------ waits

int32_t CMpFlow_SC::WaitPcsc(bool insert, uint32_t kind) {
    const int32_t result = m_ctx.vkl.WaitCardPresence(
        insert, kind, insert ? "CMpFlow_SC::SC_WaitInsertCard" : "CMpFlow_SC::SC_WaitRemoveCard",
        [this] {
            // What stood in the way is this poll's.
            m_dev.ForgetFailure();
            // A context given up to a call that did not answer, or never
            // made, is made anew: a service that answers again (or starts)
            // during the wait is used.
            if (m_dev.Context() == 0 && m_dev.SC_EstablishContext() == 0) {
                return m_dev.NoAnswer() ? CVklFun::Presence::PollFailed : CVklFun::Presence::Absent;
            }
            // The reader is found and its card answers; a reader taken away
            // is only a card not there. A service that does not answer says
            // nothing of the card: the wait goes on, and runs out.
            if (m_dev.SC_FindReader() != 0 && m_dev.SC_Connect() != 0) {
                return CVklFun::Presence::Present;
            }
            if (m_dev.IsContextLost()) {
                m_dev.SC_Cleanup();  // the next poll makes a new one
            }
            return m_dev.NoAnswer() ? CVklFun::Presence::PollFailed : CVklFun::Presence::Absent;
        });
    if (result != 0) {
        m_ctx.m_nScCard = insert ? static_cast<uint8_t>(kind) : kNoCard;
    }
    return result;
}

int32_t CMpFlow_SC::WaitSle(bool insert, uint32_t kind) {
    const int32_t result = m_ctx.vkl.WaitCardPresence(
        insert, kind, insert ? "CMpFlow_SC::SLE_WaitInsertCard" : "CMpFlow_SC::SLE_WaitRemoveCard",
        [this] {
            return SLE_IsCardPresent() != 0 ? CVklFun::Presence::Present
                                            : CVklFun::Presence::Absent;
        });
    if (result != 0) {
        m_ctx.m_nScCard = insert ? static_cast<uint8_t>(kind) : kNoCard;
    }
    return result;
}

int32_t CMpFlow_SC::SC_WaitInsertCard(uint32_t kind) {
    return WaitPcsc(true, kind);
}
int32_t CMpFlow_SC::SC_WaitRemoveCard(uint32_t kind) {
    return WaitPcsc(false, kind);
}
int32_t CMpFlow_SC::SLE_WaitInsertCard(uint32_t kind) {
    return WaitSle(true, kind);
}
int32_t CMpFlow_SC::SLE_WaitRemoveCard(uint32_t kind) {
    return WaitSle(false, kind);
}

// ------------------------------------------------------------ SLE

int32_t CMpFlow_SC::SLE_IsCardPresent() {
    CTraceScope scope("CMpFlow_SC::SLE_IsCardPresent", LOG_CAT_MP);
    ReaderChannel& ch = m_ctx.ch;
    int32_t result = 0;
    if (ZuCall(ch.m_pLib, &ZuLibTable::ZUSleInit, ch.m_hDev) == 0) {
        TracePrint(scope, "%s", "ZULib_SLE_Init Fail!\n");
    } else {
        std::array<uint8_t, 16> status{};
        result =
            ZuCall(ch.m_pLib, &ZuLibTable::ZUSSCGetStatus, ch.m_hDev, status.data(), uint32_t{16});
        if (result == 0) {
            TracePrint(scope, "ZULIB_SSC_GETSTATUS Fail!\n");
        } else if (status[0] == kSlotEmpty) {
            result = 0;
        }
    }
    ZuCall(ch.m_pLib, &ZuLibTable::ZUSleUninit, ch.m_hDev);
    return result;
}

int32_t CMpFlow_SC::CheckSle(bool sle4442) {
    ReaderChannel& ch = m_ctx.ch;
    // The two card types differ only in their operations and identity.
    const auto verify = sle4442 ? &ZuLibTable::ZUSle4442VerifyPSC : &ZuLibTable::ZUSle4428VerifyPSC;
    const auto write = sle4442 ? &ZuLibTable::ZUSle4442Write : &ZuLibTable::ZUSle4428Write;
    const auto read = sle4442 ? &ZuLibTable::ZUSle4442Read : &ZuLibTable::ZUSle4428Read;
    std::array<uint8_t, kSleBytes> written{};
    written.fill(0x55);
    std::array<uint8_t, kSleBytes> back{};
    if (ZuCall(ch.m_pLib, &ZuLibTable::ZUSleInit, ch.m_hDev) == 0) {
        TraceLine("CMpFlow_SC::SLE_CheckSLE4442Ex", LOG_CAT_MP, "ZULib_SLE_Init Fail!\n");
        return 0;
    }
    int32_t result = 0;
    uint32_t identity = 0;
    if (m_ctx.zu.ZUFun_SleGetCardTypeEx(identity) == 0) {
        TraceLine("CMpFlow_SC::SLE_CheckSLE4442Ex", LOG_CAT_MP, "ZULib_SLE_GetCardType Fail!\n");
    } else if (identity != (sle4442 ? kSle4442Identity : kSle4428Identity)) {
        m_ctx.host.PostErrorText(IDS_CHECK_CARD_TYPE_FAIL);
    } else if (ZuCall(ch.m_pLib, verify, ch.m_hDev, m_ctx.config.m_slePsc.data()) == 0) {
        TraceLine("CMpFlow_SC::SLE_CheckSLE4442Ex", LOG_CAT_MP, "ZULib_SLE4442_VerifyPSC Fail!\n");
    } else if (ZuCall(ch.m_pLib, write, ch.m_hDev, kSleAddress, kSleBytes,
                      static_cast<const uint8_t*>(written.data())) == 0 ||
               ZuCall(ch.m_pLib, read, ch.m_hDev, kSleAddress, kSleBytes, back.data()) == 0) {
        result = 0;
    } else if (back != written) {
        m_ctx.host.PostErrorText(IDS_COMPARE_DATA_FAIL);
    } else {
        result = 1;
    }
    ZuCall(ch.m_pLib, &ZuLibTable::ZUSleUninit, ch.m_hDev);
    return result;
}

int32_t CMpFlow_SC::SLE_CheckSLE4442Ex() {
    CTraceScope scope("CMpFlow_SC::SLE_CheckSLE4442Ex", LOG_CAT_MP);
    return CheckSle(true);
}

int32_t CMpFlow_SC::SLE_CheckSLE4428Ex() {
    return CheckSle(false);
}

int32_t CMpFlow_SC::TestSle(uint32_t kind) {
    const ChannelClosedAtEnd closeChannel(m_ctx.zu);
    MpFlowHost& host = m_ctx.host;
    int32_t result = 1;
    if (m_ctx.m_nScCard != kNoCard) {
        result = MP_RemoveScCard();
    }
    if (result != 0) {
        if (m_ctx.mp.MP_OpenSleDev() == 0) {
            return 0;
        }
        result = SLE_WaitInsertCard(kind);
        if (result != 0) {
            host.PostResult(WM_RESULT_TEST, IDS_TEST_READ_WRITE);
            result = 0;
            for (int attempt = 0; attempt < kSleAttempts; ++attempt) {
                if (attempt > 0) {
                    if (host.IsStopRequested()) {
                        break;
                    }
                    StationClock::Sleep(kPauseMs);
                }
                if ((kind == kSle5542 ? SLE_CheckSLE4442Ex() : SLE_CheckSLE4428Ex()) == 1) {
                    result = 1;
                    break;
                }
            }
            if (result != 0 && m_ctx.config.m_bRemove == 1) {
                result = SLE_WaitRemoveCard(kind);
            }
        }
    }
    return result;
}

int32_t CMpFlow_SC::MP_TestSle5542() {
    return TestSle(kSle5542);
}

int32_t CMpFlow_SC::MP_TestSle5528() {
    return TestSle(kSle5528);
}

// ------------------------------------------------------------ PC/SC cards

int32_t CMpFlow_SC::MP_SelectMF() {
    m_ctx.host.PostResult(WM_RESULT_TEST, IDS_APDU_SELECT);
    return m_apdu.APDU_Select(kMasterFile);
}

void CMpFlow_SC::IdentifyReaderDevice() {
    // The reader's USB device in sysfs: its serial number, bus and address.
    const std::optional<std::string> path = m_ctx.devices.PathOf(m_ctx.ch.m_devInst);
    const auto attr = [&path](const char* name) {
        std::string value;
        if (!path || !ReadWholeFile(SysfsRoot() + "/" + *path + "/" + name, value)) {
            return std::string();
        }
        while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) {
            value.pop_back();
        }
        return value;
    };
    const auto number = [&attr](const char* name) {
        const std::string text = attr(name);
        int value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        return ec == std::errc() && end == text.data() + text.size() ? value : 0;
    };
    m_dev.SetReaderDevice(attr("serial"), UsbChannelId(number("busnum"), number("devnum")));
}

int32_t CMpFlow_SC::Explained(bool cardTest, const std::function<int32_t()>& part) {
    m_dev.ForgetFailure();
    const int32_t result = part();
    // A stop says so itself ("User Cancel!"), and the worker records it.
    if (result == 0 && m_dev.FailureId() != 0 && !m_ctx.host.IsStopRequested() &&
        (cardTest || m_dev.IsServiceFailure())) {
        TraceLine("CMpFlow_SC", LOG_CAT_MP, "smart-card item failed on PC/SC: %s\n",
                  m_dev.FailureText().c_str());
        m_ctx.host.PostErrorText(m_dev.FailureId());
    }
    return result;
}

int32_t CMpFlow_SC::TestPcscCard(uint32_t kind) {
    IdentifyReaderDevice();
    int32_t result = 1;
    if (m_ctx.m_nScCard != kNoCard) {
        result = MP_RemoveScCard();
    }
    if (result != 0) {
        m_dev.SC_Cleanup();
        m_dev.SC_EstablishContext();
        result = Explained(false, [this, kind] { return SC_WaitInsertCard(kind); });
        if (result != 0) {
            result = Explained(true, [this, kind] {
                return kind == kSim ? SIM_TestRecord(m_apdu, [this] { return m_ctx.host.Rand(); })
                                    : MP_SelectMF();
            });
            if (result != 0 && m_ctx.config.m_bRemove == 1) {
                result = Explained(false, [this, kind] { return SC_WaitRemoveCard(kind); });
            }
        }
    }
    m_dev.SC_Cleanup();
    return result;
}

int32_t CMpFlow_SC::MP_TestSim() {
    CTraceScope scope("CMpFlow_SC::MP_TestSim", LOG_CAT_MP);
    return TestPcscCard(kSim);
}

int32_t CMpFlow_SC::MP_TestSmartCard() {
    CTraceScope scope("CMpFlow_SC::MP_TestSmartCard", LOG_CAT_MP);
    return TestPcscCard(kSmartCard);
}

int32_t CMpFlow_SC::SC_IsCardPresent() {
    IdentifyReaderDevice();
    m_dev.SC_Init();
    const int32_t present = m_dev.SC_FindReader() != 0 && m_dev.SC_Connect() != 0 ? 1 : 0;
    m_dev.SC_Cleanup();
    return present;
}

int32_t CMpFlow_SC::SC_TestPresentCard(uint32_t kind) {
    IdentifyReaderDevice();
    int32_t result = Explained(false, [this] {
        m_dev.SC_Init();
        return m_dev.SC_FindReader() != 0 && m_dev.SC_Connect() != 0 ? 1 : 0;
    });
    if (result != 0) {
        result = Explained(true, [this, kind] {
            return kind == kSim ? SIM_TestRecord(m_apdu, [this] { return m_ctx.host.Rand(); })
                                : MP_SelectMF();
        });
    }
    m_dev.SC_Cleanup();
    return result;
}

int32_t CMpFlow_SC::MP_RemoveScCard() {
    const uint32_t kind = m_ctx.m_nScCard;
    int32_t result = 1;
    if (kind == kSim || kind == kSmartCard) {
        IdentifyReaderDevice();
        m_dev.SC_Init();
        result = Explained(false, [this, kind] { return SC_WaitRemoveCard(kind); });
        m_dev.SC_Cleanup();
    } else if (kind == kSle5542 || kind == kSle5528) {
        m_ctx.mp.MP_OpenSleDev();
        result = SLE_WaitRemoveCard(kind);
        m_ctx.zu.ZUFun_Close();
    }
    return result;
}

}  // namespace qmv
