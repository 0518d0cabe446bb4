#include "linedb/LineRecordReader.h"

#include <map>
#include <vector>

#include "linedb/LineConnection.h"

namespace qmv::linedb {

namespace {

constexpr int kChunk = 500;

// The tests of the period after the key (start_ms, id), a chunk at a time.
constexpr const char* kTestsSql =
    "SELECT id, record_id, station_id, operator_id, position, barcode, start_ms, end_ms,"
    " result_code, result_text, verdict, mode FROM tests"
    " WHERE end_ms >= $1 AND end_ms < $2 AND (start_ms, id) > ($3, $4)"
    " ORDER BY start_ms, id LIMIT $5";
// The rows of the same chunk.
constexpr const char* kChunkSql =
    "SELECT record_id FROM tests WHERE end_ms >= $1 AND end_ms < $2 AND (start_ms, id) > ($3, $4)"
    " ORDER BY start_ms, id LIMIT $5";

TestRecord::Verdict VerdictOf(const std::string& name) {
    if (name == "pass") {
        return TestRecord::Verdict::Pass;
    }
    return name == "cancel" ? TestRecord::Verdict::Cancel : TestRecord::Verdict::Fail;
}

}  // namespace

bool ReadLineRecords(const std::string& conninfo, int64_t sinceMs, int64_t untilMs,
                     const std::function<void(const TestRecord&)>& each, std::string& error) {
    LineConnection conn;
    error = conn.Connect(conninfo, 10);
    if (!error.empty()) {
        return false;
    }
    const auto fail = [&](const PgResult& r) {
        error = "line database " + conn.Description() + " cannot be read: " + conn.ErrorOf(r);
        return false;
    };
    // Every figure from the same moment.
    PgResult r = conn.Exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    if (!r.Ok()) {
        return fail(r);
    }
    const std::string since = std::to_string(sinceMs), until = std::to_string(untilMs);
    const std::string chunk = std::to_string(kChunk);
    std::string afterStart = std::to_string(INT64_MIN), afterId = "0";
    const std::string children = std::string("WITH chunk AS (") + kChunkSql + ") ";
    for (;;) {
        const std::vector<PgParam> range = {since, until, afterStart, afterId, chunk};
        PgResult tests = conn.Exec(kTestsSql, range);
        if (!tests.Ok()) {
            return fail(tests);
        }
        const int n = tests.Rows();
        if (n == 0) {
            break;
        }
        std::vector<TestRecord> records(static_cast<size_t>(n));
        std::map<std::string, size_t> byId;
        for (int i = 0; i < n; ++i) {
            TestRecord& t = records[static_cast<size_t>(i)];
            t.recordId = LineText(tests.Text(i, 1));
            t.stationId = LineText(tests.Text(i, 2));
            t.operatorId = LineText(tests.Text(i, 3));
            t.position = static_cast<int>(tests.Int(i, 4));
            t.barcode = LineText(tests.Text(i, 5));
            t.startMs = tests.Int(i, 6);
            t.endMs = tests.Int(i, 7);
            t.resultCode = static_cast<int32_t>(tests.Int(i, 8));
            t.resultText = LineText(tests.Text(i, 9));
            t.verdict = VerdictOf(tests.Text(i, 10));
            t.mode = static_cast<int>(tests.Int(i, 11));
            byId[tests.Text(i, 1)] = static_cast<size_t>(i);
        }
        PgResult serials =
            conn.Exec((children + "SELECT s.record_id, s.kind, s.value FROM serials s "
                                  "JOIN chunk USING (record_id) ORDER BY s.record_id, s.seq")
                          .c_str(),
                      range);
        PgResult steps = conn.Exec(
            (children + "SELECT s.record_id, s.text_id, s.result, s.duration_ms FROM steps s "
                        "JOIN chunk USING (record_id) ORDER BY s.record_id, s.seq")
                .c_str(),
            range);
        PgResult cards = conn.Exec(
            (children + "SELECT c.record_id, c.kind, c.write_kbs, c.read_kbs FROM cards c "
                        "JOIN chunk USING (record_id) ORDER BY c.record_id, c.seq")
                .c_str(),
            range);
        for (const PgResult* rows : {&serials, &steps, &cards}) {
            if (!rows->Ok()) {
                return fail(*rows);
            }
        }
        const auto recordOf = [&](const PgResult& rows, int i) -> TestRecord* {
            const auto it = byId.find(rows.Text(i, 0));
            return it == byId.end() ? nullptr : &records[it->second];
        };
        for (int i = 0; i < serials.Rows(); ++i) {
            if (TestRecord* t = recordOf(serials, i)) {
                t->serials.push_back({LineText(serials.Text(i, 1)), LineText(serials.Text(i, 2))});
            }
        }
        for (int i = 0; i < steps.Rows(); ++i) {
            if (TestRecord* t = recordOf(steps, i)) {
                t->steps.push_back({static_cast<uint32_t>(steps.Int(i, 1)), steps.Int(i, 2) != 0,
                                    steps.Int(i, 3)});
            }
        }
        for (int i = 0; i < cards.Rows(); ++i) {
            if (TestRecord* t = recordOf(cards, i)) {
                TestRecord::Card card;
                card.kind = static_cast<int>(cards.Int(i, 1));
                if (!cards.IsNull(i, 2)) {
                    card.writeKBs = static_cast<int32_t>(cards.Int(i, 2));
                }
                if (!cards.IsNull(i, 3)) {
                    card.readKBs = static_cast<int32_t>(cards.Int(i, 3));
                }
                t->cards.push_back(card);
            }
        }
        for (const TestRecord& t : records) {
            each(t);
        }
        afterStart = tests.Text(n - 1, 6);
        afterId = tests.Text(n - 1, 0);
        if (n < kChunk) {
            break;
        }
    }
    conn.Exec("COMMIT");
    return true;
}

}  // namespace qmv::linedb
