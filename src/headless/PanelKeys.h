#pragma once

#include <optional>
#include <string_view>

namespace qmv::headless {

// A key typed at the console for one result panel: a line "<panel> <key>",
// the panel as the console numbers it ([0] to [7]) and the key a name
// ("enter", "space", in any case) or one printable character ("f", "c",
// "x"). The LED question of a device item takes its answer this way.
struct PanelKey {
    int panel = 0;
    char16_t key = 0;
};

// The panel key of a console line (without its line end); none when the line
// is not of that form, and goes, as typed, to the panel with the focus.
std::optional<PanelKey> ParsePanelKey(std::string_view line);

}  // namespace qmv::headless
