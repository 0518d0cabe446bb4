#pragma once

#include <cstdint>

#include "cardtests/FileCopyTest.h"
#include "config/CardTypes.h"
#include "flow/MpFlowContext.h"
#include "log/Trace.h"

namespace qmv {

// The memory-card test of one card item: the operator is asked for the card,
// the station makes sure it is the right kind in the right LUN, checks it
// and (when the settings say so) waits until it is taken out again. Cards
// that stay in are remembered per LUN (`m_LunCard`), so that a card left in
// a slot is asked out before the next card for that slot is asked in.
// Operations return non-zero on success.
class CMpFlow_Mem {
public:
    explicit CMpFlow_Mem(MpFlowContext& ctx) : m_ctx(ctx), m_else(ctx) {}

    // The whole test of one item, on a channel opened to its LUN and closed
    // again at the end.
    int32_t MP_TestMemCard(const CardTestEntry& item);
    // Prompts for the card; a wrong card is asked out again, and the second
    // wrong card ends the wait.
    int32_t Wait_InsertMemCard(const CardTestEntry& item);
    int32_t Wait_RemoveMemCard(const CardTestEntry& item);
    // The checks on the inserted card, each announced as a test line; the
    // first failure ends them with its error line.
    int32_t MP_CheckCard(const CardTestEntry& item);
    int32_t MP_CheckBusWidth(uint8_t width, uint8_t detail);
    int32_t MP_CheckCardMode(uint8_t mode, uint8_t detail);
    // Asks every card of the reader out (the memory half of "Remove All Card").
    int32_t MP_RemoveAllMemCards();

    // The reader's type and detail code of the inserted card; the three
    // bytes go in with the item's codes.
    int32_t VKL_GetCardType(uint8_t& type, uint8_t& detail, uint8_t& third);

    CMpFlow_Else& Else() { return m_else; }

private:
    // Steps 2 to 5 of the card test, on the item's open LUN.
    int32_t TestOnOpenLun(const CardTestEntry& item, const CTraceScope& scope);

    MpFlowContext& m_ctx;
    CMpFlow_Else m_else;  // the burn-in and the file tests
};

// The card kind whose removal is prompted for a card the reader reports with
// this detail code.
uint8_t CardKindOfDetail(uint8_t detail);

}  // namespace qmv
