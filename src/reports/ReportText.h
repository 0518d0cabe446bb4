#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/TextEscape.h"

namespace qmv::reports {

// Text from the database as valid UTF-8: every byte that does not belong to a
// well-formed sequence becomes U+FFFD.
std::string SanitizeUtf8(std::string_view text);

// Columns the text takes on a terminal: one per character, two for the wide
// East Asian ones.
size_t DisplayWidth(std::string_view utf8);

// At most `maxChars` characters of the text, cut at a character boundary,
// with "…" at the end when it was cut.
std::string Abbreviate(std::string_view utf8, size_t maxChars);

using qmv::HtmlEscape;
using qmv::JsonString;
// A CSV field, quoted when it holds a comma, a quote or a line break.
// A text that begins like a spreadsheet formula (= + - @, a tab or a carriage
// return), other than a plain number, gets a leading apostrophe.
std::string CsvField(std::string_view text);

}  // namespace qmv::reports
