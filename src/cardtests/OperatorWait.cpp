#include "cardtests/OperatorWait.h"

#include "flow/FlowTexts.h"
#include "platform/StationClock.h"
#include "reader/ResultMessages.h"
#include "reader/WaitTime.h"

namespace qmv {

int32_t COperatorWait::Run(const std::function<Poll()>& poll,
                           const std::function<void()>& prompts) {
    MpFlowHost& host = m_ctx.host;
    const uint32_t waitTime = g_nWaitTime.load(std::memory_order_relaxed);
    const bool unlimited = waitTime == kWaitTimeUnlimited;
    const uint32_t limit = kPollsPerSecond * waitTime;
    int32_t result = 0;
    for (uint32_t n = 0;; ++n) {
        const Poll p = poll();
        if (p.state == Poll::State::Abandoned) {
            return 0;
        }
        if (p.state == Poll::State::Done) {
            result = p.result;
            break;
        }
        if (n == 0) {
            prompts();
        }
        if (n % kPollsPerSecond == 0) {
            const uint32_t second = n / kPollsPerSecond;
            const uint32_t shown =
                m_bCountdownFollowsSetting ? g_nWaitTime.load(std::memory_order_relaxed) : waitTime;
            if (shown == kWaitTimeUnlimited) {
                host.PostResult(WM_RESULT_DOTS, second % 4);
            } else {
                host.PostResult(WM_RESULT_COUNTDOWN, shown > second ? shown - second : 0);
            }
        }
        if (host.IsStopRequested()) {
            host.PostErrorText(IDS_USER_CANCEL);
            return 0;
        }
        StationClock::Sleep(kPollMs);
        if (!unlimited && n >= limit) {
            host.PostErrorText(IDS_TIME_OUT);
            result = 0;
            break;
        }
    }
    host.PostResult(WM_RESULT_PICTURE, kPictureNone);
    return result;
}

}  // namespace qmv
