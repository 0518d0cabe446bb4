#pragma once

#include <cstdint>
#include <string>

#include "lineserve/LineLookup.h"
#include "log/StringTable.h"

namespace qmv::lineserve {

// The text of the page's `key` in `lang` (the page's own texts, English
// and Simplified Chinese); the key itself when there is none.
std::string UiText(const std::string& key, Language lang);

// The page of /: itself whole (style and script inside, nothing fetched from
// elsewhere), with the first figures in it, asking for new ones every
// `refreshMs`.
std::string DashboardPage(const std::string& liveJson, uint32_t refreshMs);

// /serial/SN: every record of the number, newest first, or that it was never
// issued; every text from the database escaped.
std::string SerialPage(const SerialFound& found, Language lang);

// A page that says what went wrong, with a link to `home` (the line's page,
// relative to this one); with `retrySeconds` it loads itself again so often
// (a line database that is back shows without a hand).
std::string MessagePage(const std::string& title, const std::string& message, Language lang,
                        const std::string& home, int retrySeconds = 0);

}  // namespace qmv::lineserve
