#include "reader/WaitTime.h"

namespace qmv {

// 20 s until the first reader is dispatched.
std::atomic<uint8_t> g_nWaitTime{20};

}  // namespace qmv
