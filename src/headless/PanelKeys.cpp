/*
 * Decides whether a typed console line is one key for a given panel or ordinary input:
 * ParsePanelKey trims it, checks the panel digit and the blank after it, then reads the key.
 */
#include "headless/PanelKeys.h"

#include <cctype>
#include <string>

#include "platform/StationTables.h"

namespace qmv::headless {

namespace {

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

}  // namespace

std::optional<PanelKey> ParsePanelKey(std::string_view line) {
    line = Trim(line);
    // After trimming, the shortest form is three characters: digit, blank, key. "3 " has shrunk to
    // "3" and fails here. The single digit limits kPanelCount to 10.
    if (line.size() < 3 || line[0] < '0' || line[0] >= '0' + kPanelCount ||
        (line[1] != ' ' && line[1] != '\t')) {
        return std::nullopt;
    }
    const std::string_view name = Trim(line.substr(2));
    PanelKey k;
    k.panel = line[0] - '0';
    const std::string lower = Lower(name);
    if (lower == "enter") {
        k.key = u'\r';
    } else if (lower == "space") {
        k.key = u' ';
    } else if (name.size() == 1 && std::isgraph(static_cast<unsigned char>(name[0])) != 0) {
        k.key = static_cast<char16_t>(static_cast<unsigned char>(name[0]));
    } else {
        return std::nullopt;
    }
    return k;
}

}  // namespace qmv::headless
