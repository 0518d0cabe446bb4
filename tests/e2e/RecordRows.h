#pragma once

// The test records a station left in its records.db, read with SQLite
// itself (not through the station's own code), for the end-to-end tests.
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qmv::e2e {

struct RecordRow {
    int64_t id = 0;
    std::string recordId, stationId, operatorId, barcode, verdict, resultText, detailLog;
    int position = -1;
    int64_t topologyKey = 0, vid = -1, pid = -1, firmware = -1, mode = -1;
    int64_t startMs = 0, endMs = 0, resultCode = -1;
    struct Step {
        int64_t textId = 0, result = -1, durationMs = -1;
    };
    std::vector<Step> steps;
    struct Card {
        int64_t kind = -1, writeKBs = -1, readKBs = -1;  // -1: NULL
    };
    std::vector<Card> cards;
    std::vector<std::pair<std::string, std::string>> serials;  // kind, value
};

namespace detail {

inline std::string Text(sqlite3_stmt* s, int col) {
    const auto* p = sqlite3_column_text(s, col);
    return p != nullptr ? reinterpret_cast<const char*>(p) : "";
}
inline int64_t Int(sqlite3_stmt* s, int col) {
    return sqlite3_column_type(s, col) == SQLITE_NULL ? -1 : sqlite3_column_int64(s, col);
}

template <typename Row>
void Query(sqlite3* db, const char* sql, int64_t key, Row&& row) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
        return;
    }
    sqlite3_bind_int64(s, 1, key);
    while (sqlite3_step(s) == SQLITE_ROW) {
        row(s);
    }
    sqlite3_finalize(s);
}

}  // namespace detail

// Every record in the order written; empty when the file has none (or is
// not there).
inline std::vector<RecordRow> ReadRecordRows(const std::string& path) {
    std::vector<RecordRow> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return rows;
    }
    using detail::Int;
    using detail::Text;
    detail::Query(db,
                  "SELECT id, station_id, operator_id, position, topology_key, vid, pid, "
                  "firmware, mode, barcode, start_ms, end_ms, result_code, result_text, "
                  "verdict, detail_log, record_id FROM tests WHERE id >= ?1 ORDER BY id",
                  0, [&](sqlite3_stmt* s) {
                      RecordRow r;
                      r.id = Int(s, 0);
                      r.stationId = Text(s, 1);
                      r.operatorId = Text(s, 2);
                      r.position = static_cast<int>(Int(s, 3));
                      r.topologyKey = Int(s, 4);
                      r.vid = Int(s, 5);
                      r.pid = Int(s, 6);
                      r.firmware = Int(s, 7);
                      r.mode = Int(s, 8);
                      r.barcode = Text(s, 9);
                      r.startMs = Int(s, 10);
                      r.endMs = Int(s, 11);
                      r.resultCode = Int(s, 12);
                      r.resultText = Text(s, 13);
                      r.verdict = Text(s, 14);
                      r.detailLog = Text(s, 15);
                      r.recordId = Text(s, 16);
                      rows.push_back(std::move(r));
                  });
    for (RecordRow& r : rows) {
        detail::Query(db,
                      "SELECT text_id, result, duration_ms FROM steps WHERE test_id = ?1 "
                      "ORDER BY seq",
                      r.id, [&](sqlite3_stmt* s) {
                          r.steps.push_back({Int(s, 0), Int(s, 1), Int(s, 2)});
                      });
        detail::Query(db,
                      "SELECT kind, write_kbs, read_kbs FROM cards WHERE test_id = ?1 "
                      "ORDER BY seq",
                      r.id, [&](sqlite3_stmt* s) {
                          r.cards.push_back({Int(s, 0), Int(s, 1), Int(s, 2)});
                      });
        detail::Query(db, "SELECT kind, value FROM serials WHERE test_id = ?1 ORDER BY rowid", r.id,
                      [&](sqlite3_stmt* s) { r.serials.emplace_back(Text(s, 0), Text(s, 1)); });
    }
    sqlite3_close(db);
    return rows;
}

}  // namespace qmv::e2e
