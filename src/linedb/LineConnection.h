#pragma once

#include <cstdint>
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

// One connection to the line database. Statements take their values as
// parameters, never in the SQL text; texts go as valid UTF-8 without NUL
// bytes (see LineText).
class LineConnection {
public:
    LineConnection() = default;
    ~LineConnection();
    LineConnection(const LineConnection&) = delete;
    LineConnection& operator=(const LineConnection&) = delete;

    // Connects and checks that the database is a line database this station
    // can write (UTF-8, the schema version); empty on success, otherwise why,
    // naming the database by DescribeLineDb and never by its password.
    // `timeoutSeconds` bounds the connection attempt unless the string sets
    // connect_timeout itself.
    std::string Connect(const std::string& conninfo, int timeoutSeconds);
    bool IsOpen() const { return conn_ != nullptr; }
    void Close();
    pg_conn* Handle() const { return conn_; }
    const std::string& Description() const { return description_; }

    PgResult Exec(const char* sql, const std::vector<PgParam>& params = {});
    // Prepares a named statement once per connection; empty on success.
    std::string Prepare(const char* name, const char* sql, int params);
    PgResult ExecPrepared(const char* name, const std::vector<PgParam>& params);

    // How the result failed; a lost connection is closed here.
    Failure Classify(const PgResult& result);
    // The text of a failure for messages: the server's message, or why the
    // connection is gone.
    std::string ErrorOf(const PgResult& result) const;
    // Removes the password, should the text hold it.
    std::string Scrub(std::string text) const;

private:
    pg_conn* conn_ = nullptr;
    std::string description_;
    std::string password_;
};

// `text` as the line database stores it: valid UTF-8 (bad bytes become
// U+FFFD) without NUL bytes (each becomes U+FFFD as well), since a text
// parameter ends at its first NUL.
std::string LineText(std::string_view text);

// The SQLSTATE class of a failure.
Failure FailureOf(const std::string& sqlState);

}  // namespace qmv::linedb
