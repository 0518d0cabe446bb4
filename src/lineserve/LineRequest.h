#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "log/StringTable.h"

namespace qmv::lineserve {

// Where the dashboard listens: "HOST:PORT", "[IPv6]:PORT" or ":PORT"
// (loopback); false with why in `error`. Port 0 takes a free one.
bool ParseListen(const std::string& text, std::string& host, int& port, std::string& error);

// Whether the address is the machine's own (127.0.0.0/8, ::1, localhost):
// anything else is reachable from the network.
bool IsLoopback(const std::string& host);

// A period of /api/summary from its query string: `since` and `until` as
// `qmv --report` takes them (YYYY-MM-DD or YYYY-MM-DDThh:mm, local time);
// since defaults to `defaultSinceMs`, until to none. Any other parameter, a
// parameter given twice or a time that cannot be read is refused with why.
struct Period {
    int64_t sinceMs = 0;
    int64_t untilMs = 0;
};
std::optional<Period> ParsePeriod(const std::vector<std::pair<std::string, std::string>>& params,
                                  int64_t defaultSinceMs, std::string& error);

// Why a serial number cannot be looked up (empty when it can): empty, longer
// than 64 bytes, not UTF-8, or holding a control character.
std::string CheckSerial(const std::string& serial);

// Only the listed parameters, each at most once; why not otherwise.
std::string CheckParams(const std::vector<std::pair<std::string, std::string>>& params,
                        const std::vector<std::string>& allowed);

// The page's language: `lang` ("en" or "zh") when given, else the first of
// the browser's languages that is Chinese or English.
Language PickLanguage(const std::string& lang, const std::string& acceptLanguage);

// The path segment of a serial number in a link: every byte that is not a
// letter, a digit or one of "-._~" percent-encoded.
std::string PathSegment(const std::string& text);

}  // namespace qmv::lineserve
