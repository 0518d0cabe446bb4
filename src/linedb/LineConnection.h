#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct pg_conn;
struct pg_result;

namespace qmv::linedb {

// What a connection string names, for messages and the trace: the user, host,
// port and database, never the password. A string libpq cannot read is not
// repeated either (its text may hold a password).
std::string DescribeLineDb(const std::string& conninfo);

// Whether the connection string holds a password itself (rather than leaving
// it to a password file).
bool HoldsPassword(const std::string& conninfo);

// How a statement failed, by its SQLSTATE class.
enum class Failure {
    None,
    Connection,  // the connection is gone (it is closed): connect again later
    Transient,   // the server refused for now (rights, locks, missing tables): try again later
    Refused,     // the data itself is refused (a rule of the schema): trying again does not help
};

// One statement's result; owns the libpq result.
class PgResult {
public:
    PgResult() = default;
    explicit PgResult(pg_result* result) : result_(result) {}
    ~PgResult();
    PgResult(PgResult&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }
    PgResult& operator=(PgResult&& other) noexcept;
    PgResult(const PgResult&) = delete;
    PgResult& operator=(const PgResult&) = delete;

    bool Ok() const;  // a command or a query that succeeded
    int Rows() const;
    bool IsNull(int row, int col) const;
    std::string Text(int row, int col) const;
    int64_t Int(int row, int col) const;
    // Rows the command touched ("INSERT 0 1": 1).
    int64_t Affected() const;
    std::string SqlState() const;
    std::string Message() const;  // the server's message on one line
    pg_result* Get() const { return result_; }

private:
    pg_result* result_ = nullptr;
};

// A parameter of a statement: text, or NULL.
using PgParam = std::optional<std::string>;

// A statement of a pipeline: SQL text, or the name of a prepared statement.
struct PgStatement {
    const char* sql = nullptr;
    const char* prepared = nullptr;
    std::vector<PgParam> params;
};

// Cuts short, from another thread, every wait of the connections that share
// it: a station that stops does not wait for a line database that does not
// answer.
class WaitCut {
public:
    using Clock = std::chrono::steady_clock;
    // From now on no wait lasts longer than `most` from the later of its
    // start and now; 0 ends every wait at once.
    void Cut(std::chrono::milliseconds most);
    // When a wait that began at `start` with the bound `bound` ends.
    Clock::time_point End(Clock::time_point start, std::chrono::milliseconds bound) const;

private:
    static constexpr int64_t kNever = INT64_MAX;
    std::atomic<int64_t> at_{kNever};  // Clock ticks of the cut
    std::atomic<int64_t> most_{0};     // milliseconds
};

// One connection to the line database. Statements take their values as
// parameters, never in the SQL text; texts go as valid UTF-8 without NUL
// bytes (see LineText).
//
// No call waits for the server without a bound, whatever the server or the
// network does (a stopped server, a half-open connection): the connection
// is made without blocking within its time-out, every statement's answer
// comes within the answer bound or the connection is closed, the server
// ends a statement that runs too long itself (statement_timeout), and idle
// TCP connections are probed (keepalives, tcp_user_timeout).
class LineConnection {
public:
    // The answer bound of a connection unless SetAnswerBound says otherwise.
    static constexpr std::chrono::milliseconds kDefaultAnswerBound{90000};

    LineConnection() = default;
    ~LineConnection();
    LineConnection(const LineConnection&) = delete;
    LineConnection& operator=(const LineConnection&) = delete;

    // How long a statement's answer may take before the server is taken as
    // gone; the server ends a statement itself after two thirds of it.
    // Applies from the next Connect.
    void SetAnswerBound(std::chrono::milliseconds bound) { answerBound_ = bound; }
    // Waits end early when `cut` says so (nullptr: never).
    void SetWaitCut(std::shared_ptr<const WaitCut> cut) { cut_ = std::move(cut); }
    // Where to note (in steady_clock ticks) each time something comes from
    // the server: a slow server that answers is told from a silent one.
    // The owner keeps it alive as long as the connection.
    void SetHeardClock(std::atomic<int64_t>* heard) { heard_ = heard; }

    // Connects and checks that the database is a line database this station
    // can write (UTF-8, the schema version); empty on success, otherwise why,
    // naming the database by DescribeLineDb and never by its password.
    // `timeoutSeconds` bounds the whole attempt, whatever the string says.
    std::string Connect(const std::string& conninfo, int timeoutSeconds);
    bool IsOpen() const { return conn_ != nullptr; }
    void Close();
    pg_conn* Handle() const { return conn_; }
    const std::string& Description() const { return description_; }

    PgResult Exec(const char* sql, const std::vector<PgParam>& params = {});
    // Prepares a named statement once per connection; empty on success.
    std::string Prepare(const char* name, const char* sql, int params);
    PgResult ExecPrepared(const char* name, const std::vector<PgParam>& params);

    // Sends the statements at once and takes their answers in one round trip
    // (libpq's pipeline): one result per statement, in order; after a
    // failure the later statements are not run (PGRES_PIPELINE_ABORTED).
    // Without BEGIN they are one transaction, committed at the end. Empty
    // when the connection failed or the server did not answer.
    std::vector<PgResult> ExecPipeline(const std::vector<PgStatement>& statements);

    // Waits, sending what is queued meanwhile, until libpq holds the next
    // result of what was sent at `since` (a pipeline's), within the answer
    // bound; false when the connection failed or the server did not answer
    // in time (the connection is then closed, and TimedOut says which).
    bool AwaitResult(std::chrono::steady_clock::time_point since);
    // The last wait ended without an answer from the server (or was cut).
    bool TimedOut() const { return timedOut_; }

    // How the result failed; a lost connection is closed here.
    Failure Classify(const PgResult& result);
    // The text of a failure for messages: the server's message, or why the
    // connection is gone.
    std::string ErrorOf(const PgResult& result) const;
    // Removes the password, should the text hold it.
    std::string Scrub(std::string text) const;

    // The text of a line database that does not answer (a connection, or a
    // statement, that ran out of time): the same whatever was waited for,
    // so that it is told once.
    static std::string NoAnswer(const std::string& description);

private:
    // The results of what was sent, the last one kept; null when the wait
    // failed.
    PgResult Collect(std::chrono::steady_clock::time_point since);
    void Lost(std::string why, bool timedOut);
    void Heard();

    pg_conn* conn_ = nullptr;
    std::string description_;
    std::string password_;
    std::chrono::milliseconds answerBound_ = kDefaultAnswerBound;
    std::shared_ptr<const WaitCut> cut_;
    std::atomic<int64_t>* heard_ = nullptr;
    std::string lostWhy_;  // why the connection was closed by a failed wait
    bool timedOut_ = false;
};

// `text` as the line database stores it: valid UTF-8 (bad bytes become
// U+FFFD) without NUL bytes (each becomes U+FFFD as well), since a text
// parameter ends at its first NUL.
std::string LineText(std::string_view text);

// The SQLSTATE class of a failure.
Failure FailureOf(const std::string& sqlState);

}  // namespace qmv::linedb
