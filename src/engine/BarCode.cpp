#include "engine/BarCode.h"

#include "cardtests/OperatorWait.h"
#include "flow/FlowTexts.h"
#include "log/Trace.h"
#include "reader/ResultMessages.h"
#include "reader/WaitTime.h"

namespace qmv {

namespace {

constexpr int kAttempts = 2;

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
        const uint32_t length = m_ctx.config.m_nBarCodeLen;
        if (length == 0 || length == m_nEchoed) {
            return result;
        }
        TracePrint(scope, "Bar code of %u characters, %u wanted\n", m_nEchoed, length);
    }
    return 0;
}

int32_t CMpBarCode::WaitBarCode() {
    MpFlowHost& host = m_ctx.host;
    const auto poll = [this, &host] {
        // Keep the keyboard focus on the panel while the operator scans.
        host.PostResult(WM_RESULT_INPUT_FOCUS, 0);
        if (const auto key = m_ctx.keys.Pop()) {
            if (*key == kCarriageReturn || *key == kLineFeed) {
                return COperatorWait::Poll::Done(1);
            }
            host.PostResult(WM_RESULT_INPUT_CHAR, *key);
            ++m_nEchoed;
        }
        return COperatorWait::Poll::Waiting();
    };
    const auto prompts = [&host] {
        host.PostResult(WM_RESULT_WAIT, IDS_INPUT_BARCODE);
        host.PostResult(WM_RESULT_PICTURE, kPictureBarcode);
    };
    return COperatorWait(m_ctx, true).Run(poll, prompts);
}

}  // namespace qmv
