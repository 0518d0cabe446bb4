#pragma once

#include <string>
#include <string_view>

namespace qmv {

// The text for HTML content or attribute values: & < > " ' escaped, a NUL
// replaced by U+FFFD.
std::string HtmlEscape(std::string_view text);
// A JSON string literal of the text, quotes included; control characters
// escaped, everything else (UTF-8) as it is.
std::string JsonString(std::string_view text);
// The value of a hexadecimal digit (either case), -1 for any other character.
int HexDigitValue(char c);

}  // namespace qmv
