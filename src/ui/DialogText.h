#pragma once

#include <QString>

#include <cstdint>
#include <initializer_list>

namespace qmv::ui {

// A text of the window's own dialogs, pages and dock, named by its English
// wording: the string table's entry in the current language; the English
// itself when the table has no such text. A text built by a lower layer from
// a format of the table with one "%s" ("Cannot read the settings file
// %s.") is found as well, with its argument kept.
QString DialogText(const char* english);
QString DialogText(const QString& english);

// The same for a format of the table: its "%s" and "%d" conversions (in
// order) replaced by `args`.
QString DialogText(const char* englishFormat, std::initializer_list<QString> args);

// The string table's text of `id` in the current language; empty when there
// is none.
QString TableText(uint32_t id);

// A menu command's text as a title: without the shortcut, the mnemonic and
// the dots ("Save &Log...\tCtrl+S" -> "Save Log", "保存记录(&L)...\tCtrl+S"
// -> "保存记录").
QString CommandTitle(uint32_t id);

}  // namespace qmv::ui
