#pragma once

#include <string>

namespace qmv {

// A warning for the main frame whose text is not a string-table entry (it
// names a directory): WM_FRAME_TEXT_WARNING carries the text itself, and the
// frame shows it like WM_FRAME_WARNING. Nothing when no frame is registered.
void PostFrameTextWarning(std::string text);

// A file the station could not write or clear (a log the line equipment
// reads): the frame is told once per `key` in a process, however often it
// happens; the caller traces every occurrence. True if the warning was posted
// now. The key names what fails, such as the log setting's path, so that a
// full disk gives one warning per log, not one per reader.
bool PostFileWarningOnce(const std::string& key, std::string text);

}  // namespace qmv
