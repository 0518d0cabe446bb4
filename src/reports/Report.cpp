#include "reports/Report.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <tuple>

#include "config/CardTypes.h"
#include "log/StringTable.h"
#include "platform/FileHelpers.h"
#include "reports/ReportText.h"

namespace qmv::reports {

namespace {

constexpr double kMsPerHour = 3600.0 * 1000.0;

// One connection, closed on every path.
class Database {
public:
    Database() = default;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database() { sqlite3_close_v2(db_); }
    sqlite3** Out() { return &db_; }
    sqlite3* Get() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

// One prepared statement with its parameters bound by position.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) {
        rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { sqlite3_finalize(stmt_); }

    bool Ok() const { return rc_ == SQLITE_OK; }
    void Bind(int index, int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int Step() {
        rc_ = sqlite3_step(stmt_);
        return rc_;
    }
    int Code() const { return rc_; }
    int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }
    bool IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
    std::string Text(int col) const {
        const auto* p = sqlite3_column_text(stmt_, col);
        if (p == nullptr) {
            return {};
        }
        return SanitizeUtf8(
            std::string_view(reinterpret_cast<const char*>(p),
                             static_cast<size_t>(sqlite3_column_bytes(stmt_, col))));
    }

private:
    sqlite3_stmt* stmt_ = nullptr;
    int rc_ = SQLITE_OK;
};

std::string DbError(sqlite3* db, const std::string& path) {
    return path + " cannot be read: " + sqlite3_errmsg(db) +
           " (the file is damaged or not a records database)";
}

// Runs a statement over the range [since, until) (its parameters 1 and 2),
// calling `row` for every row; false on an error.
template <typename Row>
bool ForEachRow(sqlite3* db, const char* sql, int64_t since, int64_t until, Row row,
                const std::string& path, std::string& error) {
    Statement st(db, sql);
    if (!st.Ok()) {
        error = DbError(db, path);
        return false;
    }
    st.Bind(1, since);
    st.Bind(2, until);
    while (st.Step() == SQLITE_ROW) {
        row(st);
    }
    if (st.Code() != SQLITE_DONE) {
        error = DbError(db, path);
        return false;
    }
    return true;
}

std::optional<double> Percent(int part, int whole) {
    if (whole <= 0) {
        return std::nullopt;
    }
    return 100.0 * part / whole;
}

// Start of the local hour holding `ms`.
int64_t LocalHourStart(int64_t ms, std::string& label) {
    const time_t secs = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    struct tm tm {};
    localtime_r(&secs, &tm);
    const int64_t intoHour = static_cast<int64_t>(tm.tm_min) * 60 + tm.tm_sec;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:00", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour);
    label = buf;
    return (static_cast<int64_t>(secs) - intoHour) * 1000;
}

SpeedStats StatsOf(std::vector<int64_t> values) {
    SpeedStats s;
    if (values.empty()) {
        return s;
    }
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    s.count = static_cast<int>(n);
    s.min = values.front();
    s.max = values.back();
    s.median =
        n % 2 == 1
            ? static_cast<double>(values[n / 2])
            : (static_cast<double>(values[n / 2 - 1]) + static_cast<double>(values[n / 2])) / 2.0;
    return s;
}

void FillPercents(std::vector<ParetoRow>& rows) {
    int total = 0;
    for (const ParetoRow& r : rows) {
        total += r.count;
    }
    double running = 0;
    for (ParetoRow& r : rows) {
        r.percent = total > 0 ? 100.0 * r.count / total : 0.0;
        running += r.percent;
        r.cumulative = running;
    }
}

// Statements over the tests that ended in [?1, ?2).
constexpr const char* kTestsSql =
    "SELECT t.id, t.position, t.barcode, t.start_ms, t.end_ms, t.verdict,"
    " (SELECT MIN(value) FROM serials s WHERE s.test_id = t.id AND s.kind = 'flash'),"
    " (SELECT MIN(value) FROM serials s WHERE s.test_id = t.id AND s.kind = 'eeprom')"
    " FROM tests t WHERE t.end_ms >= ?1 AND t.end_ms < ?2 ORDER BY t.start_ms, t.id";

constexpr const char* kResultParetoSql =
    "SELECT result_code, MIN(result_text), COUNT(*) FROM tests"
    " WHERE verdict = 'fail' AND end_ms >= ?1 AND end_ms < ?2"
    " GROUP BY result_code ORDER BY COUNT(*) DESC, result_code";

constexpr const char* kStepParetoSql =
    "SELECT s.text_id, COUNT(*) FROM steps s JOIN tests t ON t.id = s.test_id"
    " WHERE s.result = 0 AND t.end_ms >= ?1 AND t.end_ms < ?2"
    " GROUP BY s.text_id ORDER BY COUNT(*) DESC, s.text_id";

constexpr const char* kCardsSql =
    "SELECT c.kind, c.write_kbs, c.read_kbs FROM cards c JOIN tests t ON t.id = c.test_id"
    " WHERE t.end_ms >= ?1 AND t.end_ms < ?2";

bool ReadTests(sqlite3* db, ReportData& data, const std::string& path, std::string& error) {
    std::set<std::string> seenReaders;
    std::map<int64_t, HourRow> hours;
    std::map<int, int> perPosition;
    int64_t firstStart = INT64_MAX;
    int64_t lastEnd = INT64_MIN;
    const bool ok = ForEachRow(
        db, kTestsSql, data.sinceMs, data.untilMs,
        [&](const Statement& st) {
            const int position = static_cast<int>(st.Int(1));
            const std::string barcode = st.Text(2);
            const int64_t startMs = st.Int(3);
            const int64_t endMs = st.Int(4);
            const std::string verdict = st.Text(5);
            ++data.tested;
            std::string label;
            const int64_t hourStart = LocalHourStart(endMs, label);
            HourRow& hour = hours[hourStart];
            hour.startMs = hourStart;
            hour.label = label;
            ++hour.tested;
            const bool pass = verdict == "pass";
            const bool fail = verdict == "fail";
            if (pass) {
                ++data.passed;
                ++hour.passed;
            } else if (fail) {
                ++data.failed;
                ++hour.failed;
            } else {
                ++data.cancelled;
                ++hour.cancelled;
            }
            ++perPosition[position];
            firstStart = std::min(firstStart, startMs);
            lastEnd = std::max(lastEnd, endMs);
            // A cancelled test tested nothing: it is no reader's first test.
            if (!pass && !fail) {
                return;
            }
            std::string reader;
            if (!st.IsNull(6)) {
                reader = "flash\n" + st.Text(6);
            } else if (!st.IsNull(7)) {
                reader = "eeprom\n" + st.Text(7);
            } else if (!barcode.empty()) {
                reader = "barcode\n" + barcode;
            }
            if (!reader.empty() && !seenReaders.insert(reader).second) {
                return;
            }
            ++data.firstTests;
            if (pass) {
                ++data.firstPassed;
            }
        },
        path, error);
    if (!ok) {
        return false;
    }
    data.yieldPercent = Percent(data.passed, data.passed + data.failed);
    data.firstPassYieldPercent = Percent(data.firstPassed, data.firstTests);
    for (auto& [start, row] : hours) {
        row.yieldPercent = Percent(row.passed, row.passed + row.failed);
        data.hours.push_back(row);
    }
    if (data.tested > 0) {
        data.spanHours =
            static_cast<double>(std::max<int64_t>(lastEnd - firstStart, 0)) / kMsPerHour;
    }
    for (const auto& [position, count] : perPosition) {
        PositionRow row;
        row.position = position;
        row.tests = count;
        row.testsPerHour = data.spanHours > 0 ? count / data.spanHours : 0.0;
        data.positions.push_back(row);
    }
    return true;
}

bool ReadParetos(sqlite3* db, ReportData& data, const std::string& path, std::string& error) {
    if (!ForEachRow(
            db, kResultParetoSql, data.sinceMs, data.untilMs,
            [&](const Statement& st) {
                ParetoRow row;
                row.id = st.Int(0);
                row.text = st.Text(1);
                row.count = static_cast<int>(st.Int(2));
                data.byResult.push_back(row);
            },
            path, error)) {
        return false;
    }
    if (!ForEachRow(
            db, kStepParetoSql, data.sinceMs, data.untilMs,
            [&](const Statement& st) {
                ParetoRow row;
                row.id = st.Int(0);
                const int64_t id = row.id;
                if (id >= 0 && id <= UINT32_MAX) {
                    row.text = std::string(LoadText(static_cast<uint32_t>(id)));
                }
                if (row.text.empty()) {
                    row.text = "text " + std::to_string(id);
                }
                row.count = static_cast<int>(st.Int(1));
                data.byStep.push_back(row);
            },
            path, error)) {
        return false;
    }
    FillPercents(data.byResult);
    FillPercents(data.byStep);
    return true;
}

bool ReadSpeeds(sqlite3* db, ReportData& data, const std::string& path, std::string& error) {
    std::map<int, std::pair<std::vector<int64_t>, std::vector<int64_t>>> perKind;
    if (!ForEachRow(
            db, kCardsSql, data.sinceMs, data.untilMs,
            [&](const Statement& st) {
                auto& [writes, reads] = perKind[static_cast<int>(st.Int(0))];
                if (!st.IsNull(1)) {
                    writes.push_back(st.Int(1));
                }
                if (!st.IsNull(2)) {
                    reads.push_back(st.Int(2));
                }
            },
            path, error)) {
        return false;
    }
    for (auto& [kind, values] : perKind) {
        SpeedRow row;
        row.kind = kind;
        row.name = std::string(CardTypeName(kind));
        row.write = StatsOf(std::move(values.first));
        row.read = StatsOf(std::move(values.second));
        data.speeds.push_back(row);
    }
    return true;
}

bool CheckSchemaVersion(sqlite3* db, const std::string& path, std::string& error) {
    Statement st(db, "SELECT version FROM schema_version");
    if (!st.Ok()) {
        error = DbError(db, path);
        return false;
    }
    if (st.Step() != SQLITE_ROW) {
        error = st.Code() == SQLITE_DONE ? path + " has no schema version; it is damaged"
                                         : DbError(db, path);
        return false;
    }
    const int64_t version = st.Int(0);
    if (version > kRecordSchemaVersion) {
        error = path + " has schema version " + std::to_string(version) +
                "; this qmv reads version " + std::to_string(kRecordSchemaVersion) +
                " and needs an update to report on it";
        return false;
    }
    if (version < 1) {
        error = path + " has schema version " + std::to_string(version) + "; it is damaged";
        return false;
    }
    return true;
}

}  // namespace

std::optional<ReportData> LoadReport(const std::string& dbPath, int64_t sinceMs, int64_t untilMs,
                                     std::string& error) {
    struct stat sb {};
    if (::stat(dbPath.c_str(), &sb) != 0) {
        error = "no records database at " + dbPath + " (" + std::strerror(errno) + ")";
        return std::nullopt;
    }
    if (!S_ISREG(sb.st_mode)) {
        error = dbPath + " is not a records database (not a regular file)";
        return std::nullopt;
    }
    Database db;
    if (sqlite3_open_v2(dbPath.c_str(), db.Out(), SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        error = dbPath + " cannot be opened: " +
                (db.Get() != nullptr ? sqlite3_errmsg(db.Get()) : "out of memory");
        return std::nullopt;
    }
    // A station writing at the same moment holds its lock only briefly.
    sqlite3_busy_timeout(db.Get(), 5000);
    if (!CheckSchemaVersion(db.Get(), dbPath, error)) {
        return std::nullopt;
    }
    // One read transaction: every figure comes from the same moment.
    if (sqlite3_exec(db.Get(), "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
        error = DbError(db.Get(), dbPath);
        return std::nullopt;
    }
    ReportData data;
    data.sinceMs = sinceMs;
    data.untilMs = untilMs;
    const bool ok = ReadTests(db.Get(), data, dbPath, error) &&
                    ReadParetos(db.Get(), data, dbPath, error) &&
                    ReadSpeeds(db.Get(), data, dbPath, error);
    sqlite3_exec(db.Get(), "COMMIT", nullptr, nullptr, nullptr);
    if (!ok) {
        return std::nullopt;
    }
    return data;
}

std::optional<ReportFormat> ParseReportFormat(const std::string& name) {
    if (name == "text") {
        return ReportFormat::Text;
    }
    if (name == "csv") {
        return ReportFormat::Csv;
    }
    if (name == "json") {
        return ReportFormat::Json;
    }
    if (name == "html") {
        return ReportFormat::Html;
    }
    return std::nullopt;
}

std::optional<int64_t> ParseLocalTime(const std::string& text) {
    // "YYYY-MM-DD" or "YYYY-MM-DDThh:mm", digits exactly where they belong.
    static constexpr char kPattern[] = "dddd-dd-ddTdd:dd";
    if (text.size() != 10 && text.size() != 16) {
        return std::nullopt;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        const char want = kPattern[i];
        const char c = text[i];
        if (want == 'd' ? (c < '0' || c > '9') : c != want) {
            return std::nullopt;
        }
    }
    auto num = [&](size_t pos, size_t len) { return std::stoi(text.substr(pos, len)); };
    struct tm tm {};
    tm.tm_year = num(0, 4) - 1900;
    tm.tm_mon = num(5, 2) - 1;
    tm.tm_mday = num(8, 2);
    if (text.size() == 16) {
        tm.tm_hour = num(11, 2);
        tm.tm_min = num(14, 2);
    }
    tm.tm_isdst = -1;
    const struct tm asked = tm;
    const time_t secs = std::mktime(&tm);
    // mktime normalises 2024-02-30 or 25:00; such a time is refused. An hour
    // skipped at a daylight-saving change moves and is refused as well.
    if (secs == static_cast<time_t>(-1) || tm.tm_year != asked.tm_year ||
        tm.tm_mon != asked.tm_mon || tm.tm_mday != asked.tm_mday || tm.tm_hour != asked.tm_hour ||
        tm.tm_min != asked.tm_min) {
        return std::nullopt;
    }
    return static_cast<int64_t>(secs) * 1000;
}

std::string FormatLocalTime(int64_t ms) {
    const time_t secs = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    struct tm tm {};
    localtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min);
    return buf;
}

int RunReport(const ReportRequest& request, std::FILE* out, std::FILE* err) {
    const std::string formatName = request.format.empty() ? "text" : request.format;
    const auto format = ParseReportFormat(formatName);
    if (!format) {
        std::fprintf(err, "qmv: --format needs text, csv, json or html, not '%s'\n",
                     formatName.c_str());
        return 2;
    }
    int64_t since = kNoSince;
    int64_t until = kNoUntil;
    for (const auto& [option, text, value] : {std::tuple{"--since", &request.since, &since},
                                              std::tuple{"--until", &request.until, &until}}) {
        if (text->empty()) {
            continue;
        }
        const auto ms = ParseLocalTime(*text);
        if (!ms) {
            std::fprintf(err,
                         "qmv: %s needs a local time YYYY-MM-DD or YYYY-MM-DDThh:mm, not '%s'\n",
                         option, text->c_str());
            return 2;
        }
        *value = *ms;
    }
    if (since >= until) {
        std::fprintf(err, "qmv: --since %s is not before --until %s\n", request.since.c_str(),
                     request.until.c_str());
        return 2;
    }
    std::string dir = request.stationDir;
    if (!dir.empty() && dir.back() != '/') {
        dir += '/';
    }
    std::string error;
    const auto data = LoadReport(dir + "records.db", since, until, error);
    if (!data) {
        std::fprintf(err, "qmv: %s\n", error.c_str());
        return 1;
    }
    const std::string body = RenderReport(*data, *format);
    if (request.out.empty()) {
        if (std::fwrite(body.data(), 1, body.size(), out) != body.size() || std::fflush(out) != 0) {
            std::fprintf(err, "qmv: cannot write the report: %s\n", std::strerror(errno));
            return 1;
        }
        return 0;
    }
    if (!ReplaceFileAtomically(request.out, body)) {
        std::fprintf(err, "qmv: cannot write %s: %s\n", request.out.c_str(), std::strerror(errno));
        return 1;
    }
    return 0;
}

}  // namespace qmv::reports
