// The report reads each child table of records.db in one pass in order of
// test id and hands the tests out in order of start time. Here it must hand
// out exactly what looking up each test's rows on its own gives, on a
// database made to trip a merge: start order far from id order, child rows
// stored out of test order, rows of tests outside the period between the
// period's own, rows of no test, and tests without rows.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "ReportFixture.h"
#include "records/RecordStore.h"
#include "reports/Report.h"

namespace qmv::reports::test {
namespace {

// Every field of a record the reading fills, one line of text.
std::string Describe(const TestRecord& r) {
    std::string s = r.recordId + " " + r.stationId + " " + r.operatorId + " p" +
                    std::to_string(r.position) + " " + r.barcode + " " + std::to_string(r.startMs) +
                    "-" + std::to_string(r.endMs) + " " + std::to_string(r.resultCode) + " " +
                    r.resultText + " " + VerdictName(r.verdict) + " m" + std::to_string(r.mode);
    for (const auto& serial : r.serials) {
        s += " s:" + serial.kind + "=" + serial.value;
    }
    for (const auto& step : r.steps) {
        s += " t:" + std::to_string(step.textId) + (step.passed ? "+" : "-") +
             std::to_string(step.durationMs);
    }
    for (const auto& card : r.cards) {
        s += " c:" + std::to_string(card.kind) + "/" +
             (card.writeKBs ? std::to_string(*card.writeKBs) : "-") + "/" +
             (card.readKBs ? std::to_string(*card.readKBs) : "-");
    }
    return s;
}

std::string Column(sqlite3_stmt* st, int col) {
    const auto* p = sqlite3_column_text(st, col);
    return p == nullptr ? std::string()
                        : std::string(reinterpret_cast<const char*>(p),
                                      static_cast<size_t>(sqlite3_column_bytes(st, col)));
}

class ReportReading : public ReportDb {
protected:
    // 300 tests over four days at eight positions; child rows written in a
    // shuffled order after all tests.
    void MakeTangledDb() {
        {
            RecordStore schema;
            ASSERT_EQ(schema.Open(DbPath()), "");
        }
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(DbPath().c_str(), &db), SQLITE_OK);
        std::mt19937 rng(20240506);
        const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
        const int64_t day0 = At("2024-05-05");
        std::vector<std::string> children;
        std::string sql = "BEGIN;";
        for (int id = 1; id <= 300; ++id) {
            // Ids mostly rise with the end time, but every seventh test ends
            // a day late; the start lies up to three hours before the end, so
            // later ids often started earlier.
            const int64_t end = day0 + static_cast<int64_t>(id) * 20 * 60 * 1000 +
                                (id % 7 == 0 ? 26 * 3600 * 1000LL : 0);
            const int64_t start = end - static_cast<int64_t>(pick(180)) * 60 * 1000 - 1000;
            const int verdict = pick(10);
            sql +=
                "INSERT INTO tests(id, record_id, station_id, operator_id, position,"
                " topology_key, mode, barcode, start_ms, end_ms, result_code, result_text,"
                " verdict, detail_log) VALUES (" +
                std::to_string(id) + ", 'r" + std::to_string(id) + "', 'ST', 'op" +
                std::to_string(pick(3)) + "', " + std::to_string(pick(8)) + ", 1, 1, '" +
                (pick(2) == 0 ? "" : "B" + std::to_string(pick(40))) + "', " +
                std::to_string(start) + ", " + std::to_string(end) + ", " +
                (verdict < 3 ? "4260" + std::to_string(verdict) : "0") + ", '" +
                (verdict < 3 ? "code " + std::to_string(verdict) : "") + "', '" +
                (verdict < 3    ? "fail"
                 : verdict == 3 ? "cancel"
                                : "pass") +
                "', 'log');";
            for (int k = pick(4); k > 0; --k) {
                children.push_back("INSERT INTO serials VALUES (" + std::to_string(id) + ", '" +
                                   (pick(2) == 0 ? "flash" : "eeprom") + "', 'S" +
                                   std::to_string(pick(60)) + "');");
            }
            for (int seq = pick(5); seq > 0; --seq) {
                children.push_back("INSERT INTO steps VALUES (" + std::to_string(id) + ", " +
                                   std::to_string(seq) + ", " + std::to_string(41730 + pick(6)) +
                                   ", " + std::to_string(pick(3) == 0 ? 0 : 1) + ", " +
                                   std::to_string(pick(900)) + ");");
            }
            for (int seq = pick(3); seq > 0; --seq) {
                children.push_back("INSERT INTO cards VALUES (" + std::to_string(id) + ", " +
                                   std::to_string(seq) + ", " + std::to_string(2 + pick(2) * 7) +
                                   ", " + (pick(3) == 0 ? "NULL" : std::to_string(pick(30000))) +
                                   ", " + (pick(3) == 0 ? "NULL" : std::to_string(pick(30000))) +
                                   ");");
            }
        }
        // Rows of tests that do not exist, among and beyond the real ones.
        for (const int orphan : {0, 150000, 9999999}) {
            children.push_back("INSERT INTO serials VALUES (" + std::to_string(orphan) +
                               ", 'flash', 'ORPHAN');");
            children.push_back("INSERT INTO steps VALUES (" + std::to_string(orphan) +
                               ", 1, 41734, 0, 1);");
            children.push_back("INSERT INTO cards VALUES (" + std::to_string(orphan) +
                               ", 1, 2, 1, 1);");
        }
        std::shuffle(children.begin(), children.end(), rng);
        for (const std::string& row : children) {
            sql += row;
        }
        sql += "COMMIT;";
        Exec(db, sql);
        sqlite3_close(db);
    }

    // The tests of the period with each test's rows looked up on their own.
    std::vector<TestRecord> LookUpEach(int64_t since, int64_t until) {
        std::vector<TestRecord> out;
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open_v2(DbPath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* tests = nullptr;
        sqlite3_stmt* serials = nullptr;
        sqlite3_stmt* steps = nullptr;
        sqlite3_stmt* cards = nullptr;
        sqlite3_prepare_v2(db,
                           "SELECT id, record_id, station_id, operator_id, position, barcode,"
                           " start_ms, end_ms, result_code, result_text, verdict, mode FROM tests"
                           " WHERE end_ms >= ?1 AND end_ms < ?2 ORDER BY start_ms, id",
                           -1, &tests, nullptr);
        sqlite3_prepare_v2(db, "SELECT kind, value FROM serials WHERE test_id = ?1 ORDER BY rowid",
                           -1, &serials, nullptr);
        sqlite3_prepare_v2(
            db, "SELECT text_id, result, duration_ms FROM steps WHERE test_id = ?1 ORDER BY seq",
            -1, &steps, nullptr);
        sqlite3_prepare_v2(
            db, "SELECT kind, write_kbs, read_kbs FROM cards WHERE test_id = ?1 ORDER BY seq", -1,
            &cards, nullptr);
        sqlite3_bind_int64(tests, 1, since);
        sqlite3_bind_int64(tests, 2, until);
        while (sqlite3_step(tests) == SQLITE_ROW) {
            TestRecord r;
            r.recordId = Column(tests, 1);
            r.stationId = Column(tests, 2);
            r.operatorId = Column(tests, 3);
            r.position = sqlite3_column_int(tests, 4);
            r.barcode = Column(tests, 5);
            r.startMs = sqlite3_column_int64(tests, 6);
            r.endMs = sqlite3_column_int64(tests, 7);
            r.resultCode = sqlite3_column_int(tests, 8);
            r.resultText = Column(tests, 9);
            const std::string verdict = Column(tests, 10);
            r.verdict = verdict == "pass"     ? TestRecord::Verdict::Pass
                        : verdict == "cancel" ? TestRecord::Verdict::Cancel
                                              : TestRecord::Verdict::Fail;
            r.mode = sqlite3_column_int(tests, 11);
            for (sqlite3_stmt* child : {serials, steps, cards}) {
                sqlite3_reset(child);
                sqlite3_bind_int64(child, 1, sqlite3_column_int64(tests, 0));
            }
            while (sqlite3_step(serials) == SQLITE_ROW) {
                r.serials.push_back({Column(serials, 0), Column(serials, 1)});
            }
            while (sqlite3_step(steps) == SQLITE_ROW) {
                r.steps.push_back({static_cast<uint32_t>(sqlite3_column_int64(steps, 0)),
                                   sqlite3_column_int(steps, 1) != 0,
                                   sqlite3_column_int64(steps, 2)});
            }
            while (sqlite3_step(cards) == SQLITE_ROW) {
                TestRecord::Card card;
                card.kind = sqlite3_column_int(cards, 0);
                if (sqlite3_column_type(cards, 1) != SQLITE_NULL) {
                    card.writeKBs = sqlite3_column_int(cards, 1);
                }
                if (sqlite3_column_type(cards, 2) != SQLITE_NULL) {
                    card.readKBs = sqlite3_column_int(cards, 2);
                }
                r.cards.push_back(card);
            }
            out.push_back(r);
        }
        for (sqlite3_stmt* st : {tests, serials, steps, cards}) {
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
        return out;
    }
};

TEST_F(ReportReading, MergedPassesGiveWhatLookingUpEachTestGives) {
    MakeTangledDb();
    struct Period {
        const char* name;
        int64_t since, until;
    };
    for (const Period& p : {Period{"everything", kNoSince, kNoUntil},
                            Period{"one day", At("2024-05-06"), At("2024-05-07")},
                            Period{"an afternoon", At("2024-05-07T13:00"), At("2024-05-07T18:30")},
                            Period{"nothing", At("2024-06-01"), At("2024-06-02")}}) {
        SCOPED_TRACE(p.name);
        const std::vector<TestRecord> expected = LookUpEach(p.since, p.until);
        std::vector<std::string> got;
        std::string error;
        ASSERT_TRUE(ReadStationRecords(
            DbPath(), p.since, p.until, [&](const TestRecord& r) { got.push_back(Describe(r)); },
            error))
            << error;
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i], Describe(expected[i])) << "test " << i;
        }

        // And so every format of the report, byte for byte.
        ReportBuilder builder(p.since, p.until);
        for (const TestRecord& r : expected) {
            builder.Add(r);
        }
        const ReportData want = builder.Finish();
        const auto have = LoadReport(DbPath(), p.since, p.until, error);
        ASSERT_TRUE(have) << error;
        for (const ReportFormat f :
             {ReportFormat::Text, ReportFormat::Csv, ReportFormat::Json, ReportFormat::Html}) {
            EXPECT_EQ(RenderReport(*have, f), RenderReport(want, f));
        }
    }
}

}  // namespace
}  // namespace qmv::reports::test
