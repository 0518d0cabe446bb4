#pragma once

#include <array>
#include <cstdint>

#include "cardtests/OperatorWait.h"
#include "flow/MpFlowContext.h"

namespace qmv {

// The "LED ON" item: the station lights the reader's LED and the operator
// answers with a key whether it lit (Enter or space: yes; F or C: no). A USB
// reader's LED is lit through its registers: the firmware's own use of the
// LED pin is switched off by clearing a set of four registers (which set
// depends on the firmware version), and bit 0 of the input/output line
// register drives the LED (0 lit). Every register is put back afterwards,
// whatever the answer, a time-out or a stop. A PCIe reader's LED is lit by
// command.
class CMpFlow_LED {
public:
    static constexpr uint16_t kGpioRegister = 0xFD58;
    static constexpr uint8_t kLedBit = 0x01;

    // The registers touched by the register path and their values before.
    struct LedSave {
        std::array<uint16_t, 4> addresses{};
        // The four registers in table order, then the line register.
        std::array<uint8_t, 5> values{};
    };

    explicit CMpFlow_LED(MpFlowContext& ctx) : m_ctx(ctx), m_wait(ctx) {}

    // The whole item on a channel opened here and closed again, by `Phy
    // Type` at this moment; 1 when the operator saw the LED lit.
    int32_t MP_TestLed();
    int32_t MP_LedOnByRegister();
    int32_t MP_LedOnByCommand();

    // Saves the firmware's LED register set and the line register and clears
    // the set; "FW Version is not support!" (and nothing touched) for a
    // firmware without a known set.
    int32_t MP_SaveLedRegisters();
    // Writes the saved values back: the set in order, then the line register.
    int32_t MP_RestoreLedRegisters();

    // The operator's answer: 1 lit, 0 not lit, time-out or stop.
    int32_t MP_WaitLedAnswer();
    // One look at the key queue: 1 Enter or space, 2 F or C (either case),
    // 0 no key or another key (which is used up).
    int32_t MP_PopLedKey();
    // Drops every key typed before the question.
    void MP_ClearKeyQueue();

    const LedSave& Saved() const { return m_LedSave; }

private:
    // The question with the lit LED: the keys typed before it dropped, the
    // panel taking keys for the worker while it waits.
    int32_t AskOperator();

    MpFlowContext& m_ctx;
    COperatorWait m_wait;
    LedSave m_LedSave;
};

}  // namespace qmv
