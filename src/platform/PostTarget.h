#pragma once

#include <cstdint>

namespace qmv {

// A message as the station's threads and views exchange it: a number from
// WM_USER up and two integer parameters.
struct Msg {
    uint32_t message = 0;
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
};

constexpr uint32_t WM_QUIT = 0x0012;
constexpr uint32_t WM_USER = 0x0400;

// Anything that accepts posted messages: a message thread, or a view whose
// front end queues the message into its own thread. Post never blocks the
// sender and never fails; a target that has ended drops what it is given.
class PostTarget {
public:
    virtual ~PostTarget() = default;
    virtual void Post(uint32_t message, uintptr_t wParam = 0, intptr_t lParam = 0) = 0;
};

}  // namespace qmv
