#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qmv {

// Every text the operator sees is a string-table entry with a numeric id, in
// English and in Simplified Chinese. Messages between threads carry ids; the
// receiver turns them into text in the language active at that moment.
//
// The two tables are res/strings/en.tsv and res/strings/zh_CN.tsv, compiled
// into the program and parsed once, on first use.

// Values of the setting `Language ID`.
enum class Language : int { English = 0, Chinese = 1 };

// UTF-8 text of `id` in `lang`; an empty view when the table has no entry.
// A `lang` outside the enumeration reads the English table. The view stays
// valid for the rest of the process.
std::string_view LoadText(Language lang, uint32_t id);

// The same in the current language.
std::string_view LoadText(uint32_t id);

// printf formatting of the text of `id` in the current language. The formats
// are the station's own compiled-in texts, whose tests check that every
// language has the same conversions in the same order; never outside input.
std::string FormatText(uint32_t id, ...);

// Process-wide current language (English until set); safe from any thread.
void SetCurrentLanguage(Language lang);
Language CurrentLanguage();

// Result of parsing one table file.
struct StringTableParse {
    std::vector<std::pair<uint32_t, std::string>> entries;  // sorted by id, ids unique
    std::vector<std::string> errors;                        // "line N: reason", in line order
};

// Parses the bytes of one table file: UTF-8 lines "<decimal id>\t<text>",
// '#' comment lines and blank lines ignored, escapes \n \t \\ in the text.
// A malformed line or a repeated id is reported in `errors` and left out; an
// id that does not ascend is reported but kept. Exposed for tests.
StringTableParse ParseStringTable(std::string_view bytes);

// The compiled-in bytes of one table file (English for a `lang` outside the
// enumeration). Exposed for tests.
std::string_view EmbeddedStringTable(Language lang);

}  // namespace qmv
