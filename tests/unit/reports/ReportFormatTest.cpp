#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "ReportFixture.h"
#include "log/StringTable.h"
#include "reports/Report.h"
#include "reports/ReportText.h"

namespace qmv::reports::test {
namespace {

// ---- a small JSON reader, enough to check the report's fields ----

struct Json {
    enum Kind { Null, Number, String, Array, Object } kind = Null;
    double number = 0;
    std::string text;
    std::vector<Json> items;
    std::map<std::string, Json> members;

    const Json& operator[](const std::string& key) const {
        static const Json missing;
        const auto it = members.find(key);
        EXPECT_NE(it, members.end()) << key;
        return it == members.end() ? missing : it->second;
    }
    const Json& operator[](size_t i) const {
        static const Json missing;
        EXPECT_LT(i, items.size());
        return i < items.size() ? items[i] : missing;
    }
};

class JsonReader {
public:
    explicit JsonReader(const std::string& s) : s_(s) {}
    bool Read(Json& out) {
        if (!Value(out)) {
            return false;
        }
        Space();
        return pos_ == s_.size();
    }

private:
    void Space() {
        while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) {
            ++pos_;
        }
    }
    bool Eat(char c) {
        Space();
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool Str(std::string& out) {
        if (!Eat('"')) {
            return false;
        }
        while (pos_ < s_.size() && s_[pos_] != '"') {
            char c = s_[pos_++];
            if (static_cast<unsigned char>(c) < 0x20) {
                return false;
            }
            if (c == '\\') {
                if (pos_ >= s_.size()) {
                    return false;
                }
                const char e = s_[pos_++];
                switch (e) {
                    case 'n':
                        c = '\n';
                        break;
                    case 't':
                        c = '\t';
                        break;
                    case 'r':
                        c = '\r';
                        break;
                    case '"':
                    case '\\':
                    case '/':
                        c = e;
                        break;
                    case 'u':
                        if (pos_ + 4 > s_.size()) {
                            return false;
                        }
                        c = static_cast<char>(std::stoi(s_.substr(pos_, 4), nullptr, 16));
                        pos_ += 4;
                        break;
                    default:
                        return false;
                }
            }
            out += c;
        }
        return Eat('"');
    }
    bool Value(Json& v) {
        Space();
        if (pos_ >= s_.size()) {
            return false;
        }
        const char c = s_[pos_];
        if (c == '{') {
            v.kind = Json::Object;
            ++pos_;
            if (Eat('}')) {
                return true;
            }
            do {
                std::string key;
                Json member;
                if (!Str(key) || !Eat(':') || !Value(member) || v.members.count(key) > 0) {
                    return false;
                }
                v.members[key] = member;
            } while (Eat(','));
            return Eat('}');
        }
        if (c == '[') {
            v.kind = Json::Array;
            ++pos_;
            if (Eat(']')) {
                return true;
            }
            do {
                Json item;
                if (!Value(item)) {
                    return false;
                }
                v.items.push_back(item);
            } while (Eat(','));
            return Eat(']');
        }
        if (c == '"') {
            v.kind = Json::String;
            return Str(v.text);
        }
        if (s_.compare(pos_, 4, "null") == 0) {
            pos_ += 4;
            return true;
        }
        size_t used = 0;
        try {
            v.number = std::stod(s_.substr(pos_), &used);
        } catch (...) {
            return false;
        }
        v.kind = Json::Number;
        pos_ += used;
        return used > 0;
    }

    const std::string& s_;
    size_t pos_ = 0;
};

// ---- RFC 4180 records ----

std::vector<std::vector<std::string>> ParseCsv(const std::string& s, bool& ok) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    ok = true;
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] == '"') {
            ++i;
            while (true) {
                if (i >= s.size()) {
                    ok = false;
                    return rows;
                }
                if (s[i] == '"') {
                    if (i + 1 < s.size() && s[i + 1] == '"') {
                        field += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                field += s[i++];
            }
        }
        if (i < s.size() && s[i] == ',') {
            row.push_back(field);
            field.clear();
            ++i;
        } else if (s.compare(i, 2, "\r\n") == 0) {
            row.push_back(field);
            field.clear();
            rows.push_back(row);
            row.clear();
            i += 2;
        } else if (i < s.size()) {
            if (s[i] == '"' || s[i] == '\n' || s[i] == '\r') {
                ok = false;
                return rows;
            }
            field += s[i++];
        }
    }
    if (!row.empty() || !field.empty()) {
        ok = false;  // the last record ends with CRLF as well
    }
    return rows;
}

// Sections: "section,<key>", the header, the rows, an empty record between.
std::map<std::string, std::vector<std::vector<std::string>>> CsvSections(const std::string& s) {
    bool ok = false;
    const auto rows = ParseCsv(s, ok);
    EXPECT_TRUE(ok) << s;
    std::map<std::string, std::vector<std::vector<std::string>>> sections;
    std::string current;
    for (const auto& row : rows) {
        if (row.size() == 2 && row[0] == "section") {
            current = row[1];
            sections[current];
        } else if (!(row.size() == 1 && row[0].empty())) {
            sections[current].push_back(row);
        }
    }
    return sections;
}

class ReportFormats : public ReportDb {
protected:
    std::string Render(ReportFormat format) {
        MakeFixture();
        std::string error;
        const auto data = LoadReport(DbPath(), At("2024-05-06"), At("2024-05-07"), error);
        EXPECT_TRUE(data.has_value()) << error;
        return data ? RenderReport(*data, format) : std::string();
    }
};

bool HasLine(const std::string& text, const std::string& pattern) {
    return std::regex_search(text, std::regex(pattern, std::regex::multiline));
}

TEST_F(ReportFormats, TextShowsEveryFigureInColumns) {
    const std::string t = Render(ReportFormat::Text);
    EXPECT_TRUE(HasLine(t, "^  tested +10$")) << t;
    EXPECT_TRUE(HasLine(t, "^  passed +5$")) << t;
    EXPECT_TRUE(HasLine(t, "^  failed +4$")) << t;
    EXPECT_TRUE(HasLine(t, "^  cancelled +1$")) << t;
    EXPECT_TRUE(HasLine(t, "^  yield % +55\\.6$")) << t;
    EXPECT_TRUE(HasLine(t, "^  first-pass yield % +42\\.9$")) << t;
    EXPECT_TRUE(HasLine(t, "^  2024-05-06 08:00 +3 +2 +1 +0 +66\\.7$")) << t;
    EXPECT_TRUE(HasLine(t, "^  2024-05-06 09:00 +3 +0 +2 +1 +0\\.0$")) << t;
    EXPECT_TRUE(HasLine(t, "^  2024-05-06 10:00 +4 +3 +1 +0 +75\\.0$")) << t;
    EXPECT_TRUE(HasLine(t, "^  42604 Bad <param> & \"quote\", again +3 +75\\.0 +75\\.0$")) << t;
    EXPECT_TRUE(HasLine(t, "^  42610 Timeout +1 +25\\.0 +100\\.0$")) << t;
    EXPECT_TRUE(HasLine(t, "^ +41734 Detect USB Device +1 +25\\.0 +100\\.0$")) << t;
    EXPECT_TRUE(HasLine(t, "^ +0 +4 +1\\.5$")) << t;
    EXPECT_TRUE(HasLine(t, "^ +1 +6 +2\\.2$")) << t;
    EXPECT_TRUE(HasLine(t, "^ +2 SD +3 +1000 +2000\\.0 +3000 +4 +2000 +2750\\.0 +4000$")) << t;
    // Micro SD has no read speed: "-" where a figure has nothing to be
    // computed over, as in the summary of an empty period.
    EXPECT_TRUE(HasLine(t, "^ +9 Micro SD +2 +500 +600\\.0 +700 +0 +- +- +-$")) << t;
    // A tab in a step text would break the columns.
    EXPECT_EQ(t.find('\t'), std::string::npos);
}

// A period without tests, and an hour whose only test was cancelled: "-"
// for every figure with nothing to compute it over, never a blank.
TEST(ReportTextFormat, DashForAFigureWithoutTests) {
    ReportData d;
    d.cancelled = d.tested = 1;
    HourRow hour;
    hour.label = "2024-05-06 08:00";
    hour.tested = hour.cancelled = 1;
    d.hours.push_back(hour);
    const std::string t = RenderReport(d, ReportFormat::Text);
    EXPECT_TRUE(HasLine(t, "^  yield % +-$")) << t;
    EXPECT_TRUE(HasLine(t, "^  first-pass yield % +-$")) << t;
    EXPECT_TRUE(HasLine(t, "^  2024-05-06 08:00 +1 +0 +0 +1 +-$")) << t;
}

TEST_F(ReportFormats, TextColumnsLineUp) {
    const std::string t = Render(ReportFormat::Text);
    // The header and rows of the hourly table end in the same column.
    const std::regex row("^(  hour .*|  2024-05-06 \\d\\d:00 .*)$", std::regex::multiline);
    std::vector<size_t> ends;
    for (auto it = std::sregex_iterator(t.begin(), t.end(), row); it != std::sregex_iterator();
         ++it) {
        ends.push_back(it->str().size());
    }
    ASSERT_EQ(ends.size(), 4u) << t;
    for (const size_t e : ends) {
        EXPECT_EQ(e, ends[0]) << t;
    }
}

TEST_F(ReportFormats, CsvParsesBackIntoItsSections) {
    const std::string c = Render(ReportFormat::Csv);
    const auto s = CsvSections(c);
    for (const char* key : {"period", "summary", "yield_per_hour", "failures_by_result",
                            "failures_by_step", "throughput_per_position", "copy_speeds"}) {
        EXPECT_EQ(s.count(key), 1u) << key;
    }
    const auto& period = s.at("period");
    ASSERT_EQ(period.size(), 2u);
    EXPECT_EQ(period[1], (std::vector<std::string>{"2024-05-06 00:00", "2024-05-07 00:00"}));
    const auto& summary = s.at("summary");
    ASSERT_EQ(summary.size(), 9u);
    EXPECT_EQ(summary[1], (std::vector<std::string>{"tested", "10"}));
    EXPECT_EQ(summary[4], (std::vector<std::string>{"cancelled", "1"}));
    EXPECT_EQ(summary[5], (std::vector<std::string>{"yield %", "55.6"}));
    EXPECT_EQ(summary[8], (std::vector<std::string>{"first-pass yield %", "42.9"}));
    const auto& hours = s.at("yield_per_hour");
    ASSERT_EQ(hours.size(), 4u);
    EXPECT_EQ(hours[2], (std::vector<std::string>{"2024-05-06 09:00", "3", "0", "2", "1", "0.0"}));
    const auto& results = s.at("failures_by_result");
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[1], (std::vector<std::string>{"42604", kBadParamText, "3", "75.0", "75.0"}));
    const auto& steps = s.at("failures_by_step");
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[1][1], std::string(LoadText(32771)));
    EXPECT_EQ(s.at("throughput_per_position")[2], (std::vector<std::string>{"1", "6", "2.2"}));
    const auto& speeds = s.at("copy_speeds");
    ASSERT_EQ(speeds.size(), 3u);
    EXPECT_EQ(speeds[2], (std::vector<std::string>{"9", "Micro SD", "2", "500", "600.0", "700", "0",
                                                   "", "", ""}));
}

TEST_F(ReportFormats, JsonFields) {
    const std::string j = Render(ReportFormat::Json);
    Json root;
    ASSERT_TRUE(JsonReader(j).Read(root)) << j;
    EXPECT_EQ(root["period"]["since"].text, "2024-05-06 00:00");
    const Json& sum = root["summary"];
    EXPECT_EQ(sum["tested"].number, 10);
    EXPECT_EQ(sum["passed"].number, 5);
    EXPECT_EQ(sum["failed"].number, 4);
    EXPECT_EQ(sum["cancelled"].number, 1);
    EXPECT_EQ(sum["yield_percent"].number, 55.6);
    EXPECT_EQ(sum["first_tests"].number, 7);
    EXPECT_EQ(sum["first_passed"].number, 3);
    EXPECT_EQ(sum["first_pass_yield_percent"].number, 42.9);
    const Json& hours = root["yield_per_hour"];
    ASSERT_EQ(hours.items.size(), 3u);
    EXPECT_EQ(hours[2]["hour"].text, "2024-05-06 10:00");
    EXPECT_EQ(hours[2]["yield_percent"].number, 75.0);
    const Json& results = root["failures_by_result"];
    ASSERT_EQ(results.items.size(), 2u);
    EXPECT_EQ(results[0]["code"].number, 42604);
    EXPECT_EQ(results[0]["text"].text, kBadParamText);
    EXPECT_EQ(results[0]["count"].number, 3);
    EXPECT_EQ(results[1]["cumulative_percent"].number, 100.0);
    const Json& steps = root["failures_by_step"];
    ASSERT_EQ(steps.items.size(), 2u);
    EXPECT_EQ(steps[0]["text_id"].number, 32771);
    EXPECT_EQ(steps[0]["text"].text, std::string(LoadText(32771)));
    const Json& positions = root["throughput_per_position"];
    ASSERT_EQ(positions.items.size(), 2u);
    EXPECT_EQ(positions[0]["tests_per_hour"].number, 1.5);
    const Json& speeds = root["copy_speeds"];
    ASSERT_EQ(speeds.items.size(), 2u);
    EXPECT_EQ(speeds[0]["name"].text, "SD");
    EXPECT_EQ(speeds[0]["read_kbs"]["median"].number, 2750);
    EXPECT_EQ(speeds[0]["write_kbs"]["count"].number, 3);
    EXPECT_EQ(speeds[1]["read_kbs"].kind, Json::Null);
    EXPECT_EQ(speeds[1]["write_kbs"]["max"].number, 700);
}

TEST_F(ReportFormats, HtmlIsOneSelfContainedPage) {
    const std::string h = Render(ReportFormat::Html);
    EXPECT_EQ(h.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_NE(h.find("<meta name=\"viewport\""), std::string::npos);
    EXPECT_NE(h.find("<style>"), std::string::npos);
    // Charts: the hourly yield and the two Paretos.
    size_t charts = 0;
    for (size_t at = h.find("<svg"); at != std::string::npos; at = h.find("<svg", at + 1)) {
        ++charts;
    }
    EXPECT_EQ(charts, 3u);
    for (const char* fetched : {"<script", "src=", "href=", "@import", "url(", "<link"}) {
        EXPECT_EQ(h.find(fetched), std::string::npos) << fetched;
    }
    // Texts from the database are escaped in tables and charts alike.
    EXPECT_EQ(h.find("<param>"), std::string::npos);
    EXPECT_NE(h.find("Bad &lt;param&gt; &amp; &quot;quote&quot;, again"), std::string::npos);
    EXPECT_EQ(h.find("&Restart"), std::string::npos);
    EXPECT_NE(h.find("&amp;Restart"), std::string::npos);
    EXPECT_NE(h.find("<td class=\"n\">55.6</td>"), std::string::npos);
    EXPECT_NE(h.find("<td class=\"n\">42.9</td>"), std::string::npos);
    EXPECT_NE(h.find("<td>2024-05-06 08:00</td><td class=\"n\">3</td>"), std::string::npos);
    EXPECT_NE(h.find(">75.0 %</text>"), std::string::npos);
    EXPECT_NE(h.find(">3 (75.0 %)</text>"), std::string::npos);
}

// Advance widths in em of DejaVu Sans, the widest of the usual sans-serif
// faces, for the characters value labels are made of.
double DejaVuWidth(const std::string& label) {
    double em = 0;
    for (size_t i = 0; i < label.size(); ++i) {
        const char c = label[i];
        if (c >= '0' && c <= '9') {
            em += 0.636;
        } else if (c == ' ' || c == '.') {
            em += 0.318;
        } else if (c == '(' || c == ')') {
            em += 0.390;
        } else if (c == '%') {
            em += 0.950;
        } else if (label.compare(i, 3, "\xE2\x80\x93") == 0) {
            em += 0.500;
            i += 2;
        } else {
            ADD_FAILURE() << "no width for '" << c << "' in " << label;
        }
    }
    return em;
}

// The value label after each bar of a chart ends inside the chart's 600
// units, in the chart's font of 13 px, however long it is.
TEST(ReportCharts, ValueLabelsEndInsideTheChart) {
    struct Case {
        const char* name;
        std::vector<int> failures;  // tests per result code
        std::vector<std::optional<double>> yields;
    };
    const Case cases[] = {
        {"one failure, the longest bar at 100 %", {1}, {}},
        {"a count of six digits", {123456}, {}},
        {"a long label on a short bar", {99999, 1}, {}},
        {"equal bars", {7, 7, 7}, {}},
        {"hours at 100 % and without a verdict", {}, {100.0, 50.0, std::nullopt}},
    };
    const std::regex bar(
        "<rect x=\"(\\d+)\" y=\"\\d+\" width=\"(\\d+)\" height=\"\\d+\"/>"
        "<text x=\"(\\d+)\" y=\"\\d+\">([^<]*)</text>");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReportData d;
        int total = 0;
        for (const int n : c.failures) {
            total += n;
        }
        double running = 0;
        for (size_t i = 0; i < c.failures.size(); ++i) {
            ParetoRow row;
            row.id = 42600 + static_cast<int64_t>(i);
            row.text = "code " + std::to_string(i);
            row.count = c.failures[i];
            row.percent = 100.0 * row.count / total;
            running += row.percent;
            row.cumulative = running;
            d.byResult.push_back(row);
        }
        for (size_t i = 0; i < c.yields.size(); ++i) {
            HourRow hour;
            hour.label = "2024-05-06 0" + std::to_string(i) + ":00";
            hour.yieldPercent = c.yields[i];
            d.hours.push_back(hour);
        }
        const std::string h = RenderReport(d, ReportFormat::Html);
        size_t bars = 0;
        for (auto it = std::sregex_iterator(h.begin(), h.end(), bar); it != std::sregex_iterator();
             ++it, ++bars) {
            const int rectEnd = std::stoi((*it)[1]) + std::stoi((*it)[2]);
            const int labelX = std::stoi((*it)[3]);
            const std::string label = (*it)[4];
            EXPECT_GT(labelX, rectEnd) << label;
            EXPECT_LE(labelX + DejaVuWidth(label) * 13, 600.0) << label << " starts at " << labelX;
        }
        EXPECT_EQ(bars, c.failures.size() + c.yields.size()) << h;
    }
}

TEST(ReportText, EscapesAndWidths) {
    EXPECT_EQ(HtmlEscape("<a href='x'>&\"</a>"), "&lt;a href=&#39;x&#39;&gt;&amp;&quot;&lt;/a&gt;");
    EXPECT_EQ(JsonString("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u0001\"");
    EXPECT_EQ(CsvField("plain"), "plain");
    EXPECT_EQ(CsvField("a,b"), "\"a,b\"");
    EXPECT_EQ(CsvField("say \"hi\"\r\n"), "\"say \"\"hi\"\"\r\n\"");
    EXPECT_EQ(HtmlEscape(std::string_view("a\0b", 3)),
              "a\xEF\xBF\xBD"
              "b");
    // What a spreadsheet would run as a formula is shown as text; numbers
    // stay numbers.
    const std::pair<std::string, std::string> csv[] = {
        {"=HYPERLINK(\"http://x\",\"y\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
        {"+1+2", "'+1+2"},
        {"-2+3", "'-2+3"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"\tcmd", "'\tcmd"},
        {"\rx", "\"'\rx\""},
        {"-5", "-5"},
        {"+12.5", "+12.5"},
        {"a=b", "a=b"},
        {"", ""},
    };
    for (const auto& [in, out] : csv) {
        EXPECT_EQ(CsvField(in), out) << in;
    }
    EXPECT_EQ(SanitizeUtf8("ok\xFF\xC3("), "ok\xEF\xBF\xBD\xEF\xBF\xBD(");
    EXPECT_EQ(SanitizeUtf8("\xE6\xB5\x8B"), "\xE6\xB5\x8B");
    EXPECT_EQ(DisplayWidth("ab\xE6\xB5\x8B"), 4u);
    EXPECT_EQ(Abbreviate("abcdef", 4), "abc\xE2\x80\xA6");
    EXPECT_EQ(Abbreviate("abcd", 4), "abcd");
    EXPECT_EQ(Abbreviate("\xE6\xB5\x8B\xE6\xB5\x8B\xE6\xB5\x8B", 2), "\xE6\xB5\x8B\xE2\x80\xA6");
}

}  // namespace
}  // namespace qmv::reports::test
