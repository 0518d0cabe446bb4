#pragma once

#include <cstdint>

namespace qmv {

// The result-panel messages that the reader operations post (wParam / lParam).
constexpr uint32_t WM_RESULT_ERROR = 0x495;      // text id / 0: error line
constexpr uint32_t WM_RESULT_WARNING = 0x496;    // text id / 0: warning line
constexpr uint32_t WM_RESULT_PICTURE = 0x4A1;    // picture number / 0
constexpr uint32_t WM_RESULT_WAIT = 0x4A2;       // prompt text id / 0
constexpr uint32_t WM_RESULT_COUNTDOWN = 0x4A4;  // seconds left / 0
constexpr uint32_t WM_RESULT_DOTS = 0x4A5;       // animation step 0..3 / 0

// Pictures of the card waits: the card index asks to insert that card, the
// index + kPictureRemoveOffset to remove it, kPictureNone ends the prompt.
constexpr uint32_t kPictureRemoveOffset = 42;
constexpr uint32_t kPictureNone = 84;

// Prompt texts of the card waits: base + card index.
constexpr uint32_t kPromptInsertBase = 41500;
constexpr uint32_t kPromptRemoveBase = 41600;

}  // namespace qmv
