// The report over the line database: the same figures as over the records
// of the stations that sent them, and `qmv --report --line` as a person runs
// it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "../../tools/ChildProcess.h"
#include "LineDbTestUtil.h"
#include "linedb/LineForwarder.h"
#include "records/RecordStore.h"
#include "reports/Report.h"

namespace qmv::linedb::test {
namespace {

using qmv::test::Child;
using qmv::test::Finished;

class LineReport : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string error = db_.Create();
        QMV_NEED_PG(error);
    }
    // Records of one station: passes, fails with two result codes, a
    // cancelled test, a reader tested twice, cards with and without speeds.
    std::vector<TestRecord> StationRecords(const std::string& station, int base) {
        std::vector<TestRecord> out;
        for (int n = 0; n < 30; ++n) {
            TestRecord r = MakeRecord(base + n, station);
            if (n % 7 == 3) {
                r.verdict = TestRecord::Verdict::Fail;
                r.resultCode = 42610;
                r.resultText = "Timeout";
                r.steps[0].passed = false;
            }
            if (n % 11 == 5) {
                r.verdict = TestRecord::Verdict::Cancel;
            }
            if (n == 12) {
                r.serials = out[2].serials;  // the reader of test 2 again
            }
            if (n % 4 == 1) {
                r.cards[0].readKBs.reset();
            }
            // Stations interleave in time; some tests share a start.
            r.startMs = 1'780'000'000'000 + (n / 2) * 60'000 + (base % 2) * 1000;
            r.endMs = r.startMs + 30'000 + n * 1000;
            out.push_back(r);
        }
        return out;
    }
    // Sends the records of a station directory's records.db to the line.
    void Forward(const std::string& records) {
        LineForwarder::Options o;
        o.conninfo = db_.Conninfo();
        o.recordsPath = records;
        LineForwarder forwarder(o);
        forwarder.Start();
        forwarder.Stop();
        ASSERT_EQ(forwarder.GetStatus().lastError, "");
    }
    TestDatabase db_;
    ScratchDir dir_;
};

TEST_F(LineReport, TheLineGivesTheFiguresOfAllItsStations) {
    // Two stations, and one records.db with every record for comparison.
    const std::string all = dir_.File("all.db");
    RecordStore both;
    ASSERT_EQ(both.Open(all), "");
    for (const auto& [station, base] : {std::pair{"ST-A", 0}, std::pair{"ST-B", 1001}}) {
        const std::string path = dir_.File(std::string(station) + ".db");
        {
            RecordStore store;
            ASSERT_EQ(store.Open(path), "");
            for (const TestRecord& r : StationRecords(station, base)) {
                ASSERT_EQ(store.Insert(r), "");
                ASSERT_EQ(both.Insert(r), "");
            }
        }
        Forward(path);
    }
    both.Close();
    for (const auto& [since, until] :
         {std::pair{reports::kNoSince, reports::kNoUntil},
          std::pair{int64_t{1'780'000'300'000}, int64_t{1'780'000'600'000}}}) {
        std::string error;
        const auto local = reports::LoadReport(all, since, until, error);
        ASSERT_TRUE(local) << error;
        const auto line = reports::LoadLineReport(db_.Conninfo(), since, until, error);
        ASSERT_TRUE(line) << error;
        EXPECT_GT(line->tested, 0);
        for (const auto format : {reports::ReportFormat::Text, reports::ReportFormat::Json}) {
            EXPECT_EQ(reports::RenderReport(*line, format), reports::RenderReport(*local, format));
        }
    }
    std::string error;
    const auto line =
        reports::LoadLineReport(db_.Conninfo(), reports::kNoSince, reports::kNoUntil, error);
    ASSERT_TRUE(line) << error;
    EXPECT_EQ(line->tested, 60);
}

// More tests than the reader takes at a time: every one is counted once.
TEST_F(LineReport, ManyTestsAreReadInChunks) {
    const std::string path = dir_.File("records.db");
    {
        RecordStore store;
        ASSERT_EQ(store.Open(path), "");
        for (int n = 0; n < 1234; ++n) {
            TestRecord r = MakeRecord(n);
            r.startMs = 1'780'000'000'000 + (n / 3) * 1000;  // ties in start time
            ASSERT_EQ(store.Insert(r), "");
        }
    }
    Forward(path);
    std::string error;
    const auto line =
        reports::LoadLineReport(db_.Conninfo(), reports::kNoSince, reports::kNoUntil, error);
    ASSERT_TRUE(line) << error;
    const auto local = reports::LoadReport(path, reports::kNoSince, reports::kNoUntil, error);
    ASSERT_TRUE(local) << error;
    EXPECT_EQ(line->tested, 1234);
    EXPECT_EQ(reports::RenderReport(*line, reports::ReportFormat::Csv),
              reports::RenderReport(*local, reports::ReportFormat::Csv));
}

Finished RunQmv(std::vector<std::string> args) {
    return Child(QMV_BINARY, std::move(args)).Finish();
}

TEST_F(LineReport, QmvReportLine) {
    const std::string path = dir_.File("records.db");
    {
        RecordStore store;
        ASSERT_EQ(store.Open(path), "");
        for (int n = 0; n < 5; ++n) {
            ASSERT_EQ(store.Insert(MakeRecord(n)), "");
        }
    }
    Forward(path);
    const std::string station = dir_.File("st");
    std::filesystem::create_directories(station);

    // --line-db names the line database.
    Finished r = RunQmv({"--report", "--line", "--line-db", db_.Conninfo(), "--station-dir",
                         station, "--format", "json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"tested\": 5"), std::string::npos) << r.out;

    // Else the station's own setting.
    std::ofstream(station + "/config.ini")
        << "[QMV Config]\r\nLine Database=" << db_.Conninfo() << "\r\n";
    r = RunQmv({"--report", "--line", "--station-dir", station});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("QMV test report"), std::string::npos) << r.out;

    // A line database that cannot be read: status 1, named without its
    // password.
    r = RunQmv({"--report", "--line", "--line-db",
                "host=/nonexistent/socket/dir dbname=line user=qmv password=Secr3t",
                "--station-dir", station});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("qmv@/nonexistent/socket/dir/line"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Secr3t"), std::string::npos) << r.err;

    // None named anywhere: status 2.
    std::filesystem::remove(station + "/config.ini");
    ::unsetenv("QMV_LINE_DB");
    r = RunQmv({"--report", "--line", "--station-dir", station});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--line needs the line database"), std::string::npos) << r.err;

    // --line-db without --line, and --line without --report.
    r = RunQmv({"--report", "--line-db", db_.Conninfo(), "--station-dir", station});
    EXPECT_EQ(r.status, 2);
    r = RunQmv({"--line", "--station-dir", station});
    EXPECT_EQ(r.status, 2);
}

}  // namespace
}  // namespace qmv::linedb::test
