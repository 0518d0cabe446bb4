#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "cardtests/ApduCmd.h"
#include "cardtests/ScDev.h"
#include "flow/MpFlowContext.h"

namespace qmv {

// The smart-card tests of a worker: SIM and processor cards through the
// system's PC/SC service, SLE4442 and SLE4428 memory cards through the
// reader library's SLE operations on the reader's own channel. Each prompts
// for its card, tests it and, when the settings say so, waits for its
// removal; the card kind left in the slot is remembered (`m_nScCard`).
class CMpFlow_SC {
public:
    // Card kinds of the card list.
    static constexpr uint32_t kSim = 22;
    static constexpr uint32_t kSle5542 = 23;
    static constexpr uint32_t kSle5528 = 24;
    static constexpr uint32_t kSmartCard = 25;

    // `bound`: how long a PC/SC call may take before the item gives up on it.
    explicit CMpFlow_SC(MpFlowContext& ctx, const PcscApi& api = PcscApi::System(),
                        std::chrono::milliseconds bound = PcscCalls::kDefaultBound);

    int32_t MP_TestSim();
    int32_t MP_TestSmartCard();
    int32_t MP_TestSle5542();
    int32_t MP_TestSle5528();
    // Asks out whatever card `m_nScCard` records; 1 when none.
    int32_t MP_RemoveScCard();

    // SLE: the slot holds a card (the reader's SSC status byte 0 is not 2).
    int32_t SLE_IsCardPresent();
    // The card's identity, the security code, 128 bytes written and read
    // back in the upper half of its main memory.
    int32_t SLE_CheckSLE4442Ex();
    int32_t SLE_CheckSLE4428Ex();

    int32_t SC_WaitInsertCard(uint32_t kind);
    int32_t SC_WaitRemoveCard(uint32_t kind);
    int32_t SLE_WaitInsertCard(uint32_t kind);
    int32_t SLE_WaitRemoveCard(uint32_t kind);
    // "APDU Select" of the master file.
    int32_t MP_SelectMF();

    // Simple mode, without prompts: whether a card is in the worker's PC/SC
    // reader (a connection succeeds), and the SIM test (`kind` kSim) or the
    // SELECT of the master file on that card; the context is released
    // afterwards either way.
    int32_t SC_IsCardPresent();
    int32_t SC_TestPresentCard(uint32_t kind);

    CSCDev& Dev() { return m_dev; }

private:
    int32_t TestPcscCard(uint32_t kind);
    int32_t TestSle(uint32_t kind);
    int32_t CheckSle(bool sle4442);
    int32_t WaitPcsc(bool insert, uint32_t kind);
    // Runs one part of a PC/SC item (a wait, the card's test); when it
    // fails, and the station is not stopping, an error line names the PC/SC
    // failure behind it, so that the panel and the record say why: any
    // failed call after `cardTest`, a failure of the service itself after a
    // wait (a card never inserted is the wait's "Time Out!" alone).
    int32_t Explained(bool cardTest, const std::function<int32_t()>& part);
    int32_t WaitSle(bool insert, uint32_t kind);
    // Tells the PC/SC layer which reader device is the worker's.
    void IdentifyReaderDevice();

    MpFlowContext& m_ctx;
    CSCDev m_dev;
    CApduCmd m_apdu;
};

}  // namespace qmv
