#pragma once

#include <string>

namespace qmv {

// UTF-8 and UTF-16 conversions for the places where the station meets
// UTF-16 (the trace file, serial numbers in sector images). Malformed input
// becomes U+FFFD; nothing is ever read outside the input.
std::u16string Utf8ToUtf16(const std::string& text);
std::string Utf16ToUtf8(const std::u16string& text);

// Number of characters (code points) of UTF-8 text, and the byte offset at
// which the character with the given index starts (the size when beyond).
size_t Utf8Length(const std::string& text);
size_t Utf8Offset(const std::string& text, size_t characters);

}  // namespace qmv
