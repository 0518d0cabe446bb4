#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qmv {

// The simple pass and fail logs: one short file per verdict that outside
// programs wait for. Deleted when a reader's test begins, written at its
// verdict, on the robot thread.

// "Test Pass!", or "Test Fail (%d)!" with the station result code; at most
// 31 characters.
std::string SimpleLogText(bool pass, int32_t resultCode);
// Whether a file's content is one of those texts.
bool IsSimpleLogText(std::string_view text);

// Writes the text, without a line end, as the whole content of the file at
// `path` (replacing it atomically); false if it cannot be written.
//
// `sharesDetailName` is set for a log path without a dot, whose detail log
// (written by the result panel at the same verdict) has the same name. The
// panel never replaces a file: finding the name taken, it uses "<path>_2"
// (or _3 ...). So that both orders end alike, the simple log takes the name
// and a detail log found there first is moved to the next free "<path>_n".
// Either way the file at `path` holds exactly the verdict text and the
// detail log sits beside it, whole.
bool WriteSimpleLog(const std::string& path, std::string_view text, bool sharesDetailName);

}  // namespace qmv
