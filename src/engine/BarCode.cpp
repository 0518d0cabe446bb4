#include "engine/BarCode.h"

#include "engine/EngineTexts.h"
#include "log/Trace.h"
#include "platform/StationClock.h"
#include "reader/ResultMessages.h"
#include "reader/WaitTime.h"

namespace qmv {

namespace {

constexpr int kAttempts = 2;
constexpr uint32_t kPollMs = 128;
constexpr uint32_t kPollsPerSecond = 8;

constexpr char16_t kCarriageReturn = 13;
constexpr char16_t kLineFeed = 10;

}  // namespace

int32_t CMpBarCode::MP_GetBarCode() {
    CTraceScope scope("CMpFlow::MP_GetBarCode", LOG_CAT_MP);
    MpFlowHost& host = m_ctx.host;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        m_ctx.keys.Clear();
        m_nEchoed = 0;
        host.PostResult(WM_RESULT_INPUT_BEGIN, 0);
        const int32_t result = WaitBarCode();
        host.PostResult(WM_RESULT_INPUT_END, 0);
        if (host.IsStopRequested()) {
            return result;
        }
        host.PostResult(WM_RESULT_BARCODE, 0);
        const uint8_t length = m_ctx.config.m_nBarCodeLen;
        if (length == 0 || length == m_nEchoed) {
            return result;
        }
        TracePrint(scope, "Bar code of %u characters, %u wanted\n", unsigned{m_nEchoed},
                   unsigned{length});
    }
    return 0;
}

int32_t CMpBarCode::WaitBarCode() {
    MpFlowHost& host = m_ctx.host;
    const uint32_t waitTime = g_nWaitTime.load(std::memory_order_relaxed);
    const bool unlimited = waitTime == kWaitTimeUnlimited;
    for (uint32_t i = 0;; ++i) {
        // Keep the keyboard focus on the panel while the operator scans.
        host.PostResult(WM_RESULT_INPUT_FOCUS, 0);
        if (const auto key = m_ctx.keys.Pop()) {
            if (*key == kCarriageReturn || *key == kLineFeed) {
                host.PostResult(WM_RESULT_PICTURE, kPictureNone);
                return 1;
            }
            host.PostResult(WM_RESULT_INPUT_CHAR, *key);
            ++m_nEchoed;
        }
        if (i == 0) {
            host.PostResult(WM_RESULT_WAIT, IDS_INPUT_BARCODE);
            host.PostResult(WM_RESULT_PICTURE, kPictureBarcode);
        }
        if (i % kPollsPerSecond == 0) {
            const uint32_t now = g_nWaitTime.load(std::memory_order_relaxed);
            const uint32_t second = i / kPollsPerSecond;
            if (now == kWaitTimeUnlimited) {
                host.PostResult(WM_RESULT_DOTS, second % 4);
            } else {
                host.PostResult(WM_RESULT_COUNTDOWN, now > second ? now - second : 0);
            }
        }
        if (host.IsStopRequested()) {
            host.PostErrorText(IDS_USER_CANCEL);
            return 0;
        }
        StationClock::Sleep(kPollMs);
        if (!unlimited && i >= kPollsPerSecond * waitTime) {
            break;
        }
    }
    host.PostErrorText(IDS_TIME_OUT);
    host.PostResult(WM_RESULT_PICTURE, kPictureNone);
    return 0;
}

}  // namespace qmv
