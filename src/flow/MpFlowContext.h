#pragma once

#include <array>
#include <cstdint>

#include "flow/KeyQueue.h"
#include "flow/MpFlowHost.h"
#include "flow/UcrMpConfig.h"
#include "platform/DevNodeRegistry.h"
#include "reader/MpFun.h"
#include "reader/ReaderChannel.h"
#include "reader/VklFun.h"
#include "reader/ZuFun.h"

namespace qmv {

// No card recorded in a LUN of `m_LunCard`; no current slot.
inline constexpr uint8_t kNoCard = 0xFF;
inline constexpr size_t kLunSlots = 8;

// One worker's reader side, shared by all its flows: the channel with the
// layers over it, the settings snapshot it tests by, the card memory that
// carries over from one card item to the next, and its key queue. The worker
// owns one for its whole life; a flow test builds one over a fake host.
struct MpFlowContext {
    MpFlowContext(MpFlowHost& flowHost, CUcrMpConfig& snapshot,
                  DevNodeRegistry& registry = DevNodeRegistry::Instance())
        : host(flowHost),
          config(snapshot),
          devices(registry),
          zu(ch),
          mp(ch, flowHost, registry),
          vkl(ch, flowHost) {
        m_LunCard.fill(kNoCard);
        m_slotTable.fill(kNoCard);
    }
    MpFlowContext(const MpFlowContext&) = delete;
    MpFlowContext& operator=(const MpFlowContext&) = delete;

    // Forgets the cards of the previous reader.
    void ClearCardMemory() {
        m_LunCard.fill(kNoCard);
        m_nCurSlot = kNoCard;
        m_nScCard = kNoCard;
    }

    MpFlowHost& host;
    CUcrMpConfig& config;
    // Where the flows find a device's sysfs path from its instance.
    DevNodeRegistry& devices;
    ReaderChannel ch;
    CZuFun zu;
    CMpFun mp;
    CVklFun vkl;
    // Per LUN: the card kind seen inserted there and not yet seen removed.
    std::array<uint8_t, kLunSlots> m_LunCard{};
    // The slot the smart-card tests work on.
    uint8_t m_nCurSlot = kNoCard;
    // The card kind in the smart-card slot (22 to 25) and not yet seen
    // removed, kNoCard when none.
    uint8_t m_nScCard = kNoCard;
    // Random mode: the socket type of each slot (0xFF: no slot) and whether
    // a card is in it (1) or not (0).
    std::array<uint8_t, kLunSlots> m_slotTable{};
    std::array<uint8_t, kLunSlots> m_slotState{};
    KeyQueue keys;
};

}  // namespace qmv
