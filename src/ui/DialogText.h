#pragma once

#include <QString>

#include <cstdint>

namespace qmv::ui {

// A text of the window's own dialogs (the card-detail and RS-232 windows),
// named by its English wording: the string table's entry in the current
// language; the English itself when the table has no such text.
QString DialogText(const char* english);

// The string table's text of `id` in the current language; empty when there
// is none.
QString TableText(uint32_t id);

}  // namespace qmv::ui
