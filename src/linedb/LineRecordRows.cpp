#include "linedb/LineRecordRows.h"

#include <unordered_map>

namespace qmv::linedb {

const char* const kLineTestColumns =
    "id, record_id, station_id, operator_id, position, barcode, start_ms, end_ms, result_code,"
    " result_text, verdict, mode, (extract(epoch FROM received_at) * 1000)::bigint";

namespace {

constexpr int kDetailColumn = 13;

TestRecord::Verdict VerdictOf(const std::string& name) {
    if (name == "pass") {
        return TestRecord::Verdict::Pass;
    }
    return name == "cancel" ? TestRecord::Verdict::Cancel : TestRecord::Verdict::Fail;
}

// A text[] literal of the record ids: each element quoted, so that no id
// can be read as more than one.
std::string IdArray(const std::vector<LineTestRow>& rows, size_t from) {
    std::string out = "{";
    for (size_t i = from; i < rows.size(); ++i) {
        out += i > from ? ",\"" : "\"";
        for (const char c : rows[i].record.recordId) {
            if (c == '"' || c == '\\') {
                out += '\\';
            }
            out += c;
        }
        out += '"';
    }
    return out + "}";
}

}  // namespace

bool ReadTestRows(LineConnection& conn, const std::string& testsSql,
                  const std::vector<PgParam>& params, bool withDetail,
                  std::vector<LineTestRow>& out, std::string& error) {
    const auto fail = [&](const PgResult& r) {
        error = "line database " + conn.Description() + " cannot be read: " + conn.ErrorOf(r);
        return false;
    };
    PgResult tests = conn.Exec(testsSql.c_str(), params);
    if (!tests.Ok()) {
        return fail(tests);
    }
    const size_t from = out.size();
    const int n = tests.Rows();
    if (n == 0) {
        return true;
    }
    std::unordered_map<std::string, size_t> byId;
    byId.reserve(static_cast<size_t>(n));
    out.resize(from + static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        LineTestRow& row = out[from + static_cast<size_t>(i)];
        TestRecord& t = row.record;
        row.id = tests.Int(i, 0);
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
        row.receivedMs = tests.Int(i, 12);
        if (withDetail) {
            t.detailLog = LineText(tests.Text(i, kDetailColumn));
        }
        byId.emplace(tests.Text(i, 1), from + static_cast<size_t>(i));
    }
    const std::vector<PgParam> ids = {IdArray(out, from)};
    PgResult serials = conn.Exec(
        "SELECT record_id, kind, value FROM serials WHERE record_id = ANY($1::text[])"
        " ORDER BY record_id, seq",
        ids);
    PgResult steps = conn.Exec(
        "SELECT record_id, text_id, result, duration_ms FROM steps"
        " WHERE record_id = ANY($1::text[]) ORDER BY record_id, seq",
        ids);
    PgResult cards = conn.Exec(
        "SELECT record_id, kind, write_kbs, read_kbs FROM cards WHERE record_id = ANY($1::text[])"
        " ORDER BY record_id, seq",
        ids);
    for (const PgResult* rows : {&serials, &steps, &cards}) {
        if (!rows->Ok()) {
            out.resize(from);
            return fail(*rows);
        }
    }
    const auto recordOf = [&](const PgResult& rows, int i) -> TestRecord* {
        const auto it = byId.find(rows.Text(i, 0));
        return it == byId.end() ? nullptr : &out[it->second].record;
    };
    for (int i = 0; i < serials.Rows(); ++i) {
        if (TestRecord* t = recordOf(serials, i)) {
            t->serials.push_back({LineText(serials.Text(i, 1)), LineText(serials.Text(i, 2))});
        }
    }
    for (int i = 0; i < steps.Rows(); ++i) {
        if (TestRecord* t = recordOf(steps, i)) {
            t->steps.push_back(
                {static_cast<uint32_t>(steps.Int(i, 1)), steps.Int(i, 2) != 0, steps.Int(i, 3)});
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
    return true;
}

}  // namespace qmv::linedb
