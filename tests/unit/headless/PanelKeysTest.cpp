// The console's keys for one panel: a typed line "N key".
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "headless/PanelKeys.h"

namespace qmv::headless {
namespace {

TEST(PanelKeys, ALinePanelAndKeyIsOneKeyForThatPanel) {
    const struct {
        const char* line;
        std::optional<char16_t> key;
        int panel;
    } cases[] = {
        {"3 enter", u'\r', 3}, {"3 ENTER\r", u'\r', 3}, {"0 space", u' ', 0}, {" 7   f ", u'f', 7},
        {"2 C", u'C', 2},      {"2 x", u'x', 2},        {"8 enter", {}, 0},   {"3", {}, 0},
        {"3 enterx", {}, 0},   {"3 ff", {}, 0},         {"AB12", {}, 0},      {"31 f", {}, 0},
        {"", {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const std::optional<PanelKey> k = ParsePanelKey(c.line);
        ASSERT_EQ(k.has_value(), c.key.has_value());
        if (k) {
            EXPECT_EQ(k->key, *c.key);
            EXPECT_EQ(k->panel, c.panel);
        }
    }
}

}  // namespace
}  // namespace qmv::headless
