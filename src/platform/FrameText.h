#pragma once

#include <cstdint>
#include <string>

namespace qmv {

// A warning for the main frame whose text is not a string-table entry (it
// names a directory): WM_FRAME_TEXT_WARNING carries a ticket for the text,
// which the frame takes with TakeFrameText and shows like WM_FRAME_WARNING.
// Messages carry only numbers, and the sender may be gone before the frame
// handles the message, so the text waits in a small process-wide box until
// it is taken.

// Keeps the text and posts WM_FRAME_TEXT_WARNING to the main frame; nothing
// when no frame is registered. The box holds the latest 64 texts.
void PostFrameTextWarning(std::string text);

// A file the station could not write or clear (a log the line equipment
// reads): the frame is told once per `key` in a process, however often it
// happens; the caller traces every occurrence. True if the warning was posted
// now. The key names what fails, such as the log setting's path, so that a
// full disk gives one warning per log, not one per reader.
bool PostFileWarningOnce(const std::string& key, std::string text);

// The text of a ticket, once; empty for an unknown or taken ticket.
std::string TakeFrameText(uintptr_t ticket);

}  // namespace qmv
