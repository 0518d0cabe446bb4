#include "linedb/LineRecordReader.h"

#include <vector>

#include "linedb/LineConnection.h"
#include "linedb/LineRecordRows.h"

namespace qmv::linedb {

namespace {

constexpr int kChunk = 500;

}  // namespace

bool ReadLineRecords(const std::string& conninfo, int64_t sinceMs, int64_t untilMs,
                     const std::function<void(const TestRecord&)>& each, std::string& error) {
    LineConnection conn;
    error = conn.Connect(conninfo, 10);
    if (!error.empty()) {
        return false;
    }
    // Every figure from the same moment.
    PgResult r = conn.Exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    if (!r.Ok()) {
        error = "line database " + conn.Description() + " cannot be read: " + conn.ErrorOf(r);
        return false;
    }
    // The tests of the period after the key (start_ms, id), a chunk at a time.
    const std::string sql = std::string("SELECT ") + kLineTestColumns +
                            " FROM tests WHERE end_ms >= $1 AND end_ms < $2"
                            " AND (start_ms, id) > ($3, $4) ORDER BY start_ms, id LIMIT $5";
    const std::string since = std::to_string(sinceMs), until = std::to_string(untilMs);
    const std::string chunk = std::to_string(kChunk);
    std::string afterStart = std::to_string(INT64_MIN), afterId = "0";
    std::vector<LineTestRow> rows;
    for (;;) {
        rows.clear();
        if (!ReadTestRows(conn, sql, {since, until, afterStart, afterId, chunk}, false, rows,
                          error)) {
            return false;
        }
        for (const LineTestRow& row : rows) {
            each(row.record);
        }
        if (rows.size() < static_cast<size_t>(kChunk)) {
            break;
        }
        afterStart = std::to_string(rows.back().record.startMs);
        afterId = std::to_string(rows.back().id);
    }
    conn.Exec("COMMIT");
    return true;
}

}  // namespace qmv::linedb
