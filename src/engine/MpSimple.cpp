#include "engine/MpSimple.h"

#include "cardtests/MpFlowMem.h"
#include "cardtests/MpFlowSC.h"
#include "log/Trace.h"
#include "platform/Messages.h"
#include "reader/ZuLib.h"

namespace qmv {

namespace {

// Unit status bytes.
constexpr size_t kStatusUnit = 4;
constexpr size_t kStatusReady = 12;

constexpr uint8_t kAnyUnit = 0xFF;
// No reader has more units than this; the search ends there in any case.
constexpr uint32_t kMaxUnits = 16;

// Step pictures of the chip steps.
constexpr uintptr_t kPictureDeviceCheck = 34;
constexpr uintptr_t kPictureEfuse = 35;
constexpr uintptr_t kPictureFlash = 36;
constexpr uintptr_t kPictureEeprom = 37;

}  // namespace

uint8_t SimpleCardKindOf(const CardTestEntry& item) {
    if (item.isMemoryCard == 1) {
        return kSimpleMemoryCard;
    }
    switch (item.cardType) {
        case CARD_SMART_CARD:
            return kSimpleSmartCard;
        case CARD_SIM:
            return kSimpleSim;
        case CARD_SLE5542:
            return kSimpleSle5542;
        case CARD_SLE5528:
            return kSimpleSle5528;
        default:
            return kSimpleNone;
    }
}

int32_t CMpSimple::SimpleMp_BuildSteps(const SimpleChipSteps& chip) {
    CTraceScope scope("CMpSimple::SimpleMp_BuildSteps", LOG_CAT_MP);
    const std::vector<CardTestEntry>& items = m_ctx.config.m_cardList;
    m_nStepTotal = static_cast<uint32_t>(items.size());
    m_bHasChipProgStep = 0;
    m_bHasChipTestStep = 0;
    m_nStepIndex = 0;
    m_nCardIndex = 0;
    // One chip-programming step at most: the first that applies.
    const uintptr_t chipPicture = chip.efuse    ? kPictureEfuse
                                  : chip.flash  ? kPictureFlash
                                  : chip.eeprom ? kPictureEeprom
                                                : 0;
    if (chipPicture != 0) {
        m_ctx.host.PostPicture(WM_PIC_ADD, chipPicture);
        ++m_nStepTotal;
        m_bHasChipProgStep = 1;
    }
    if (chip.deviceCheck) {
        m_ctx.host.PostPicture(WM_PIC_ADD, kPictureDeviceCheck);
        ++m_nStepTotal;
        m_bHasChipTestStep = 1;
    }
    for (const CardTestEntry& item : items) {
        m_ctx.host.PostPicture(WM_PIC_ADD, static_cast<uintptr_t>(item.cardType));
    }
    TracePrint(scope, "%u steps, chip programming %d, device check %d\n", m_nStepTotal,
               m_bHasChipProgStep, m_bHasChipTestStep);
    return 1;
}

const CardTestEntry* CMpSimple::CurrentItem() const {
    const std::vector<CardTestEntry>& items = m_ctx.config.m_cardList;
    return m_nCardIndex < items.size() ? &items[m_nCardIndex] : nullptr;
}

uint8_t CMpSimple::SimpleMp_CurrentCardKind() const {
    const CardTestEntry* item = CurrentItem();
    return item != nullptr ? SimpleCardKindOf(*item) : uint8_t{kSimpleNone};
}

int32_t CMpSimple::MatchCardType(const CardTestEntry& item) {
    ReaderChannel& ch = m_ctx.ch;
    if (!m_ctx.host.IsFileTestSelected() && ch.m_nOpenType != kOpenTypeDisk) {
        ZuCall(ch.m_pLib, &ZuLibTable::ZUTestUnityReady, ch.m_hDev);
    }
    uint8_t status[16] = {};
    if (ZuCall(ch.m_pLib, &ZuLibTable::ZUReadStatus, ch.m_hDev, status, uint32_t{sizeof(status)}) ==
            0 ||
        status[kStatusReady] == 0) {
        return 0;
    }
    uint8_t type = item.socketGroup;
    uint8_t detail = item.mediaCode;
    uint8_t third = item.attr7;
    if (m_mem.VKL_GetCardType(type, detail, third) == 0) {
        return 0;
    }
    return type == item.socketGroup &&
                   (detail == item.mediaCode || m_ctx.config.m_bDetailCardType == 0)
               ? 1
               : 0;
}

int32_t CMpSimple::SearchUnits(const CardTestEntry& item, bool test) {
    const ChannelClosedAtEnd closeChannel(m_ctx.zu);
    ReaderChannel& ch = m_ctx.ch;
    uint32_t index = 0;
    for (uint32_t tried = 0; tried < kMaxUnits; ++tried) {
        if (m_ctx.mp.MP_OpenVklDisk(index) != 1) {
            return 0;
        }
        ++index;
        uint8_t status[16] = {};
        const bool statusRead = ZuCall(ch.m_pLib, &ZuLibTable::ZUReadStatus, ch.m_hDev, status,
                                       uint32_t{sizeof(status)}) != 0;
        const bool qualifies =
            item.lun == kAnyUnit || (statusRead && status[kStatusUnit] == item.lun);
        int32_t result = 0;
        if (qualifies && MatchCardType(item) == 1) {
            if (!test) {
                result = 1;
            } else {
                // The file tests find the card's volume by its unit.
                CardTestEntry onUnit = item;
                if (statusRead) {
                    onUnit.lun = status[kStatusUnit];
                }
                result = m_mem.MP_CheckCard(onUnit) != 0 ? 1 : 0;
            }
        }
        m_ctx.zu.ZUFun_Close();
        if (result == 1) {
            return 1;
        }
    }
    return 0;
}

int32_t CMpSimple::IsMemCardPresent() {
    const CardTestEntry* item = CurrentItem();
    return item != nullptr ? SearchUnits(*item, false) : 0;
}

int32_t CMpSimple::SimpleMp_TestMemCard() {
    const CardTestEntry* item = CurrentItem();
    return item != nullptr ? SearchUnits(*item, true) : 0;
}

int32_t CMpSimple::IsScCardPresent() {
    return m_sc.SC_IsCardPresent();
}

int32_t CMpSimple::SimpleMp_TestSmartCard() {
    return m_sc.SC_TestPresentCard(CMpFlow_SC::kSmartCard);
}

int32_t CMpSimple::SimpleMp_TestSim() {
    return m_sc.SC_TestPresentCard(CMpFlow_SC::kSim);
}

int32_t CMpSimple::IsSleCardPresent() {
    const ChannelClosedAtEnd closeChannel(m_ctx.zu);
    int32_t result = 0;
    if (m_ctx.mp.MP_OpenSleDev() == 1) {
        result = m_sc.SLE_IsCardPresent() != 0 ? 1 : 0;
    }
    return result;
}

int32_t CMpSimple::SimpleMp_IsCardPresent() {
    switch (SimpleMp_CurrentCardKind()) {
        case kSimpleMemoryCard:
            return IsMemCardPresent();
        case kSimpleSmartCard:
        case kSimpleSim:
            return IsScCardPresent();
        case kSimpleSle5528:
        case kSimpleSle5542:
            return IsSleCardPresent();
        default:
            return 0;
    }
}

int32_t CMpSimple::TestSle(bool sle4442) {
    const ChannelClosedAtEnd closeChannel(m_ctx.zu);
    int32_t result = 0;
    if (m_ctx.mp.MP_OpenSleDev() == 1) {
        result = sle4442 ? m_sc.SLE_CheckSLE4442Ex() : m_sc.SLE_CheckSLE4428Ex();
    }
    return result != 0 ? 1 : 0;
}

int32_t CMpSimple::SimpleMp_TestCard() {
    switch (SimpleMp_CurrentCardKind()) {
        case kSimpleMemoryCard:
            return SimpleMp_TestMemCard();
        case kSimpleSmartCard:
            return SimpleMp_TestSmartCard() != 0 ? 1 : 0;
        case kSimpleSim:
            return SimpleMp_TestSim() != 0 ? 1 : 0;
        case kSimpleSle5542:
            return TestSle(true);
        case kSimpleSle5528:
            return TestSle(false);
        default:
            return 0;
    }
}

}  // namespace qmv
