#pragma once

#include <cstdint>

namespace qmv::views {

// A character typed into a result panel's text box (the window system's
// character message); the panel forwards it to its worker while its input
// flag is set.
constexpr uint32_t WM_CHAR = 0x0102;

// The views of a station front end, as ViewHost::PostToView names them.
enum ViewNumber : uint32_t {
    kViewFrame = 0,
    kViewTree = 1,
    kViewConfig = 2,
    kViewSummary = 3,
    kViewResult0 = 4,    // result panels 0-7: 4-11
    kViewPicture0 = 12,  // picture panels 0-7: 12-19
    kViewCount = 20,
};

// A message for one view in a queue that serves several: the view's number
// in the high half of the message number.
constexpr uint32_t ToViewMessage(uint32_t view, uint32_t message) {
    return (message & 0xFFFFu) | (view << 16);
}
constexpr uint32_t ViewOfMessage(uint32_t encoded) {
    return encoded >> 16;
}
constexpr uint32_t MessageOfView(uint32_t encoded) {
    return encoded & 0xFFFFu;
}

}  // namespace qmv::views
