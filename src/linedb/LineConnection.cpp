#include "linedb/LineConnection.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <memory>

#include "linedb/LineSchema.h"
#include "records/TestRecord.h"

namespace qmv::linedb {

namespace {

struct OptionsDeleter {
    void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};
using Options = std::unique_ptr<PQconninfoOption, OptionsDeleter>;

// The parsed connection string; nothing when libpq cannot read it (its own
// message is not kept: it may quote the password).
Options Parse(const std::string& conninfo) {
    char* error = nullptr;
    Options options(PQconninfoParse(conninfo.c_str(), &error));
    PQfreemem(error);
    return options;
}

std::string OptionValue(const Options& options, const char* keyword) {
    for (const PQconninfoOption* o = options.get(); o != nullptr && o->keyword != nullptr; ++o) {
        if (o->val != nullptr && std::string_view(o->keyword) == keyword) {
            return o->val;
        }
    }
    return {};
}

// libpq's message on one line, without its trailing line break.
std::string OneLine(const char* text) {
    std::string out;
    for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
        if (*p == '\n' || *p == '\r' || *p == '\t') {
            if (!out.empty() && out.back() != ' ') {
                out += ' ';
            }
        } else {
            out += *p;
        }
    }
    while (!out.empty() && out.back() == ' ') {
        out.pop_back();
    }
    return ToValidUtf8(out);
}

void IgnoreNotice(void*, const char*) {}

constexpr const char* kUnreadable =
    "the line database's connection string cannot be read (write postgresql://USER@HOST/DATABASE "
    "or key=value pairs)";

}  // namespace

std::string DescribeLineDb(const std::string& conninfo) {
    const Options options = Parse(conninfo);
    if (!options) {
        return "(a connection string that cannot be read)";
    }
    const std::string user = OptionValue(options, "user");
    std::string host = OptionValue(options, "host");
    if (host.empty()) {
        host = OptionValue(options, "hostaddr");
    }
    const std::string port = OptionValue(options, "port");
    const std::string dbname = OptionValue(options, "dbname");
    std::string text = user.empty() ? "" : user + "@";
    text += host.empty() ? "(local socket)" : host;
    if (!port.empty()) {
        text += ":" + port;
    }
    text += "/" + (dbname.empty() ? std::string("(default database)") : dbname);
    return ToValidUtf8(text);
}

bool HoldsPassword(const std::string& conninfo) {
    const Options options = Parse(conninfo);
    return options && !OptionValue(options, "password").empty();
}

Failure FailureOf(const std::string& sqlState) {
    if (sqlState.size() != 5) {
        return Failure::Connection;  // no answer from a server at all
    }
    const std::string cls = sqlState.substr(0, 2);
    if (cls == "08" || sqlState == "57P01" || sqlState == "57P02" || sqlState == "57P03") {
        return Failure::Connection;
    }
    if (cls == "22" || cls == "23") {
        return Failure::Refused;
    }
    return Failure::Transient;
}

std::string LineText(std::string_view text) {
    std::string valid = ToValidUtf8(text);
    if (valid.find('\0') == std::string::npos) {
        return valid;
    }
    std::string out;
    out.reserve(valid.size() + 8);
    for (const char c : valid) {
        if (c == '\0') {
            out += "\xef\xbf\xbd";
        } else {
            out += c;
        }
    }
    return out;
}

// ---- results ----

PgResult::~PgResult() {
    PQclear(result_);
}

PgResult& PgResult::operator=(PgResult&& other) noexcept {
    if (this != &other) {
        PQclear(result_);
        result_ = other.result_;
        other.result_ = nullptr;
    }
    return *this;
}

bool PgResult::Ok() const {
    const ExecStatusType status = PQresultStatus(result_);
    return result_ != nullptr && (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK);
}

int PgResult::Rows() const {
    return result_ != nullptr ? PQntuples(result_) : 0;
}

bool PgResult::IsNull(int row, int col) const {
    return result_ == nullptr || PQgetisnull(result_, row, col) != 0;
}

std::string PgResult::Text(int row, int col) const {
    if (IsNull(row, col)) {
        return {};
    }
    return std::string(PQgetvalue(result_, row, col),
                       static_cast<size_t>(PQgetlength(result_, row, col)));
}

int64_t PgResult::Int(int row, int col) const {
    return IsNull(row, col) ? 0 : std::strtoll(PQgetvalue(result_, row, col), nullptr, 10);
}

int64_t PgResult::Affected() const {
    const char* n = result_ != nullptr ? PQcmdTuples(result_) : "";
    return *n == '\0' ? 0 : std::strtoll(n, nullptr, 10);
}

std::string PgResult::SqlState() const {
    const char* state =
        result_ != nullptr ? PQresultErrorField(result_, PG_DIAG_SQLSTATE) : nullptr;
    return state != nullptr ? state : "";
}

std::string PgResult::Message() const {
    const char* primary =
        result_ != nullptr ? PQresultErrorField(result_, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    if (primary != nullptr) {
        return OneLine(primary);
    }
    return result_ != nullptr ? OneLine(PQresultErrorMessage(result_)) : "";
}

// ---- the connection ----

LineConnection::~LineConnection() {
    Close();
}

void LineConnection::Close() {
    if (conn_ != nullptr) {
        PQfinish(conn_);
        conn_ = nullptr;
    }
}

std::string LineConnection::Scrub(std::string text) const {
    if (password_.empty()) {
        return text;
    }
    for (size_t at = text.find(password_); at != std::string::npos;
         at = text.find(password_, at + 3)) {
        text.replace(at, password_.size(), "***");
    }
    return text;
}

std::string LineConnection::Connect(const std::string& conninfo, int timeoutSeconds) {
    Close();
    const Options options = Parse(conninfo);
    if (!options) {
        description_ = DescribeLineDb(conninfo);
        return kUnreadable;
    }
    description_ = DescribeLineDb(conninfo);
    password_ = OptionValue(options, "password");
    const std::string timeout = std::to_string(timeoutSeconds > 0 ? timeoutSeconds : 5);
    // Defaults first, then the string (it may set any of them), then what the
    // station needs whatever the string says.
    const char* const keywords[] = {
        "fallback_application_name", "connect_timeout", "keepalives_idle", "keepalives_interval",
        "keepalives_count",          "dbname",          "client_encoding", nullptr};
    const char* const values[] = {"qmv", timeout.c_str(),  "30",   "10",
                                  "3",   conninfo.c_str(), "UTF8", nullptr};
    conn_ = PQconnectdbParams(keywords, values, 1);
    if (conn_ == nullptr) {
        return "line database " + description_ + " cannot be reached: out of memory";
    }
    if (PQstatus(conn_) != CONNECTION_OK) {
        std::string why = Scrub(OneLine(PQerrorMessage(conn_)));
        Close();
        return "line database " + description_ + " cannot be reached: " + why;
    }
    PQsetNoticeProcessor(conn_, IgnoreNotice, nullptr);
    const char* encoding = PQparameterStatus(conn_, "server_encoding");
    if (encoding == nullptr || std::string_view(encoding) != "UTF8") {
        const std::string what = encoding != nullptr ? encoding : "unknown";
        Close();
        return "line database " + description_ + " uses the encoding " + what +
               "; a line database must be created with ENCODING 'UTF8'";
    }
    // A statement waits for a lock or a slow server only so long; the
    // station tries again later.
    PgResult set = Exec("SET statement_timeout = 60000");
    if (!set.Ok()) {
        std::string why = ErrorOf(set);
        Close();
        return "line database " + description_ + ": " + why;
    }
    PgResult version = Exec("SELECT max(version) FROM line_schema");
    if (!version.Ok()) {
        const std::string state = version.SqlState();
        std::string why = ErrorOf(version);
        Close();
        if (state == "42P01") {
            return "line database " + description_ +
                   " has no station tables; set it up as docs/line-database.md says";
        }
        if (state == "42501") {
            return "line database " + description_ +
                   ": the role may not read line_schema; grant it as docs/line-database.md says (" +
                   why + ")";
        }
        return "line database " + description_ + ": " + why;
    }
    const int64_t v = version.Int(0, 0);
    if (v < kLineSchemaOldest || v > kLineSchemaVersion) {
        Close();
        return "line database " + description_ + " has schema version " + std::to_string(v) +
               "; this station writes versions " + std::to_string(kLineSchemaOldest) + " to " +
               std::to_string(kLineSchemaVersion);
    }
    return {};
}

namespace {

// The parameters as libpq takes them: text, or a null pointer for NULL.
std::vector<const char*> ParamValues(const std::vector<PgParam>& params) {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const PgParam& p : params) {
        values.push_back(p ? p->c_str() : nullptr);
    }
    return values;
}

}  // namespace

PgResult LineConnection::Exec(const char* sql, const std::vector<PgParam>& params) {
    if (conn_ == nullptr) {
        return PgResult();
    }
    const std::vector<const char*> values = ParamValues(params);
    return PgResult(PQexecParams(conn_, sql, static_cast<int>(values.size()), nullptr,
                                 values.data(), nullptr, nullptr, 0));
}

std::string LineConnection::Prepare(const char* name, const char* sql, int params) {
    if (conn_ == nullptr) {
        return "not connected";
    }
    PgResult r(PQprepare(conn_, name, sql, params, nullptr));
    return r.Ok() ? std::string() : ErrorOf(r);
}

PgResult LineConnection::ExecPrepared(const char* name, const std::vector<PgParam>& params) {
    if (conn_ == nullptr) {
        return PgResult();
    }
    const std::vector<const char*> values = ParamValues(params);
    return PgResult(PQexecPrepared(conn_, name, static_cast<int>(values.size()), values.data(),
                                   nullptr, nullptr, 0));
}

Failure LineConnection::Classify(const PgResult& result) {
    if (result.Ok()) {
        return Failure::None;
    }
    if (conn_ == nullptr || PQstatus(conn_) == CONNECTION_BAD) {
        Close();
        return Failure::Connection;
    }
    const Failure f = FailureOf(result.SqlState());
    if (f == Failure::Connection) {
        Close();
    }
    return f;
}

std::string LineConnection::ErrorOf(const PgResult& result) const {
    std::string text = result.Message();
    if (text.empty()) {
        text = conn_ != nullptr ? OneLine(PQerrorMessage(conn_)) : "the connection is closed";
    }
    if (text.empty()) {
        text = "the server gave no answer";
    }
    return Scrub(std::move(text));
}

}  // namespace qmv::linedb
