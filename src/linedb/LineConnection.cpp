#include "linedb/LineConnection.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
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

using Clock = std::chrono::steady_clock;

// How often a wait looks whether it was cut short from another thread.
constexpr int kSliceMs = 50;

// Waits until `fd` is ready for `events`: what it is ready for (POLLERR and
// POLLHUP included), or 0 when `end()` passed first.
template <typename End>
short WaitReady(int fd, short events, const End& end) {
    if (fd < 0) {
        return POLLERR;  // libpq finds the fault itself
    }
    for (;;) {
        const int64_t left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end() - Clock::now()).count();
        if (left <= 0) {
            return 0;
        }
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, kSliceMs)));
        if (n > 0) {
            return p.revents;
        }
        if (n < 0 && errno != EINTR) {
            return POLLERR;
        }
    }
}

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

// ---- waits ----

void WaitCut::Cut(std::chrono::milliseconds most) {
    most_.store(most.count());
    at_.store(Clock::now().time_since_epoch().count());
}

WaitCut::Clock::time_point WaitCut::End(Clock::time_point start,
                                        std::chrono::milliseconds bound) const {
    const Clock::time_point normal = start + bound;
    const int64_t at = at_.load();
    if (at == kNever) {
        return normal;
    }
    const Clock::time_point cut = std::max(start, Clock::time_point(Clock::duration(at))) +
                                  std::chrono::milliseconds(most_.load());
    return std::min(normal, cut);
}

// ---- the connection ----

LineConnection::~LineConnection() {
    Close();
}

std::string LineConnection::NoAnswer(const std::string& description) {
    return "line database " + description + " does not answer";
}

void LineConnection::Heard() {
    if (heard_ != nullptr) {
        heard_->store(Clock::now().time_since_epoch().count());
    }
}

void LineConnection::Lost(std::string why, bool timedOut) {
    lostWhy_ = Scrub(std::move(why));
    if (lostWhy_.empty()) {
        lostWhy_ = "the connection was lost";
    }
    timedOut_ = timedOut;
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
    lostWhy_.clear();
    timedOut_ = false;
    const Options options = Parse(conninfo);
    if (!options) {
        description_ = DescribeLineDb(conninfo);
        return kUnreadable;
    }
    description_ = DescribeLineDb(conninfo);
    password_ = OptionValue(options, "password");
    const std::chrono::seconds bound(timeoutSeconds > 0 ? timeoutSeconds : 5);
    const std::string timeout = std::to_string(bound.count());
    // Unacknowledged data gives up the connection as an answer would.
    const std::string userTimeout = std::to_string(answerBound_.count());
    // Defaults first, then the string (it may set any of them), then what the
    // station needs whatever the string says.
    const char* const keywords[] = {"fallback_application_name",
                                    "connect_timeout",
                                    "keepalives_idle",
                                    "keepalives_interval",
                                    "keepalives_count",
                                    "tcp_user_timeout",
                                    "dbname",
                                    "client_encoding",
                                    nullptr};
    const char* const values[] = {
        "qmv",  timeout.c_str(), "10", "5", "3", userTimeout.c_str(), conninfo.c_str(),
        "UTF8", nullptr};
    const Clock::time_point start = Clock::now();
    const auto end = [&] { return cut_ ? cut_->End(start, bound) : start + bound; };
    // Made without blocking: libpq's own connect_timeout holds only for a
    // blocking connection, and a stop may cut the attempt short.
    conn_ = PQconnectStartParams(keywords, values, 1);
    if (conn_ == nullptr) {
        return "line database " + description_ + " cannot be reached: out of memory";
    }
    for (PostgresPollingStatusType st = PQstatus(conn_) == CONNECTION_BAD ? PGRES_POLLING_FAILED
                                                                          : PGRES_POLLING_WRITING;
         st != PGRES_POLLING_OK; st = PQconnectPoll(conn_)) {
        if (st == PGRES_POLLING_FAILED) {
            std::string why = Scrub(OneLine(PQerrorMessage(conn_)));
            Close();
            return "line database " + description_ + " cannot be reached: " + why;
        }
        if (WaitReady(PQsocket(conn_), st == PGRES_POLLING_READING ? POLLIN : POLLOUT, end) == 0) {
            Close();
            timedOut_ = true;
            return NoAnswer(description_);
        }
        Heard();
    }
    PQsetNoticeProcessor(conn_, IgnoreNotice, nullptr);
    // Every send and wait from here on is bounded by this class.
    if (PQsetnonblocking(conn_, 1) != 0) {
        std::string why = Scrub(OneLine(PQerrorMessage(conn_)));
        Close();
        return "line database " + description_ + " cannot be reached: " + why;
    }
    const char* encoding = PQparameterStatus(conn_, "server_encoding");
    if (encoding == nullptr || std::string_view(encoding) != "UTF8") {
        const std::string what = encoding != nullptr ? encoding : "unknown";
        Close();
        return "line database " + description_ + " uses the encoding " + what +
               "; a line database must be created with ENCODING 'UTF8'";
    }
    // A statement waits for a lock or a slow server only so long, ended by
    // the server itself before the station gives up on the answer; a
    // transaction of this station left open (its network gone) does not
    // hold its locks against the other stations for longer either. One
    // round trip with the version.
    const std::string statementMs = std::to_string(answerBound_.count() * 2 / 3);
    const std::string setup =
        "SET statement_timeout = " + statementMs +
        "; SET idle_in_transaction_session_timeout = " + std::to_string(answerBound_.count()) +
        "; SELECT max(version) FROM line_schema";
    const Clock::time_point since = Clock::now();
    PgResult version;
    if (PQsendQuery(conn_, setup.c_str()) == 1) {
        version = Collect(since);
    } else {
        Lost(OneLine(PQerrorMessage(conn_)), false);
    }
    if (!version.Ok()) {
        const std::string state = version.SqlState();
        std::string why = timedOut_ ? std::string() : ErrorOf(version);
        Close();
        if (timedOut_) {
            return NoAnswer(description_);
        }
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

PgResult LineConnection::Collect(Clock::time_point since) {
    PgResult kept;
    for (;;) {
        if (!AwaitResult(since)) {
            return PgResult();
        }
        PgResult r(PQgetResult(conn_));
        if (r.Get() == nullptr) {
            return kept;
        }
        // The first failure, else the last result.
        if (kept.Get() == nullptr || kept.Ok()) {
            kept = std::move(r);
        }
    }
}

bool LineConnection::AwaitResult(Clock::time_point since) {
    if (conn_ == nullptr) {
        return false;
    }
    const auto end = [&] { return cut_ ? cut_->End(since, answerBound_) : since + answerBound_; };
    for (;;) {
        const int flush = PQflush(conn_);
        if (flush < 0) {
            Lost(OneLine(PQerrorMessage(conn_)), false);
            return false;
        }
        if (!PQisBusy(conn_)) {
            return true;
        }
        const short ready = WaitReady(PQsocket(conn_),
                                      static_cast<short>(POLLIN | (flush == 1 ? POLLOUT : 0)), end);
        if (ready == 0) {
            Lost("the server does not answer", true);
            return false;
        }
        if ((ready & POLLIN) != 0) {
            Heard();
        }
        if (PQconsumeInput(conn_) == 0) {
            Lost(OneLine(PQerrorMessage(conn_)), false);
            return false;
        }
    }
}

PgResult LineConnection::Exec(const char* sql, const std::vector<PgParam>& params) {
    if (conn_ == nullptr) {
        return PgResult();
    }
    timedOut_ = false;
    const std::vector<const char*> values = ParamValues(params);
    const Clock::time_point since = Clock::now();
    if (PQsendQueryParams(conn_, sql, static_cast<int>(values.size()), nullptr, values.data(),
                          nullptr, nullptr, 0) != 1) {
        Lost(OneLine(PQerrorMessage(conn_)), false);
        return PgResult();
    }
    return Collect(since);
}

std::string LineConnection::Prepare(const char* name, const char* sql, int params) {
    if (conn_ == nullptr) {
        return "not connected";
    }
    timedOut_ = false;
    const Clock::time_point since = Clock::now();
    if (PQsendPrepare(conn_, name, sql, params, nullptr) != 1) {
        Lost(OneLine(PQerrorMessage(conn_)), false);
        return lostWhy_;
    }
    PgResult r = Collect(since);
    return r.Ok() ? std::string() : ErrorOf(r);
}

PgResult LineConnection::ExecPrepared(const char* name, const std::vector<PgParam>& params) {
    if (conn_ == nullptr) {
        return PgResult();
    }
    timedOut_ = false;
    const std::vector<const char*> values = ParamValues(params);
    const Clock::time_point since = Clock::now();
    if (PQsendQueryPrepared(conn_, name, static_cast<int>(values.size()), values.data(), nullptr,
                            nullptr, 0) != 1) {
        Lost(OneLine(PQerrorMessage(conn_)), false);
        return PgResult();
    }
    return Collect(since);
}

std::vector<PgResult> LineConnection::ExecPipeline(const std::vector<PgStatement>& statements) {
    std::vector<PgResult> results;
    if (conn_ == nullptr) {
        return results;
    }
    timedOut_ = false;
    const auto lost = [&] {
        if (conn_ != nullptr) {
            Lost(OneLine(PQerrorMessage(conn_)), false);
        }
        return std::vector<PgResult>();
    };
    if (PQenterPipelineMode(conn_) != 1) {
        return lost();
    }
    for (const PgStatement& st : statements) {
        const std::vector<const char*> values = ParamValues(st.params);
        const int n = static_cast<int>(values.size());
        const int sent =
            st.prepared != nullptr
                ? PQsendQueryPrepared(conn_, st.prepared, n, values.data(), nullptr, nullptr, 0)
                : PQsendQueryParams(conn_, st.sql, n, nullptr, values.data(), nullptr, nullptr, 0);
        if (sent != 1) {
            return lost();
        }
    }
    if (PQpipelineSync(conn_) != 1) {
        return lost();
    }
    const Clock::time_point since = Clock::now();
    results.reserve(statements.size());
    for (size_t i = 0; i < statements.size(); ++i) {
        if (!AwaitResult(since)) {
            return {};
        }
        results.emplace_back(PQgetResult(conn_));
        if (results.back().Get() == nullptr) {
            return lost();
        }
        // Each statement's results end with an empty one.
        if (!AwaitResult(since)) {
            return {};
        }
        PgResult end(PQgetResult(conn_));
    }
    if (!AwaitResult(since)) {
        return {};
    }
    PgResult sync(PQgetResult(conn_));
    if (PQresultStatus(sync.Get()) != PGRES_PIPELINE_SYNC || PQexitPipelineMode(conn_) != 1) {
        return lost();
    }
    return results;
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
    if (text.empty() && result.Get() == nullptr && !lostWhy_.empty()) {
        text = lostWhy_;
    }
    if (text.empty()) {
        text = conn_ != nullptr ? OneLine(PQerrorMessage(conn_)) : "the connection is closed";
    }
    if (text.empty()) {
        text = "the server gave no answer";
    }
    return Scrub(std::move(text));
}

}  // namespace qmv::linedb
