#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qmv {

// Lines of an append-only journal that a crash may cut short: each line is
// its body, a tab, the CRC-32 of the body as eight lower-case hex digits and
// a line feed. A line cut short and completed by a later append fails its
// check and is ignored by the reader.

// The body with its check and line feed.
std::string SealLine(std::string_view body);

// The body of a line (without its line feed) whose check holds; nothing for
// any other line.
std::optional<std::string_view> CheckedBody(std::string_view line);

}  // namespace qmv
