#pragma once

#include <QString>

namespace qmv::ui {

// A text of the window's own dialogs (the card-detail and RS-232 windows),
// named by its English wording: the string table's entry in the current
// language; the English itself when the table has no such text.
QString DialogText(const char* english);

}  // namespace qmv::ui
