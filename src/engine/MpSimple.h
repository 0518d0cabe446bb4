#pragma once

#include <cstdint>

#include "config/CardTypes.h"
#include "flow/MpFlowContext.h"

namespace qmv {

class CMpFlow_Mem;
class CMpFlow_SC;

// Card kinds of Simple mode: how a card item's presence is seen and tested.
enum SimpleCardKind : uint8_t {
    kSimpleMemoryCard = 1,
    kSimpleSmartCard = 17,
    kSimpleSim = 18,
    kSimpleSle5528 = 40,
    kSimpleSle5542 = 66,
    kSimpleNone = 255,
};

// The kind of a card item: memory cards by their flag, the smart cards by
// type; any other item has none (it is never present).
uint8_t SimpleCardKindOf(const CardTestEntry& item);

// Which chip steps a Simple sequence starts with, from the run's settings.
struct SimpleChipSteps {
    bool efuse = false;        // Check EFUSE or Update EFUSE
    bool flash = false;        // Check FLASH or Update FLASH
    bool eeprom = false;       // Check EEPROM or Update EEPROM
    bool deviceCheck = false;  // any of the five device checks
};

// Simple mode on worker 0: one reader, a fixed sequence of steps (at most
// one chip-programming step, the device-check step, then one step per card
// item) that the operator goes through over and over, each step marked on
// the picture panel. Presence and tests work without prompts: the operator
// follows the pictures.
class CMpSimple {
public:
    CMpSimple(MpFlowContext& ctx, CMpFlow_Mem& mem, CMpFlow_SC& sc)
        : m_ctx(ctx), m_mem(mem), m_sc(sc) {}

    // The step sequence and its pictures (one WM_PIC_ADD each); always 1.
    int32_t SimpleMp_BuildSteps(const SimpleChipSteps& chip);
    // The kind of the card item at m_nCardIndex; kSimpleNone past the list.
    uint8_t SimpleMp_CurrentCardKind() const;

    // Presence of the current card (1 present).
    int32_t IsMemCardPresent();
    int32_t IsScCardPresent();
    int32_t IsSleCardPresent();
    // Presence by the current card's kind; kinds without a check are never
    // present.
    int32_t SimpleMp_IsCardPresent();
    int32_t SimpleMp_IsCardAbsent() { return SimpleMp_IsCardPresent() == 0 ? 1 : 0; }

    // Tests of the current card (1 pass).
    int32_t SimpleMp_TestMemCard();
    int32_t SimpleMp_TestSmartCard();
    int32_t SimpleMp_TestSim();
    // The test by the current card's kind, SLE cards on their own channel.
    int32_t SimpleMp_TestCard();

    // Whether the open unit holds a card of the item's type (and sub-type
    // when `DetailCardType` is on).
    int32_t MatchCardType(const CardTestEntry& item);

    // Progress through the sequence.
    uint32_t m_nStepTotal = 0;
    uint32_t m_nStepIndex = 0;
    uint32_t m_nCardIndex = 0;
    int32_t m_bHasChipProgStep = 0;
    int32_t m_bHasChipTestStep = 0;

private:
    const CardTestEntry* CurrentItem() const;
    // The units of the reader, one after another: the first qualifying unit
    // with a card of the item's type (and, with `test`, whose card passes
    // the memory-card test) gives 1.
    int32_t SearchUnits(const CardTestEntry& item, bool test);
    int32_t TestSle(bool sle4442);

    MpFlowContext& m_ctx;
    CMpFlow_Mem& m_mem;
    CMpFlow_SC& m_sc;
};

}  // namespace qmv
