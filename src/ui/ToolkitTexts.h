#pragma once

namespace qmv::ui {

// Puts the words the toolkit itself draws (the OK and Cancel of message
// boxes, the Copy and Select All of a text's context menu) into the station's
// language: they come from the string tables, in the language active when a
// box or menu is made. Once per application; any later call does nothing.
void InstallToolkitTexts();

}  // namespace qmv::ui
