// The test records whole stations leave in records.db: one per verdict, with
// what the operator saw.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "E2eSupport.h"
#include "RecordRows.h"

namespace qmv::e2e {
namespace {

using Records = Line;

std::string WithoutCr(std::string text) {
    std::erase(text, '\r');
    return text;
}

// Two readers that pass and one that fails on the card wait: a record each,
// holding what the panel showed and what the detail log keeps.
TEST_F(Records, EachVerdictIsARecordOfWhatThePanelShowed) {
    MakeWorld(4);
    Configure(2, "Bar Code=1\r\nOperator ID=op7\r\nStation ID=st-3\r\n", "WaitTime=60\r\n");
    const Finished good = Run({"--auto-operator", "good,barcode=QMV%n", "--max-readers", "2"});
    ASSERT_FALSE(good.timedOut) << good.out;
    ASSERT_EQ(Count(good.out, "--- Test Pass. ---"), 2u) << good.out;

    fs::remove_all(World());  // a line of its own: no reader left from the first run
    MakeWorld(4);
    Configure(1, "Operator ID=op7\r\nStation ID=st-3\r\n", "WaitTime=3\r\n");
    const Finished slow = Run({"--auto-operator", "slow", "--max-readers", "1"});
    ASSERT_FALSE(slow.timedOut) << slow.out;
    ASSERT_EQ(Count(slow.out, "*** Test Fail!!! ***"), 1u) << slow.out;

    const std::vector<RecordRow> rows = ReadRecordRows(Station() + "/records.db");
    ASSERT_EQ(rows.size(), 3u);
    for (size_t i = 0; i < 2; ++i) {
        const RecordRow& r = rows[i];
        SCOPED_TRACE(r.barcode);
        EXPECT_EQ(r.verdict, "pass");
        EXPECT_EQ(r.resultCode, 0);
        EXPECT_EQ(r.stationId, "st-3");
        EXPECT_EQ(r.operatorId, "op7");
        EXPECT_EQ(r.mode, 1);
        EXPECT_EQ(r.vid, 0x1A2B);
        EXPECT_GE(r.pid, 0);
        EXPECT_GE(r.firmware, 0);
        EXPECT_NE(r.topologyKey, 0);
        EXPECT_LE(r.startMs, r.endMs);
        ASSERT_EQ(r.steps.size(), 3u);
        ASSERT_EQ(r.cards.size(), 3u);
        const int64_t kinds[] = {2, 4, 6};  // SD, xD, MSPRO
        for (size_t s = 0; s < 3; ++s) {
            EXPECT_EQ(r.steps[s].textId, 41700 + kinds[s]);
            EXPECT_EQ(r.steps[s].result, 1);
            EXPECT_GE(r.steps[s].durationMs, 0);
            EXPECT_EQ(r.cards[s].kind, kinds[s]);
        }
        // The detail log the panel wrote, word for word.
        const auto logs = LogFiles("pass_" + r.barcode + R"(_\d{14}(_[2-9])?\.log)");
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(r.detailLog, WithoutCr(ReadAll(logs[0])));
        EXPECT_NE(r.detailLog.find("--- Test Pass. ---"), std::string::npos);
    }
    EXPECT_NE(rows[0].barcode, rows[1].barcode);
    for (const RecordRow* r : {&rows[0], &rows[1]}) {
        EXPECT_TRUE(r->barcode == "QMV1" || r->barcode == "QMV2") << r->barcode;
    }

    const RecordRow& fail = rows[2];
    EXPECT_EQ(fail.verdict, "fail");
    EXPECT_EQ(fail.resultCode, 43813);
    EXPECT_EQ(fail.resultText, "Time Out!");
    ASSERT_EQ(fail.steps.size(), 1u);
    EXPECT_EQ(fail.steps[0].textId, 41702);
    EXPECT_EQ(fail.steps[0].result, 0);
    const auto failLogs = LogFiles(R"(fail_\d{14}\.log)");
    ASSERT_EQ(failLogs.size(), 1u);
    EXPECT_EQ(fail.detailLog, WithoutCr(ReadAll(failLogs[0])));
}

// A station whose records cannot be written says so once and goes on: the
// readers still get their verdicts.
TEST_F(Records, ADamagedDatabaseIsReportedOnceAndTestingGoesOn) {
    MakeWorld(4);
    cards_ = "";
    Configure(2);
    std::ofstream(Station() + "/records.db", std::ios::binary)
        << std::string(4096, 'x');  // not a database
    const Finished r = Run({"--auto-operator", "good", "--max-readers", "3"});
    ASSERT_FALSE(r.timedOut) << r.out;
    EXPECT_EQ(Count(r.out, "--- Test Pass. ---"), 3u) << r.out;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Count(r.out + r.err, "Test records cannot be written"), 1u) << r.out << r.err;
    EXPECT_EQ(ReadAll(Station() + "/records.db"), std::string(4096, 'x'));
}

}  // namespace
}  // namespace qmv::e2e
