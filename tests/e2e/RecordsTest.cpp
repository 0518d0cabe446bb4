// The test records whole stations leave in records.db: one per verdict, with
// what the operator saw.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>

#include <fstream>
#include <ostream>
#include <set>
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

// A damaged records.db is kept aside and a new one takes the records, said
// once; testing goes on.
TEST_F(Records, ADamagedDatabaseIsMovedAsideAndANewOneTakesTheRecords) {
    MakeWorld(4);
    cards_ = "";
    Configure(2);
    const std::string garbage(4096, 'x');  // not a database
    std::ofstream(Station() + "/records.db", std::ios::binary) << garbage;
    const Finished r = Run({"--auto-operator", "good", "--max-readers", "3"});
    ASSERT_FALSE(r.timedOut) << r.out;
    EXPECT_EQ(Count(r.out, "--- Test Pass. ---"), 3u) << r.out;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Count(r.out, "records.db is damaged"), 1u) << r.out;
    std::vector<std::string> aside;
    for (const auto& e : fs::directory_iterator(Station())) {
        if (e.path().filename().string().rfind("records.db.damaged-", 0) == 0) {
            aside.push_back(e.path().string());
        }
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(ReadAll(aside[0]), garbage);
    EXPECT_NE(r.out.find("kept as " + aside[0]), std::string::npos) << r.out;
    EXPECT_EQ(ReadRecordRows(Station() + "/records.db").size(), 3u);
}

// Another program holding the write lock of records.db, as a connection of
// this test does.
class HeldLock {
public:
    explicit HeldLock(const std::string& path) {
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        sqlite3_busy_timeout(db_, 60000);
        EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db_);
    }
    ~HeldLock() { Release(); }
    void Release() {
        if (db_ != nullptr) {
            sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
            sqlite3_close(db_);
            db_ = nullptr;
        }
    }

private:
    sqlite3* db_ = nullptr;
};

// How a spell of records.db held by another program ends.
enum class LockEnd {
    WhileTheStationRuns,  // released: the station writes what waited
    ByAKill,              // the station is killed (kill -9) while it is held
    AfterTheEnd,          // still held when the station ends
};
struct HeldCase {
    const char* name;
    LockEnd end;
};

void PrintTo(const HeldCase& c, std::ostream* os) {
    *os << c.name;
}

class HeldRecords : public Line, public ::testing::WithParamInterface<HeldCase> {};

// Every verdict shown has its record, once, however the spell ends: a record
// the database cannot take is kept on disk before its verdict is shown and
// written when the database takes records again, if need be at the next start.
TEST_P(HeldRecords, EveryVerdictShownHasItsRecordOnce) {
    const LockEnd end = GetParam().end;
    const std::string pass = "--- Test Pass. ---";
    const std::string waiting = "Test records cannot be written to";
    const std::string written = "test records that waited are written to";
    MakeWorld(4);
    cards_ = "";
    Configure(2);
    auto station = Start({"--auto-operator", "good", "--max-readers", "20"});
    // The database is open and has taken a record.
    ASSERT_TRUE(station->WaitForText(pass)) << station->Output();
    HeldLock lock(Station() + "/records.db");
    ASSERT_TRUE(station->WaitForText(waiting)) << station->Output();
    const size_t before = Count(station->Output(), pass);
    // More verdicts while it is held.
    ASSERT_TRUE(station->WaitUntil([&](const std::string& out) {
        return Count(out, pass) >= before + 2;
    })) << station->Output();

    Finished r;
    if (end == LockEnd::WhileTheStationRuns) {
        lock.Release();
        r = station->Finish();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Count(r.out, written), 1u) << r.out;
    } else {
        if (end == LockEnd::ByAKill) {
            station->Signal(SIGKILL);
        }
        r = station->Finish();
        if (end == LockEnd::AfterTheEnd) {
            EXPECT_EQ(r.status, 3) << r.err;
            EXPECT_NE(r.err.find("could not be written to " + Station() + "/records.db"),
                      std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find("kept in " + Station() +
                                 "/records.db.spill are written at the "
                                 "next start"),
                      std::string::npos)
                << r.err;
        }
        lock.Release();
        // The next start, on a line of its own (no reader left from the
        // first run), writes what was kept.
        fs::remove_all(World());
        MakeWorld(4);
        const Finished again = Run({"--auto-operator", "none", "--duration", "5"});
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(Count(again.out, written), 1u) << again.out;
    }
    EXPECT_EQ(Count(r.out, waiting), 1u) << r.out;
    const size_t shown = Count(r.out, pass);
    const std::vector<RecordRow> rows = ReadRecordRows(Station() + "/records.db");
    std::set<std::string> ids;
    size_t passes = 0;
    for (const RecordRow& row : rows) {
        EXPECT_TRUE(ids.insert(row.recordId).second) << "twice: " << row.recordId;
        passes += row.verdict == "pass" ? 1 : 0;
    }
    if (end == LockEnd::ByAKill) {
        // A record is kept before its verdict is shown: a kill in between
        // leaves a record whose verdict nobody saw (one per position at most).
        EXPECT_GE(passes, shown);
        EXPECT_LE(passes, shown + 2);
    } else {
        EXPECT_EQ(passes, shown);
        EXPECT_EQ(rows.size(), shown);
    }
    EXPECT_FALSE(fs::exists(Station() + "/records.db.spill"));
}

INSTANTIATE_TEST_SUITE_P(Lock, HeldRecords,
                         ::testing::Values(HeldCase{"ReleasedWhileRunning",
                                                    LockEnd::WhileTheStationRuns},
                                           HeldCase{"StationKilled", LockEnd::ByAKill},
                                           HeldCase{"HeldPastTheEnd", LockEnd::AfterTheEnd}),
                         [](const auto& p) { return std::string(p.param.name); });

// records.db removed with its -wal and -shm while the station runs: the
// station starts a new one, says so once, and the records from then on are
// in it; none is lost between the two files.
TEST_F(Records, ARemovedDatabaseIsStartedAnewWithTheRecordsAfterIt) {
    MakeWorld(4);
    cards_ = "";
    Configure(1, "Bar Code=1\r\n");
    const std::string pass = "--- Test Pass. ---";
    constexpr int kReaders = 8;
    auto station =
        Start({"--auto-operator", "good,barcode=QMV%n", "--max-readers", std::to_string(kReaders)});
    ASSERT_TRUE(station->WaitUntil([&](const std::string& out) { return Count(out, pass) >= 2; }))
        << station->Output();
    // The removed files stay readable under other names, to see what went in.
    const std::string db = Station() + "/records.db", old = base_ + "/old.db";
    fs::create_hard_link(db, old);
    if (fs::exists(db + "-wal")) {
        fs::create_hard_link(db + "-wal", old + "-wal");
    }
    for (const char* suffix : {"", "-wal", "-shm"}) {
        fs::remove(db + suffix);
    }
    const Finished r = station->Finish();
    ASSERT_FALSE(r.timedOut) << r.out;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Count(r.out, pass), size_t{kReaders}) << r.out;
    EXPECT_EQ(Count(r.out, "records.db was removed or replaced while the station ran"), 1u)
        << r.out;
    ASSERT_TRUE(fs::exists(db));
    std::set<std::string> now, all;
    for (const RecordRow& row : ReadRecordRows(db)) {
        EXPECT_TRUE(now.insert(row.barcode).second) << "twice: " << row.barcode;
    }
    all = now;
    for (const RecordRow& row : ReadRecordRows(old)) {
        all.insert(row.barcode);
    }
    std::set<std::string> expected;
    for (int n = 1; n <= kReaders; ++n) {
        expected.insert("QMV" + std::to_string(n));
    }
    EXPECT_EQ(all, expected);
    EXPECT_EQ(now.count("QMV" + std::to_string(kReaders)), 1u);
}

}  // namespace
}  // namespace qmv::e2e
