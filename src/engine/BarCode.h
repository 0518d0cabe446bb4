#pragma once

#include <cstdint>

#include "flow/MpFlowContext.h"

namespace qmv {

// The operator's barcode entry before a test: the worker reads its key
// queue, echoes each character to its result panel and ends at carriage
// return or line feed. A code of the wrong length (`Bar Code Len`, 0 = any)
// is asked for once more.
class CMpBarCode {
public:
    explicit CMpBarCode(MpFlowContext& ctx) : m_ctx(ctx) {}

    // 1 when a code of the right length ended with the end key. A time-out
    // or a stop posts its own error line; a second code of the wrong length
    // fails without one (the caller reports the failed entry).
    int32_t MP_GetBarCode();

    // Characters echoed in the last attempt. Counted in full: a code longer
    // than 255 characters must not pass for a short one of the right length.
    uint32_t EchoedCount() const { return m_nEchoed; }

private:
    int32_t WaitBarCode();

    MpFlowContext& m_ctx;
    uint32_t m_nEchoed = 0;
};

}  // namespace qmv
