#pragma once

#include <cstdint>
#include <functional>

#include "flow/MpFlowContext.h"

namespace qmv {

// The operator wait of the device items (HID button, LED answer, USB
// device): one poll every 128 ms, the prompts after the first poll that
// found nothing, a countdown in seconds of `WaitTime` (dots when it is 255,
// without limit), "User Cancel!" on a stop request (the picture stays) and
// "Time Out!" once 8 x `WaitTime` polls have passed. A wait that ends by
// itself takes the picture down. The wait time is read once, at the start;
// with `countdownFollowsSetting` the countdown reads it again every second
// (the barcode entry's countdown does).
class COperatorWait {
public:
    // What one poll found.
    struct Poll {
        enum class State { Waiting, Done, Abandoned };
        State state = State::Waiting;
        int32_t result = 0;  // the wait's result when Done

        static Poll Waiting() { return {}; }
        static Poll Done(int32_t result) { return {State::Done, result}; }
        // The wait ends at once with 0: no message, no picture.
        static Poll Abandoned() { return {State::Abandoned, 0}; }
    };

    static constexpr uint32_t kPollMs = 128;
    static constexpr uint32_t kPollsPerSecond = 8;

    explicit COperatorWait(MpFlowContext& ctx, bool countdownFollowsSetting = false)
        : m_ctx(ctx), m_bCountdownFollowsSetting(countdownFollowsSetting) {}

    // Polls until `poll` is done or abandoned, the time runs out or a stop
    // is requested; `prompts` posts the prompt texts and the picture.
    int32_t Run(const std::function<Poll()>& poll, const std::function<void()>& prompts);

private:
    MpFlowContext& m_ctx;
    bool m_bCountdownFollowsSetting;
};

}  // namespace qmv
