/*
 * These tests run a LineRecordSink against a real PostgreSQL database and check both what it
 * answers and what ends up in the tables. A batch goes in as pointers to records, and the result
 * carries one outcome per record, in batch order, beside an error for the batch as a whole. The
 * stored rows are then read back over a separate Pg connection and compared as text. Covered are
 * repeated records, a record the schema rejects, awkward text, the InsertBatch interface and a
 * server that has been stopped.
 */
#include "linedb/LineRecordSink.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LineDbTestUtil.h"

namespace qmv::linedb::test {
namespace {

using Row = std::vector<std::string>;
using Outcome = LineRecordSink::Outcome;

// Gives the text expected of a nullable column: the decimal number, or the word NULL when the
// optional is empty. Rows are compared as strings, so this must match what Pg::Rows yields for an
// SQL NULL.
std::string Opt(const std::optional<uint16_t>& v) {
    return v ? std::to_string(*v) : "NULL";
}
std::string Opt(const std::optional<int32_t>& v) {
    return v ? std::to_string(*v) : "NULL";
}

// Everything the line database holds for the record, column by column.
void ExpectStored(Pg& pg, const TestRecord& r) {
    // Callers check several records in a loop, so the trace makes a failure name the record it
    // belongs to.
    SCOPED_TRACE(r.recordId);
    const std::string where = " WHERE record_id = '" + r.recordId + "'";
    EXPECT_EQ(
        pg.Rows("SELECT station_id, operator_id, position, topology_key, vid, pid, "
                "firmware, mode, barcode, start_ms, end_ms, result_code, result_text, "
                "verdict, detail_log FROM tests" +
                where),
        (std::vector<Row>{{r.stationId, r.operatorId, std::to_string(r.position),
                           std::to_string(r.topologyKey), Opt(r.vid), Opt(r.pid), Opt(r.firmware),
                           std::to_string(r.mode), r.barcode, std::to_string(r.startMs),
                           std::to_string(r.endMs), std::to_string(r.resultCode), r.resultText,
                           VerdictName(r.verdict), r.detailLog}}));
    std::vector<Row> serials, steps, cards;
    // Child rows are numbered from 1 in vector order, and the count starts over for each table: a
    // record with two serials and one step is expected to have serials 1 and 2 and step 1.
    int seq = 0;
    for (const auto& s : r.serials) {
        serials.push_back({std::to_string(++seq), s.kind, s.value});
    }
    seq = 0;
    for (const auto& s : r.steps) {
        steps.push_back({std::to_string(++seq), std::to_string(s.textId), s.passed ? "1" : "0",
                         std::to_string(s.durationMs)});
    }
    seq = 0;
    for (const auto& c : r.cards) {
        cards.push_back(
            {std::to_string(++seq), std::to_string(c.kind), Opt(c.writeKBs), Opt(c.readKBs)});
    }
    // Vector comparison depends on order and SQL promises none without ORDER BY. A record without
    // serials expects an empty result.
    EXPECT_EQ(pg.Rows("SELECT seq, kind, value FROM serials" + where + " ORDER BY seq"), serials);
    EXPECT_EQ(
        pg.Rows("SELECT seq, text_id, result, duration_ms FROM steps" + where + " ORDER BY seq"),
        steps);
    EXPECT_EQ(pg.Rows("SELECT seq, kind, write_kbs, read_kbs FROM cards" + where + " ORDER BY seq"),
              cards);
}

class LineRecordSinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string error = db_.Create();
        QMV_NEED_PG(error);
    }
    // The pointers refer to the caller's elements, so the vector must outlive the batch and must
    // not grow while it is in use. The test that appends a record builds a new batch for that
    // reason.
    std::vector<const TestRecord*> Batch(const std::vector<TestRecord>& records) {
        std::vector<const TestRecord*> out;
        for (const auto& r : records) {
            out.push_back(&r);
        }
        return out;
    }
    // GoogleTest constructs a new fixture for each test, so every test has its own TestDatabase
    // object and can expect exact row counts.
    TestDatabase db_;
};

TEST_F(LineRecordSinkTest, RecordsGoInWithAllTheirRowsAndOnlyOnce) {
    std::vector<TestRecord> records;
    for (int n = 0; n < 5; ++n) {
        records.push_back(MakeRecord(n));
    }
    LineRecordSink sink(db_.Conninfo());
    auto result = sink.Send(Batch(records));
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.outcomes, std::vector<Outcome>(5, Outcome::Sent));
    Pg pg(db_.Conninfo());
    for (const auto& r : records) {
        ExpectStored(pg, r);
    }
    // The same records again, and a new one: only the new one is added.
    records.push_back(MakeRecord(5));
    result = sink.Send(Batch(records));
    EXPECT_EQ(result.error, "");
    std::vector<Outcome> want(5, Outcome::AlreadyThere);
    want.push_back(Outcome::Sent);
    EXPECT_EQ(result.outcomes, want);
    EXPECT_EQ(pg.One("SELECT count(*) FROM tests"), "6");
    // Six records account for twelve rows in each child table. Child rows written again for the
    // five known records would push these counts up.
    EXPECT_EQ(pg.One("SELECT count(*) FROM serials"), "12");
    EXPECT_EQ(pg.One("SELECT count(*) FROM steps"), "12");
    EXPECT_EQ(pg.One("SELECT count(*) FROM cards"), "12");
    // In the order they were handed over.
    std::vector<Row> order;
    for (const auto& r : records) {
        order.push_back({r.recordId});
    }
    EXPECT_EQ(pg.Rows("SELECT record_id FROM tests ORDER BY id"), order);
}

TEST_F(LineRecordSinkTest, ARefusedRecordDoesNotKeepTheOthersOut) {
    std::vector<TestRecord> records = {MakeRecord(1), MakeRecord(2), MakeRecord(3)};
    records[1].serials.push_back({"badge", "x"});  // not a serial kind of the schema
    LineRecordSink sink(db_.Conninfo());
    const auto result = sink.Send(Batch(records));
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.outcomes,
              (std::vector<Outcome>{Outcome::Sent, Outcome::Refused, Outcome::Sent}));
    // Errors share the index of the outcomes, so entry 1 belongs to the refused record. Its text
    // must include the name of the violated constraint.
    EXPECT_NE(result.errors[1].find("refused the record"), std::string::npos) << result.errors[1];
    EXPECT_NE(result.errors[1].find("serials_kind_check"), std::string::npos) << result.errors[1];
    Pg pg(db_.Conninfo());
    EXPECT_EQ(pg.Rows("SELECT record_id FROM tests ORDER BY id"),
              (std::vector<Row>{{records[0].recordId}, {records[2].recordId}}));
    // Nothing of the refused record stays.
    EXPECT_EQ(
        pg.One("SELECT count(*) FROM serials WHERE record_id = '" + records[1].recordId + "'"),
        "0");
    // The connection is still good for the next batch.
    const std::vector<TestRecord> next = {MakeRecord(4)};
    EXPECT_EQ(sink.Send(Batch(next)).outcomes, std::vector<Outcome>{Outcome::Sent});
}

TEST_F(LineRecordSinkTest, HostileAndInvalidTextIsStoredAsText) {
    TestRecord r = MakeRecord(7);
    r.barcode = "'); DROP TABLE tests;--";
    r.operatorId = "O'Brien \"Q\" \\ %";
    r.stationId = "\xe4\xb8\x8a\xe6\xb5\xb7-ST2";
    // The explicit length of 16 keeps the text whole; without it the string would end at the
    // embedded NUL.
    r.resultText = std::string("bad \xff\xfe and \0 NUL", 16);
    r.serials = {{"flash", "'); DELETE FROM serials;--"}};
    LineRecordSink sink(db_.Conninfo());
    const std::vector<TestRecord> records = {r};
    EXPECT_EQ(sink.Send(Batch(records)).outcomes, std::vector<Outcome>{Outcome::Sent});
    Pg pg(db_.Conninfo());
    // U+FFFD, the replacement character, in UTF-8. It is expected three times: once for each of
    // the two invalid bytes and once for the NUL, which PostgreSQL text cannot hold.
    const std::string bad = "\xef\xbf\xbd";
    EXPECT_EQ(pg.Rows("SELECT barcode, operator_id, station_id, result_text FROM tests"),
              (std::vector<Row>{{r.barcode, r.operatorId, r.stationId,
                                 "bad " + bad + bad + " and " + bad + " NUL"}}));
    EXPECT_EQ(pg.One("SELECT value FROM serials"), "'); DELETE FROM serials;--");
}

TEST_F(LineRecordSinkTest, AsAWritersSinkEveryRecordIsAnswered) {
    const std::vector<TestRecord> records = {MakeRecord(1), MakeRecord(2)};
    LineRecordSink sink(db_.Conninfo());
    // InsertBatch answers with one string per record, empty when the record counts as written.
    EXPECT_EQ(sink.InsertBatch(Batch(records)), (std::vector<std::string>{"", ""}));
    // Sent before: written all the same, as far as a writer is concerned.
    EXPECT_EQ(sink.InsertBatch(Batch(records)), (std::vector<std::string>{"", ""}));
}

TEST(LineRecordSinkDown, AnUnreachableDatabaseSendsNothingAndSaysWhy) {
    PgServer server;
    const std::string started = server.Start();
    QMV_NEED_PG(started);
    // Starting the server and then stopping it leaves connection settings that were valid but that
    // nothing answers any more.
    ASSERT_TRUE(server.Stop());
    // The password is added so that the last check has something to look for: the error must say
    // why sending failed without repeating it.
    LineRecordSink sink(server.Conninfo() + " password='Secr3t!'", 2);
    const std::vector<TestRecord> records = {MakeRecord(1)};
    const std::vector<const TestRecord*> batch = {&records[0]};
    const auto result = sink.Send(batch);
    EXPECT_TRUE(result.connectionLost);
    // NotSent, unlike Refused, means the database never judged the record.
    EXPECT_EQ(result.outcomes, std::vector<Outcome>{Outcome::NotSent});
    EXPECT_NE(result.error.find("cannot be reached"), std::string::npos) << result.error;
    EXPECT_EQ(result.error.find("Secr3t"), std::string::npos) << result.error;
}

}  // namespace
}  // namespace qmv::linedb::test
