/*
 * Checks the text tables built into the program and the parser that reads them. The table tests
 * parse both languages, compare them entry by entry and look up chosen ids through LoadText, which
 * gives an empty text for an id without an entry. The parser tests pass small inputs straight to
 * ParseStringTable, which returns the accepted entries and the error messages side by side, so one
 * bad line does not stop the rest. Only the test of the current language changes shared state, and
 * it puts the former value back at its end.
 */
#include "log/StringTable.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qmv {
namespace {

constexpr Language kLanguages[] = {Language::English, Language::Chinese};

const char* Name(Language lang) {
    // Any value other than Chinese counts as English. The result also forms the table's file name
    // in failure messages.
    return lang == Language::Chinese ? "zh_CN" : "en";
}

// The printf conversions of a text in order ("%%" is not one), such as
// "%02d", "%s", "%S", "%04X".
std::vector<std::string> Conversions(std::string_view text) {
    std::vector<std::string> out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            continue;
        }
        size_t j = i + 1;
        // A doubled percent sign prints one character and takes no argument, so both signs are
        // skipped together. Otherwise the second one would be read as the start of a conversion.
        if (j < text.size() && text[j] == '%') {
            i = j;
            continue;
        }
        // Steps over flags, width, precision and length modifiers; the first character outside
        // this set is the conversion letter. "%02d" stops at d, while "%S" stops at once.
        while (j < text.size() && std::string_view("-+ #0123456789.*hlLzjtI").find(text[j]) !=
                                      std::string_view::npos) {
            ++j;
        }
        if (j < text.size()) {
            ++j;  // the conversion letter
        }
        out.emplace_back(text.substr(i, j - i));
        // The loop's own increment then lands on the character after the conversion.
        i = j - 1;
    }
    return out;
}

size_t LeadingLineFeeds(std::string_view s) {
    const size_t n = s.find_first_not_of('\n');
    // A text of nothing but line feeds counts as a whole, and an empty text gives 0.
    return n == std::string_view::npos ? s.size() : n;
}

size_t TrailingLineFeeds(std::string_view s) {
    const size_t n = s.find_last_not_of('\n');
    // For "a\n\n" the last other character is at 0, so the result is 3 - 1 - 0 = 2.
    return n == std::string_view::npos ? s.size() : s.size() - 1 - n;
}

TEST(StringTableTest, EmbeddedTablesParseWithoutFaults) {
    for (Language lang : kLanguages) {
        SCOPED_TRACE(Name(lang));
        const StringTableParse parse = ParseStringTable(EmbeddedStringTable(lang));
        for (const std::string& error : parse.errors) {
            ADD_FAILURE() << "res/strings/" << Name(lang) << ".tsv " << error;
        }
        // The comparison of neighbours would pass without checking anything on an empty table, so
        // that case has to fail here.
        ASSERT_FALSE(parse.entries.empty());
        for (size_t i = 1; i < parse.entries.size(); ++i) {
            // Strictly less, so this rules out duplicates as well as wrong order.
            EXPECT_LT(parse.entries[i - 1].first, parse.entries[i].first);
        }
    }
}

TEST(StringTableTest, BothLanguagesAgreeEntryByEntry) {
    const auto en = ParseStringTable(EmbeddedStringTable(Language::English)).entries;
    const auto zh = ParseStringTable(EmbeddedStringTable(Language::Chinese)).entries;

    std::set<uint32_t> enIds, zhIds;
    for (const auto& e : en) {
        enIds.insert(e.first);
    }
    for (const auto& e : zh) {
        zhIds.insert(e.first);
    }
    // The ids are compared in both directions, because the loop over the English entries further
    // down cannot notice an id that exists only in Chinese.
    for (uint32_t id : enIds) {
        EXPECT_TRUE(zhIds.count(id)) << "id " << id << " has no Chinese text";
    }
    for (uint32_t id : zhIds) {
        EXPECT_TRUE(enIds.count(id)) << "id " << id << " has no English text";
    }

    for (const auto& [id, text] : en) {
        const std::string_view other = LoadText(Language::Chinese, id);
        if (other.empty()) {
            continue;  // reported above
        }
        SCOPED_TRACE("id " + std::to_string(id));
        // A caller passes the same arguments whichever language is selected, so the conversions
        // must match in kind and order. A %s facing a %d would make printf read the wrong argument
        // type.
        EXPECT_EQ(Conversions(text), Conversions(other));
        // Line feeds at either end set where a panel line starts and stops, so a translation has
        // to keep them for the same layout.
        EXPECT_EQ(LeadingLineFeeds(text), LeadingLineFeeds(other));
        EXPECT_EQ(TrailingLineFeeds(text), TrailingLineFeeds(other));
    }
}

TEST(StringTableTest, KnownTexts) {
    struct Case {
        Language lang;
        uint32_t id;
        std::string_view text;
    };
    // Samples taken across the id ranges. Some hold line feeds, tabs or a trailing blank, which
    // must come out of the table decoded and untrimmed.
    const Case cases[] = {
        {Language::English, 41446, "QMV is already running!"},
        {Language::English, 42312, "\n - Step %02d - "},
        {Language::English, 42318, "\n - Pass %02d - %s Pass."},
        {Language::English, 42315, "\n * Warning *  "},
        {Language::English, 43813, "Time Out!"},
        {Language::English, 43804, "User Cancel!"},
        {Language::English, 41502, "Please Insert SD Card"},
        {Language::English, 41521, "Please Insert MSPro With Write Protected"},
        {Language::English, 41629, "Please Unpress HID Button"},
        {Language::English, 41733, "Remove All Card/Device"},
        {Language::English, 42231, "QMV Version %S"},
        {Language::English, 42933, "Check Data Fail (0->1) !"},
        {Language::English, 42600, "No error info."},
        {Language::English, 42601, "An internal consistency check failed."},
        {Language::English, 42612,
         "The operation requires a smart card, but no smart card is currently in the device."},
        {Language::English, 42648, "No error was encountered."},
        {Language::English, 42658, "The action was cancelled by the user."},
        {Language::English, 42724, "1  Read Sector binary file.\n2  Update Sector in memory card."},
        {Language::English, 32772, "S&top \tCtrl+T"},
        {Language::Chinese, 42312, "\n - 步骤 %02d - "},
        {Language::Chinese, 42319, "\n * 失败 %02d * %s 失败!"},
        {Language::Chinese, 42231, "QMV 版本 %S"},
        {Language::Chinese, 41502, "请插入 SD 卡片"},
        {Language::Chinese, 41605, "请移除 MMC Card 卡片"},
        {Language::Chinese, 41621, "请移除 写保护 的 MSPRO 卡片 "},
        {Language::Chinese, 41725, "检查 智能卡片"},
        {Language::Chinese, 57603, "保存记录(&L)...\tCtrl+S"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(Name(c.lang)) + " " + std::to_string(c.id));
        EXPECT_EQ(LoadText(c.lang, c.id), c.text);
    }
}

TEST(StringTableTest, IdRangesThatMustBeComplete) {
    std::vector<uint32_t> ids;
    for (uint32_t id = 42600; id <= 42658; ++id) {
        ids.push_back(id);  // every PC/SC result code has its text
    }
    // The last two digits are the card type, shared by the insert, remove and step texts. Type 2
    // has 41502 for inserting an SD card and 41702 for checking it.
    for (uint32_t t = 0; t <= 25; ++t) {
        ids.insert(ids.end(), {41500 + t, 41600 + t, 41700 + t});  // card prompts and steps
    }
    for (Language lang : kLanguages) {
        for (uint32_t id : ids) {
            EXPECT_FALSE(LoadText(lang, id).empty()) << Name(lang) << " " << id;
        }
    }
}

TEST(StringTableTest, IdWithoutEntryGivesEmptyText) {
    // 41726: card type 26 has no step text; 42316: no result format there.
    for (uint32_t id : {0u, 1u, 41726u, 41628u, 42316u, 99999u, UINT32_MAX}) {
        for (Language lang : kLanguages) {
            EXPECT_TRUE(LoadText(lang, id).empty()) << Name(lang) << " " << id;
        }
    }
}

TEST(StringTableTest, CurrentLanguageSelectsTheTable) {
    const Language saved = CurrentLanguage();
    SetCurrentLanguage(Language::Chinese);
    EXPECT_EQ(CurrentLanguage(), Language::Chinese);
    // The form without a language must read the same table as the one that names the current
    // language.
    EXPECT_EQ(LoadText(43813), LoadText(Language::Chinese, 43813));
    EXPECT_EQ(LoadText(43813), "超时!");
    SetCurrentLanguage(Language::English);
    EXPECT_EQ(LoadText(43813), "Time Out!");
    // A `Language ID` outside the known values reads English.
    EXPECT_EQ(LoadText(static_cast<Language>(7), 43813), "Time Out!");
    SetCurrentLanguage(saved);
}

TEST(StringTableTest, ParserDecodesWellFormedLines) {
    using Entries = std::vector<std::pair<uint32_t, std::string>>;
    struct Case {
        std::string_view input;
        Entries entries;
    };
    // The doubled backslashes are C++ escapes, so the parser sees a single backslash before n or
    // t. In the second case it sees two backslashes and an n, and must give a backslash and the
    // letter n, not a line feed. The other cases show that comments, blank lines, CR LF and a
    // missing final line feed are accepted, that blanks around a text are kept, and that ids reach
    // the largest 32-bit value.
    const Case cases[] = {
        {"1\ta\\nb\\tc\\\\d\n", {{1, "a\nb\tc\\d"}}},
        {"1\t\\\\n\n", {{1, "\\n"}}},
        {"# comment\n\n2\tx\n#\n3\ty\n", {{2, "x"}, {3, "y"}}},
        {"3\tno final line feed", {{3, "no final line feed"}}},
        {"4\tcr lf\r\n5\tz\r\n", {{4, "cr lf"}, {5, "z"}}},
        {"5\t  blanks kept  \n", {{5, "  blanks kept  "}}},
        {"6\t请插入 SD 卡片\n", {{6, "请插入 SD 卡片"}}},
        {"0\tzero\n4294967295\tlargest\n", {{0, "zero"}, {4294967295u, "largest"}}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input));
        const StringTableParse parse = ParseStringTable(c.input);
        // front() is evaluated only when the check has failed, and then the list holds at least
        // one error.
        EXPECT_TRUE(parse.errors.empty()) << parse.errors.front();
        EXPECT_EQ(parse.entries, c.entries);
    }
}

TEST(StringTableTest, ParserReportsAndSkipsMalformedLines) {
    struct Case {
        std::string_view input;
        std::string_view error;  // the one error expected
    };
    const Case cases[] = {
        {"x\tabc\n", "line 1: no decimal id"},
        {" 12\tabc\n", "line 1: no decimal id"},
        {"12\n", "line 1: no tab after the id"},
        {"12 abc\n", "line 1: no tab after the id"},
        {"012\tabc\n", "line 1: id with a leading zero"},
        {"4294967296\tabc\n", "line 1: id out of range"},
        {"12\t\n", "line 1: empty text"},
        {"12\ta\\qb\n", "line 1: unknown escape \\q"},
        {"12\tab\\\n", "line 1: backslash at the end"},
        {"12\ta\tb\n", "line 1: control character 9"},
        {"12\ta\x01z\n", "line 1: control character 1"},
        {"12\t\xC3\x28\n", "line 1: invalid UTF-8"},      // bad continuation byte
        {"12\t\xE4\xBD\n", "line 1: invalid UTF-8"},      // cut sequence
        {"12\t\xE0\x80\x80\n", "line 1: invalid UTF-8"},  // overlong form
        {"12\t\xED\xA0\x80\n", "line 1: invalid UTF-8"},  // surrogate
        {"12\t\xFF\n", "line 1: invalid UTF-8"},
        {"# header\n\n1\tok\nbad\n2\tok\n", "line 4: no decimal id"},
        {"5\ta\n6\tb\n5\tc\n", "line 3: duplicate id 5 (first on line 1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input));
        const StringTableParse parse = ParseStringTable(c.input);
        ASSERT_EQ(parse.errors.size(), 1u);
        // Only the beginning is compared, so a message may carry further detail after the expected
        // words.
        EXPECT_EQ(parse.errors[0].substr(0, c.error.size()), c.error);
        // The faulty lines with a readable id mostly use 12, and the repeated id has the text "c".
        // Neither may show up among the entries, so for a duplicate the first line wins.
        for (const auto& [id, text] : parse.entries) {
            EXPECT_NE(id, 12u) << "a malformed line was taken";
            EXPECT_NE(text, "c") << "a duplicate was taken";
        }
    }
}

TEST(StringTableTest, ParserReportsIdsOutOfOrderButKeepsThemSorted) {
    // Id 6 after 7 is reported but, unlike a malformed line, still taken. The entries come back
    // sorted by id, not in file order.
    const StringTableParse parse = ParseStringTable("7\ta\n6\tb\n8\tc\n");
    ASSERT_EQ(parse.errors.size(), 1u);
    EXPECT_EQ(parse.errors[0], "line 2: id 6 not in ascending order (after 7)");
    const std::vector<std::pair<uint32_t, std::string>> expected = {{6, "b"}, {7, "a"}, {8, "c"}};
    EXPECT_EQ(parse.entries, expected);
}

}  // namespace
}  // namespace qmv
