#pragma once

#include <cstdint>

#include "platform/Messages.h"

namespace qmv {

// Pictures of the card waits: the card index asks to insert that card, the
// index + kPictureRemoveOffset to remove it, kPictureNone ends the prompt.
constexpr uint32_t kPictureRemoveOffset = 42;
constexpr uint32_t kPictureNone = 84;

// Prompt texts of the card waits: base + card index.
constexpr uint32_t kPromptInsertBase = 41500;
constexpr uint32_t kPromptRemoveBase = 41600;

}  // namespace qmv
