#include "reports/Report.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "ReportFixture.h"
#include "config/CardTypes.h"
#include "log/StringTable.h"
#include "records/RecordStore.h"

namespace qmv::reports::test {
namespace {

class ReportFigures : public ReportDb {
protected:
    ReportData Day() {
        MakeFixture();
        std::string error;
        auto data = LoadReport(DbPath(), At("2024-05-06"), At("2024-05-07"), error);
        EXPECT_TRUE(data.has_value()) << error;
        return data.value_or(ReportData{});
    }
};

TEST_F(ReportFigures, CountsAndYields) {
    const ReportData d = Day();
    EXPECT_EQ(d.tested, 10);
    EXPECT_EQ(d.passed, 5);
    EXPECT_EQ(d.failed, 4);
    EXPECT_EQ(d.cancelled, 1);
    ASSERT_TRUE(d.yieldPercent.has_value());
    EXPECT_DOUBLE_EQ(*d.yieldPercent, 500.0 / 9);
    // Readers: F001, F002 (tested twice), B4 (tested twice), E005, F008 and
    // the two tests without serial number or barcode; the cancelled test is
    // no first test.
    EXPECT_EQ(d.firstTests, 7);
    EXPECT_EQ(d.firstPassed, 3);
    ASSERT_TRUE(d.firstPassYieldPercent.has_value());
    EXPECT_DOUBLE_EQ(*d.firstPassYieldPercent, 300.0 / 7);
}

TEST_F(ReportFigures, YieldPerLocalHour) {
    const ReportData d = Day();
    ASSERT_EQ(d.hours.size(), 3u);
    EXPECT_EQ(d.hours[0].label, "2024-05-06 08:00");
    EXPECT_EQ(d.hours[0].startMs, At("2024-05-06T08:00"));
    EXPECT_EQ(d.hours[0].tested, 3);
    EXPECT_EQ(d.hours[0].passed, 2);
    EXPECT_EQ(d.hours[0].failed, 1);
    EXPECT_DOUBLE_EQ(d.hours[0].yieldPercent.value_or(-1), 200.0 / 3);
    EXPECT_EQ(d.hours[1].label, "2024-05-06 09:00");
    EXPECT_EQ(d.hours[1].tested, 3);
    EXPECT_EQ(d.hours[1].passed, 0);
    EXPECT_EQ(d.hours[1].failed, 2);
    EXPECT_EQ(d.hours[1].cancelled, 1);
    EXPECT_DOUBLE_EQ(d.hours[1].yieldPercent.value_or(-1), 0.0);
    EXPECT_EQ(d.hours[2].label, "2024-05-06 10:00");
    EXPECT_EQ(d.hours[2].tested, 4);
    EXPECT_EQ(d.hours[2].passed, 3);
    EXPECT_DOUBLE_EQ(d.hours[2].yieldPercent.value_or(-1), 75.0);
}

TEST_F(ReportFigures, FailureParetos) {
    const ReportData d = Day();
    ASSERT_EQ(d.byResult.size(), 2u);
    EXPECT_EQ(d.byResult[0].id, 42604);
    EXPECT_EQ(d.byResult[0].text, kBadParamText);
    EXPECT_EQ(d.byResult[0].count, 3);
    EXPECT_DOUBLE_EQ(d.byResult[0].percent, 75.0);
    EXPECT_DOUBLE_EQ(d.byResult[0].cumulative, 75.0);
    EXPECT_EQ(d.byResult[1].id, 42610);
    EXPECT_EQ(d.byResult[1].text, "Timeout");
    EXPECT_EQ(d.byResult[1].count, 1);
    EXPECT_DOUBLE_EQ(d.byResult[1].cumulative, 100.0);

    ASSERT_EQ(d.byStep.size(), 2u);
    EXPECT_EQ(d.byStep[0].id, 32771);
    EXPECT_EQ(d.byStep[0].text, std::string(LoadText(32771)));
    EXPECT_EQ(d.byStep[0].count, 3);
    EXPECT_EQ(d.byStep[1].id, 41734);
    EXPECT_EQ(d.byStep[1].text, "Detect USB Device");
    EXPECT_EQ(d.byStep[1].count, 1);
}

TEST_F(ReportFigures, ThroughputPerPosition) {
    const ReportData d = Day();
    // From 08:00 to 10:45.
    EXPECT_DOUBLE_EQ(d.spanHours, 2.75);
    ASSERT_EQ(d.positions.size(), 2u);
    EXPECT_EQ(d.positions[0].position, 0);
    EXPECT_EQ(d.positions[0].tests, 4);
    EXPECT_DOUBLE_EQ(d.positions[0].testsPerHour, 4 / 2.75);
    EXPECT_EQ(d.positions[1].position, 1);
    EXPECT_EQ(d.positions[1].tests, 6);
    EXPECT_DOUBLE_EQ(d.positions[1].testsPerHour, 6 / 2.75);
}

TEST_F(ReportFigures, CopySpeedsLeaveOutWhatWasNotMeasured) {
    const ReportData d = Day();
    ASSERT_EQ(d.speeds.size(), 2u);
    const SpeedRow& sd = d.speeds[0];
    EXPECT_EQ(sd.kind, CARD_SD);
    EXPECT_EQ(sd.name, CardTypeName(CARD_SD));
    EXPECT_EQ(sd.write.count, 3);
    EXPECT_EQ(sd.write.min, 1000);
    EXPECT_DOUBLE_EQ(sd.write.median, 2000);
    EXPECT_EQ(sd.write.max, 3000);
    EXPECT_EQ(sd.read.count, 4);
    EXPECT_EQ(sd.read.min, 2000);
    EXPECT_DOUBLE_EQ(sd.read.median, 2750);
    EXPECT_EQ(sd.read.max, 4000);
    const SpeedRow& micro = d.speeds[1];
    EXPECT_EQ(micro.kind, CARD_MICRO_SD);
    EXPECT_EQ(micro.write.count, 2);
    EXPECT_EQ(micro.write.min, 500);
    EXPECT_DOUBLE_EQ(micro.write.median, 600);
    EXPECT_EQ(micro.write.max, 700);
    EXPECT_EQ(micro.read.count, 0);
}

TEST_F(ReportFigures, BoundsTakeTheStartAndLeaveTheEnd) {
    MakeFixture();
    std::string error;
    auto all = LoadReport(DbPath(), kNoSince, kNoUntil, error);
    ASSERT_TRUE(all) << error;
    EXPECT_EQ(all->tested, 12);
    EXPECT_EQ(all->failed, 5);
    ASSERT_EQ(all->byResult.size(), 2u);
    EXPECT_EQ(all->byResult[1].count, 2);

    // Test 12 ends exactly at midnight: in the next day, not in this one.
    auto next = LoadReport(DbPath(), At("2024-05-07"), kNoUntil, error);
    ASSERT_TRUE(next) << error;
    EXPECT_EQ(next->tested, 1);
    EXPECT_EQ(next->passed, 1);

    auto nine = LoadReport(DbPath(), At("2024-05-06T09:00"), At("2024-05-06T10:00"), error);
    ASSERT_TRUE(nine) << error;
    EXPECT_EQ(nine->tested, 3);
    EXPECT_EQ(nine->failed, 2);
    EXPECT_EQ(nine->cancelled, 1);
    ASSERT_EQ(nine->hours.size(), 1u);
    EXPECT_TRUE(nine->speeds.empty());

    auto empty = LoadReport(DbPath(), At("2024-06-01"), At("2024-06-02"), error);
    ASSERT_TRUE(empty) << error;
    EXPECT_EQ(empty->tested, 0);
    EXPECT_FALSE(empty->yieldPercent.has_value());
    EXPECT_FALSE(empty->firstPassYieldPercent.has_value());
    EXPECT_TRUE(empty->hours.empty());
    EXPECT_TRUE(empty->positions.empty());
    for (const ReportFormat f :
         {ReportFormat::Text, ReportFormat::Csv, ReportFormat::Json, ReportFormat::Html}) {
        EXPECT_FALSE(RenderReport(*empty, f).empty());
    }
}

TEST_F(ReportFigures, AReaderFirstTestedBeforeTheRangeCountsFromItsFirstTestInIt) {
    MakeFixture();
    std::string error;
    // From 08:30 on, test 3 is the first test of F002 the report sees.
    auto d = LoadReport(DbPath(), At("2024-05-06T08:30"), At("2024-05-07"), error);
    ASSERT_TRUE(d) << error;
    EXPECT_EQ(d->tested, 8);
    EXPECT_EQ(d->firstTests, 6);
    EXPECT_EQ(d->firstPassed, 3);
}

// The station's own records.db (schema version 2, its tests marked for the
// line database) reads like the plain tables above.
TEST_F(ReportFigures, AStationsRecordsDatabaseReads) {
    {
        RecordStore store;
        ASSERT_EQ(store.Open(DbPath()), "");
        for (int n = 0; n < 3; ++n) {
            TestRecord r;
            r.recordId = NewRecordId();
            r.position = n;
            r.startMs = At("2024-05-06T08:00") + n * 60000;
            r.endMs = r.startMs + 30000;
            r.verdict = n == 1 ? TestRecord::Verdict::Fail : TestRecord::Verdict::Pass;
            r.resultCode = n == 1 ? 42604 : 0;
            r.resultText = n == 1 ? "Bad parameter" : "";
            r.serials = {{"flash", "F" + std::to_string(n)}};
            r.steps = {{41734, n != 1, 100}};
            r.cards = {{CARD_SD, 1000 * (n + 1), std::nullopt}};
            ASSERT_EQ(store.Insert(r), "");
        }
    }
    std::string error;
    const auto d = LoadReport(DbPath(), kNoSince, kNoUntil, error);
    ASSERT_TRUE(d) << error;
    EXPECT_EQ(d->tested, 3);
    EXPECT_EQ(d->failed, 1);
    EXPECT_EQ(d->firstTests, 3);
    ASSERT_EQ(d->byResult.size(), 1u);
    EXPECT_EQ(d->byResult[0].text, "Bad parameter");
    ASSERT_EQ(d->byStep.size(), 1u);
    EXPECT_EQ(d->byStep[0].id, 41734);
    ASSERT_EQ(d->speeds.size(), 1u);
    EXPECT_DOUBLE_EQ(d->speeds[0].write.median, 2000);
    EXPECT_EQ(d->positions.size(), 3u);
}

// ---- errors ----

using ReportErrors = ReportDb;

TEST_F(ReportErrors, MissingDatabase) {
    std::string error;
    EXPECT_FALSE(LoadReport(DbPath(), kNoSince, kNoUntil, error));
    EXPECT_NE(error.find("no records database at " + DbPath()), std::string::npos) << error;
    // Reading never creates it.
    EXPECT_FALSE(std::filesystem::exists(DbPath()));
}

TEST_F(ReportErrors, DamagedDatabase) {
    WriteFile(DbPath(), std::string(4096, 'x'));
    std::string error;
    EXPECT_FALSE(LoadReport(DbPath(), kNoSince, kNoUntil, error));
    EXPECT_NE(error.find("damaged"), std::string::npos) << error;
    EXPECT_NE(error.find(DbPath()), std::string::npos) << error;
}

TEST_F(ReportErrors, DatabaseWithoutTheRecordTables) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(DbPath().c_str(), &db), SQLITE_OK);
    Exec(db, "CREATE TABLE other(x INTEGER);");
    sqlite3_close(db);
    std::string error;
    EXPECT_FALSE(LoadReport(DbPath(), kNoSince, kNoUntil, error));
    EXPECT_NE(error.find("not a records database"), std::string::npos) << error;
}

TEST_F(ReportErrors, NewerSchemaVersion) {
    MakeDb(3, "");
    std::string error;
    EXPECT_FALSE(LoadReport(DbPath(), kNoSince, kNoUntil, error));
    EXPECT_NE(error.find("schema version 3"), std::string::npos) << error;
    EXPECT_NE(error.find("reads version 2"), std::string::npos) << error;
}

TEST_F(ReportErrors, EmptySchemaVersionTable) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(DbPath().c_str(), &db), SQLITE_OK);
    Exec(db, kSchemaSql);
    sqlite3_close(db);
    std::string error;
    EXPECT_FALSE(LoadReport(DbPath(), kNoSince, kNoUntil, error));
    EXPECT_NE(error.find("no schema version"), std::string::npos) << error;
}

// ---- local times ----

TEST(ReportTimes, ParsesDatesAndMinutes) {
    const auto day = ParseLocalTime("2024-05-06");
    const auto minute = ParseLocalTime("2024-05-06T08:30");
    ASSERT_TRUE(day && minute);
    EXPECT_EQ(*minute - *day, (8 * 60 + 30) * 60 * 1000LL);
    EXPECT_EQ(FormatLocalTime(*minute), "2024-05-06 08:30");
    for (const char* bad :
         {"", "2024-5-06", "2024-05-06 08:30", "2024-02-30", "2024-13-01", "2024-05-06T24:00",
          "2024-05-06T08:60", "2024-05-06T08", "x024-05-06", "2024-05-06T08:30:00"}) {
        EXPECT_FALSE(ParseLocalTime(bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace qmv::reports::test
