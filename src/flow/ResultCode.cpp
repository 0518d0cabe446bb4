#include "flow/ResultCode.h"

namespace qmv {

std::atomic<int32_t> g_nResultCode{0};

void NoteStepFailure(int32_t textId) {
    int32_t expected = 0;
    g_nResultCode.compare_exchange_strong(expected, textId, std::memory_order_relaxed);
}

void NoteErrorLine(int32_t textId) {
    g_nResultCode.store(textId, std::memory_order_relaxed);
}

}  // namespace qmv
