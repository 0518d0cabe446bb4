#include "linedb/LineRecordSink.h"

#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <tuple>
#include <utility>

#include "linedb/LineConnection.h"

namespace qmv::linedb {

namespace {

constexpr const char* kInsertTest =
    "INSERT INTO tests(record_id, station_id, operator_id, position, topology_key, vid, pid, "
    "firmware, mode, barcode, start_ms, end_ms, result_code, result_text, verdict, detail_log) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16) "
    "ON CONFLICT DO NOTHING";
constexpr const char* kInsertSerial =
    "INSERT INTO serials(record_id, seq, kind, value) VALUES ($1, $2, $3, $4) "
    "ON CONFLICT DO NOTHING";
constexpr const char* kInsertStep =
    "INSERT INTO steps(record_id, seq, text_id, result, duration_ms) "
    "VALUES ($1, $2, $3, $4, $5) ON CONFLICT DO NOTHING";
constexpr const char* kInsertCard =
    "INSERT INTO cards(record_id, seq, kind, write_kbs, read_kbs) "
    "VALUES ($1, $2, $3, $4, $5) ON CONFLICT DO NOTHING";

template <typename T>
PgParam Optional(const std::optional<T>& v) {
    return v ? PgParam(std::to_string(*v)) : std::nullopt;
}

// The rows of one record as prepared statements with their parameters.
struct Statement {
    const char* name;
    std::vector<PgParam> params;
};

std::vector<Statement> StatementsOf(const TestRecord& r, const std::string& id) {
    std::vector<Statement> out;
    out.reserve(1 + r.serials.size() + r.steps.size() + r.cards.size());
    out.push_back(
        {"qmv_test",
         {id, LineText(r.stationId), LineText(r.operatorId), std::to_string(r.position),
          std::to_string(r.topologyKey), Optional(r.vid), Optional(r.pid), Optional(r.firmware),
          std::to_string(r.mode), LineText(r.barcode), std::to_string(r.startMs),
          std::to_string(r.endMs), std::to_string(r.resultCode), LineText(r.resultText),
          std::string(VerdictName(r.verdict)), LineText(r.detailLog)}});
    int seq = 0;
    for (const auto& s : r.serials) {
        out.push_back(
            {"qmv_serial", {id, std::to_string(++seq), LineText(s.kind), LineText(s.value)}});
    }
    seq = 0;
    for (const auto& s : r.steps) {
        out.push_back({"qmv_step",
                       {id, std::to_string(++seq), std::to_string(s.textId), s.passed ? "1" : "0",
                        std::to_string(s.durationMs)}});
    }
    seq = 0;
    for (const auto& c : r.cards) {
        out.push_back({"qmv_card",
                       {id, std::to_string(++seq), std::to_string(c.kind), Optional(c.writeKBs),
                        Optional(c.readKBs)}});
    }
    return out;
}

}  // namespace

LineRecordSink::LineRecordSink(std::string conninfo, int connectTimeoutSeconds)
    : conninfo_(std::move(conninfo)),
      description_(DescribeLineDb(conninfo_)),
      timeout_(connectTimeoutSeconds),
      conn_(std::make_unique<LineConnection>()) {}

void LineRecordSink::SetLimits(std::chrono::milliseconds answerBound,
                               std::shared_ptr<const WaitCut> cut) {
    conn_->SetAnswerBound(answerBound);
    conn_->SetWaitCut(std::move(cut));
}

LineRecordSink::~LineRecordSink() {
    Close();
}

bool LineRecordSink::IsConnected() const {
    return conn_->IsOpen();
}

std::string LineRecordSink::Connect() {
    if (conn_->IsOpen()) {
        return {};
    }
    std::string error = conn_->Connect(conninfo_, timeout_);
    if (!error.empty()) {
        return error;
    }
    const std::array<std::tuple<const char*, const char*, int>, 4> statements{{
        {"qmv_test", kInsertTest, 16},
        {"qmv_serial", kInsertSerial, 4},
        {"qmv_step", kInsertStep, 5},
        {"qmv_card", kInsertCard, 5},
    }};
    for (const auto& [name, sql, params] : statements) {
        error = conn_->Prepare(name, sql, params);
        if (!error.empty()) {
            conn_->Close();
            return "line database " + description_ + ": " + error;
        }
    }
    return {};
}

void LineRecordSink::Close() {
    conn_->Close();
}

LineRecordSink::Attempt LineRecordSink::SendOnce(std::span<const TestRecord* const> records,
                                                 std::vector<Outcome>& outcomes,
                                                 size_t& refusedIndex, std::string& error) {
    if (!conn_->IsOpen()) {
        error = "line database " + description_ + ": not connected";
        return Attempt::Failed;
    }
    // Which record each statement belongs to, and whether it is the test row.
    std::vector<std::pair<size_t, bool>> sent;
    std::vector<PgStatement> statements;
    for (size_t i = 0; i < records.size(); ++i) {
        const TestRecord& r = *records[i];
        std::string id = r.recordId;
        if (id.empty()) {
            try {
                id = NewRecordId();
            } catch (const std::exception&) {
                // No random source: the record goes under the empty id.
            }
        }
        bool first = true;
        for (Statement& st : StatementsOf(r, LineText(id))) {
            statements.push_back({nullptr, st.name, std::move(st.params)});
            sent.emplace_back(i, first);
            first = false;
        }
    }
    // Everything up to the pipeline's end is one transaction: it commits
    // there, or nothing of it stays.
    const std::vector<PgResult> results = conn_->ExecPipeline(statements);
    if (results.empty()) {
        if (conn_->TimedOut()) {
            error = LineConnection::NoAnswer(description_);
        } else {
            error = "line database " + description_ + ": the connection was lost (" +
                    conn_->ErrorOf(PgResult()) + ")";
        }
        conn_->Close();
        return Attempt::Failed;
    }
    bool failed = false;
    size_t failedRecord = 0;
    std::string state;
    std::string message;
    for (size_t k = 0; k < sent.size(); ++k) {
        const auto& [record, isTest] = sent[k];
        const PgResult& result = results[k];
        const ExecStatusType status = PQresultStatus(result.Get());
        if (status == PGRES_COMMAND_OK) {
            if (isTest) {
                outcomes[record] = result.Affected() == 1 ? Outcome::Sent : Outcome::AlreadyThere;
            }
        } else if (status != PGRES_PIPELINE_ABORTED && !failed) {
            failed = true;
            failedRecord = record;
            state = result.SqlState();
            message = conn_->ErrorOf(result);
        }
    }
    if (!failed) {
        return Attempt::Committed;
    }
    if (PQtransactionStatus(conn_->Handle()) == PQTRANS_INERROR) {
        PgResult rollback = conn_->Exec("ROLLBACK");
    }
    switch (FailureOf(state)) {
        case Failure::Refused:
            refusedIndex = failedRecord;
            error = message;
            return Attempt::RecordRefused;
        case Failure::Connection:
            conn_->Close();
            break;
        case Failure::Transient:
        case Failure::None:
            break;
    }
    error = "line database " + description_ + ": " + message;
    return Attempt::Failed;
}

LineRecordSink::BatchResult LineRecordSink::Send(std::span<const TestRecord* const> records) {
    BatchResult result;
    result.outcomes.assign(records.size(), Outcome::NotSent);
    result.errors.assign(records.size(), {});
    if (records.empty()) {
        return result;
    }
    // A connection kept from before may have been closed by the server
    // meanwhile (a restart): such a batch goes once more on a new one.
    bool fresh = !conn_->IsOpen();
    if (const std::string error = Connect(); !error.empty()) {
        result.error = error;
        result.connectionLost = true;
        result.errors.assign(records.size(), error);
        return result;
    }
    // The records still to send, by their place in `records`.
    std::vector<size_t> left(records.size());
    for (size_t i = 0; i < left.size(); ++i) {
        left[i] = i;
    }
    while (!left.empty()) {
        std::vector<const TestRecord*> batch;
        batch.reserve(left.size());
        for (const size_t i : left) {
            batch.push_back(records[i]);
        }
        std::vector<Outcome> outcomes(batch.size(), Outcome::NotSent);
        size_t refused = 0;
        std::string error;
        switch (SendOnce(batch, outcomes, refused, error)) {
            case Attempt::Committed:
                for (size_t k = 0; k < left.size(); ++k) {
                    result.outcomes[left[k]] = outcomes[k];
                }
                return result;
            case Attempt::RecordRefused:
                // The whole batch was rolled back; the others go again.
                result.outcomes[left[refused]] = Outcome::Refused;
                result.errors[left[refused]] =
                    "line database " + description_ + " refused the record: " + error;
                left.erase(left.begin() + static_cast<std::ptrdiff_t>(refused));
                break;
            case Attempt::Failed:
                // A server that did not answer is not asked again at once.
                if (!fresh && !conn_->IsOpen() && !conn_->TimedOut()) {
                    fresh = true;
                    const std::string again = Connect();
                    if (again.empty()) {
                        break;
                    }
                    error = again;
                }
                result.error = error;
                result.connectionLost = !conn_->IsOpen();
                for (const size_t i : left) {
                    result.errors[i] = error;
                }
                return result;
        }
    }
    return result;
}

std::vector<std::string> LineRecordSink::InsertBatch(std::span<const TestRecord* const> records) {
    const BatchResult result = Send(records);
    std::vector<std::string> errors(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        const Outcome o = result.outcomes[i];
        if (o != Outcome::Sent && o != Outcome::AlreadyThere) {
            errors[i] = result.errors[i].empty() ? result.error : result.errors[i];
        }
    }
    return errors;
}

}  // namespace qmv::linedb
