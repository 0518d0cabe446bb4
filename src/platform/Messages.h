#pragma once

#include <cstdint>

#include "platform/PostTarget.h"

namespace qmv {

// A request to close a window (the close box, Exit, Ctrl+C on the console,
// the robot thread's automatic quit). The frame answers with its close
// sequence, never by closing at once.
constexpr uint32_t WM_CLOSE = 0x0010;

// Main frame.
constexpr uint32_t WM_FRAME_CLOSE_NOW = 0x410;
constexpr uint32_t WM_FRAME_VIEWS_INIT = 0x411;
constexpr uint32_t WM_FRAME_LAYOUT = 0x412;
constexpr uint32_t WM_FRAME_TITLE = 0x413;
constexpr uint32_t WM_FRAME_MENU = 0x414;
constexpr uint32_t WM_FRAME_STATUSBAR = 0x415;
constexpr uint32_t WM_FRAME_PORT_WARNING = 0x418;
constexpr uint32_t WM_FRAME_WARNING = 0x419;

// Configuration summary view.
constexpr uint32_t WM_CONFIGVIEW_REFRESH = 0x420;

// Controller thread.
constexpr uint32_t WM_QMV_RESTART = 0x433;
constexpr uint32_t WM_QMV_STOP = 0x434;
constexpr uint32_t WM_QMV_POLL = 0x435;
constexpr uint32_t WM_QMV_DEV_REENUM = 0x43A;

}  // namespace qmv
