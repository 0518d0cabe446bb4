// The page, the serial page and the metrics carry texts of the line
// database; none of them can become markup, script or a metric of its own.
#include <gtest/gtest.h>

#include <regex>

#include "lineserve/LineJson.h"
#include "lineserve/LineMetrics.h"
#include "lineserve/LinePages.h"

namespace qmv::lineserve {
namespace {

constexpr const char* kEvil = "ST<script>alert(1)</script>\"'&";

TEST(LinePages, TheDashboardPageIsWholeAndItsDataCannotEndItsScript) {
    LineSnapshot s;
    s.database = kEvil;
    StationFigures f;
    f.last.stationId = kEvil;
    f.last.resultText = "</script><img src=x>";
    s.stations.push_back(f);
    const std::string page = DashboardPage(LiveJson(s), 5000);
    // One script element: the data cannot close it.
    EXPECT_EQ(std::regex_search(page, std::regex("</script>")), true);
    size_t closings = 0;
    for (size_t at = page.find("</script>"); at != std::string::npos;
         at = page.find("</script>", at + 1)) {
        ++closings;
    }
    EXPECT_EQ(closings, 1u);
    EXPECT_EQ(page.find("<img"), std::string::npos);
    EXPECT_NE(page.find("\\u003cscript>"), std::string::npos);
    // Nothing fetched from elsewhere: no address of another host, no
    // imported style or font.
    EXPECT_FALSE(std::regex_search(page, std::regex(R"((src|href)\s*=\s*["']?(https?:)?//)")));
    EXPECT_EQ(page.find("@import"), std::string::npos);
    EXPECT_EQ(page.find("url("), std::string::npos);
    EXPECT_EQ(page.find("/*QMV-"), std::string::npos);
}

TEST(LinePages, TheSerialPageEscapesEveryText) {
    SerialFound found;
    found.serial = "SN<1>";
    linedb::LineTestRow row;
    row.record.stationId = kEvil;
    row.record.operatorId = "<op>";
    row.record.detailLog = "line </pre><script>";
    row.record.resultCode = 43813;
    row.record.resultText = "Time Out!";
    row.record.serials = {{"flash", "SN<1>"}};
    row.record.steps = {{41702, false, 1500}};
    found.records.push_back(row);
    const std::string en = SerialPage(found, Language::English);
    EXPECT_EQ(en.find("<script>"), std::string::npos) << en;
    EXPECT_EQ(en.find("<op>"), std::string::npos);
    EXPECT_NE(en.find("ST&lt;script&gt;alert(1)&lt;/script&gt;&quot;&#39;&amp;"), std::string::npos)
        << en;
    EXPECT_NE(en.find("Check SD Card"), std::string::npos);
    EXPECT_NE(en.find("43813 Time Out!"), std::string::npos);
    EXPECT_NE(en.find("1.5 s"), std::string::npos);
    // The result code's text in the page's language, from the string tables.
    const std::string zh = SerialPage(found, Language::Chinese);
    EXPECT_NE(zh.find(std::string("43813 ") + std::string(LoadText(Language::Chinese, 43813))),
              std::string::npos);
    EXPECT_NE(zh.find("lang=\"zh-CN\""), std::string::npos);

    SerialFound never;
    never.serial = "ZZ1";
    EXPECT_NE(SerialPage(never, Language::English).find("it was never issued on this line"),
              std::string::npos);
    never.leases.push_back({"flash", "FLASH ZZ#", "ST-9", 0});
    const std::string leased = SerialPage(never, Language::English);
    EXPECT_EQ(leased.find("never issued"), std::string::npos);
    EXPECT_NE(leased.find("leased to station ST-9"), std::string::npos);
}

TEST(LineMetrics, LabelsAreEscapedAndADownDatabaseSaysSo) {
    EXPECT_EQ(MetricLabel("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
    LineCounts counts;
    StationCounts s;
    s.stationId = "ST\"1\n";
    s.pass = 4;
    s.fail = 1;
    s.count = 5;
    s.buckets.assign(std::size(kTestSecondsBuckets), 5);
    s.sumSeconds = 120.5;
    s.lastEndMs = 1'780'000'000'500;
    counts.stations.push_back(s);
    const std::string text = MetricsText(&counts);
    EXPECT_NE(text.find("qmv_tests_total{station=\"ST\\\"1\\n\",verdict=\"pass\"} 4\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("qmv_test_seconds_bucket{station=\"ST\\\"1\\n\",le=\"+Inf\"} 5\n"),
              std::string::npos);
    EXPECT_NE(text.find("qmv_test_seconds_sum{station=\"ST\\\"1\\n\"} 120.5\n"), std::string::npos);
    EXPECT_NE(
        text.find("qmv_last_verdict_timestamp_seconds{station=\"ST\\\"1\\n\"} 1780000000.5\n"),
        std::string::npos);
    EXPECT_NE(text.find("qmv_line_database_up 1\n"), std::string::npos);
    EXPECT_EQ(MetricsText(nullptr),
              "# HELP qmv_line_database_up Whether the line database could be read (1) or not "
              "(0).\n# TYPE qmv_line_database_up gauge\nqmv_line_database_up 0\n");
}

}  // namespace
}  // namespace qmv::lineserve
