#include "reports/Report.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config/CardTypes.h"
#include "config/IniFile.h"
#include "config/SettingsStore.h"
#include "linedb/LineRecordReader.h"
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

std::optional<double> Percent(int part, int whole) {
    if (whole <= 0) {
        return std::nullopt;
    }
    return 100.0 * part / whole;
}

// Start of the local hour holding `ms`, and that hour's local time.
int64_t LocalHourStart(int64_t ms, struct tm& tm) {
    const time_t secs = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    localtime_r(&secs, &tm);
    const int64_t intoHour = static_cast<int64_t>(tm.tm_min) * 60 + tm.tm_sec;
    return (static_cast<int64_t>(secs) - intoHour) * 1000;
}

// "YYYY-MM-DD hh:00" of a local time.
std::string HourLabel(const struct tm& tm) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:00", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour);
    return buf;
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

// The tests that ended in [?1, ?2), in order of start and arrival.
constexpr const char* kTestsSql =
    "SELECT id, record_id, station_id, operator_id, position, barcode, start_ms, end_ms,"
    " result_code, result_text, verdict, mode"
    " FROM tests WHERE end_ms >= ?1 AND end_ms < ?2 ORDER BY start_ms, id";
// Their ids, in order.
constexpr const char* kTestIdsSql =
    "SELECT id FROM tests WHERE end_ms >= ?1 AND end_ms < ?2 ORDER BY id";
// The rows of the tests with ids in [?1, ?2], each table in one pass in order
// of test id (column 0), the rows of a test in their own order.
constexpr const char* kSerialsSql =
    "SELECT test_id, kind, value FROM serials WHERE test_id BETWEEN ?1 AND ?2"
    " ORDER BY test_id, rowid";
constexpr const char* kStepsSql =
    "SELECT test_id, text_id, result, duration_ms FROM steps WHERE test_id BETWEEN ?1 AND ?2"
    " ORDER BY test_id, seq";
constexpr const char* kCardsSql =
    "SELECT test_id, kind, write_kbs, read_kbs FROM cards WHERE test_id BETWEEN ?1 AND ?2"
    " ORDER BY test_id, seq";

TestRecord::Verdict VerdictOf(const std::string& name) {
    if (name == "pass") {
        return TestRecord::Verdict::Pass;
    }
    if (name == "cancel") {
        return TestRecord::Verdict::Cancel;
    }
    return TestRecord::Verdict::Fail;
}

// One child table of the period's tests, read in a single pass in order of
// test id while the tests themselves come in order of start time. Ids and
// start times mostly run together (a test gets its id when it ends), so the
// rows of a test met before its turn are few; they wait in `early_`.
template <typename Row>
class ChildRows {
public:
    using Reader = Row (*)(const Statement&);

    // `ids`: the period's test ids in order; they outlive this object.
    ChildRows(sqlite3* db, const char* sql, const std::vector<int64_t>& ids, Reader read)
        : st_(db, sql), ids_(ids), read_(read), done_(ids.empty()) {
        if (!ids.empty()) {
            st_.Bind(1, ids.front());
            st_.Bind(2, ids.back());
        }
    }
    bool Ok() const { return st_.Ok(); }

    // The rows of test `id` into `out`; false on a database error.
    bool Take(int64_t id, std::vector<Row>& out) {
        out.clear();
        if (const auto it = early_.find(id); it != early_.end()) {
            out = std::move(it->second);
            early_.erase(it);
            return true;
        }
        while (!done_) {
            if (!pending_) {
                const int rc = st_.Step();
                if (rc == SQLITE_DONE) {
                    done_ = true;
                    break;
                }
                if (rc != SQLITE_ROW) {
                    return false;
                }
                pending_ = true;
                rowTest_ = st_.Int(0);
            }
            if (rowTest_ > id) {
                break;  // a later test's: it stays for its turn
            }
            if (rowTest_ == id) {
                out.push_back(read_(st_));
            } else if (InPeriod(rowTest_)) {
                early_[rowTest_].push_back(read_(st_));
            }
            pending_ = false;
        }
        return true;
    }

private:
    // Whether a test of the id range ended in the period; asked with rising ids.
    bool InPeriod(int64_t id) {
        while (next_ < ids_.size() && ids_[next_] < id) {
            ++next_;
        }
        return next_ < ids_.size() && ids_[next_] == id;
    }

    Statement st_;
    const std::vector<int64_t>& ids_;
    size_t next_ = 0;
    Reader read_;
    bool pending_ = false;  // the statement's current row is not taken yet
    int64_t rowTest_ = 0;   // and the test it belongs to
    bool done_;
    std::unordered_map<int64_t, std::vector<Row>> early_;
};

TestRecord::Serial SerialRow(const Statement& st) {
    return {st.Text(1), st.Text(2)};
}

TestRecord::Step StepRow(const Statement& st) {
    return {static_cast<uint32_t>(st.Int(1)), st.Int(2) != 0, st.Int(3)};
}

TestRecord::Card CardRow(const Statement& st) {
    TestRecord::Card card;
    card.kind = static_cast<int>(st.Int(1));
    if (!st.IsNull(2)) {
        card.writeKBs = static_cast<int32_t>(st.Int(2));
    }
    if (!st.IsNull(3)) {
        card.readKBs = static_cast<int32_t>(st.Int(3));
    }
    return card;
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

// ---- the figures ----

struct ReportBuilder::Tally {
    std::unordered_set<std::string> seenReaders;
    std::map<int64_t, HourRow> hours;
    std::map<int, int> perPosition;
    int64_t firstStart = INT64_MAX;
    int64_t lastEnd = INT64_MIN;
    // Failed tests per result code: count and the least text (as MIN() in SQL).
    std::map<int64_t, std::pair<int, std::string>> results;
    std::map<int64_t, int> failedSteps;
    std::map<int, std::pair<std::vector<int64_t>, std::vector<int64_t>>> speeds;
};

ReportBuilder::ReportBuilder(int64_t sinceMs, int64_t untilMs) : tally_(std::make_unique<Tally>()) {
    data_.sinceMs = sinceMs;
    data_.untilMs = untilMs;
}

ReportBuilder::~ReportBuilder() = default;

void ReportBuilder::Add(const TestRecord& r) {
    Tally& t = *tally_;
    ++data_.tested;
    struct tm local {};
    const int64_t hourStart = LocalHourStart(r.endMs, local);
    auto [at, newHour] = t.hours.try_emplace(hourStart);
    HourRow& hour = at->second;
    if (newHour) {
        hour.startMs = hourStart;
        hour.label = HourLabel(local);
    }
    ++hour.tested;
    const bool pass = r.verdict == TestRecord::Verdict::Pass;
    const bool fail = r.verdict == TestRecord::Verdict::Fail;
    if (pass) {
        ++data_.passed;
        ++hour.passed;
    } else if (fail) {
        ++data_.failed;
        ++hour.failed;
        auto [it, added] = t.results.try_emplace(r.resultCode, 0, r.resultText);
        ++it->second.first;
        if (!added && r.resultText < it->second.second) {
            it->second.second = r.resultText;
        }
    } else {
        ++data_.cancelled;
        ++hour.cancelled;
    }
    ++t.perPosition[r.position];
    t.firstStart = std::min(t.firstStart, r.startMs);
    t.lastEnd = std::max(t.lastEnd, r.endMs);
    for (const auto& step : r.steps) {
        if (!step.passed) {
            ++t.failedSteps[step.textId];
        }
    }
    for (const auto& card : r.cards) {
        auto& [writes, reads] = t.speeds[card.kind];
        if (card.writeKBs) {
            writes.push_back(*card.writeKBs);
        }
        if (card.readKBs) {
            reads.push_back(*card.readKBs);
        }
    }
    // A cancelled test tested nothing: it is no reader's first test.
    if (!pass && !fail) {
        return;
    }
    // The reader: its least FLASH serial number, else its least EEPROM one,
    // else its barcode.
    std::optional<std::string> flash, eeprom;
    for (const auto& serial : r.serials) {
        std::optional<std::string>* least = serial.kind == "flash"    ? &flash
                                            : serial.kind == "eeprom" ? &eeprom
                                                                      : nullptr;
        if (least != nullptr && (!*least || serial.value < **least)) {
            *least = serial.value;
        }
    }
    std::string reader;
    if (flash) {
        reader = "flash\n" + *flash;
    } else if (eeprom) {
        reader = "eeprom\n" + *eeprom;
    } else if (!r.barcode.empty()) {
        reader = "barcode\n" + r.barcode;
    }
    if (!reader.empty() && !t.seenReaders.insert(reader).second) {
        return;
    }
    ++data_.firstTests;
    if (pass) {
        ++data_.firstPassed;
    }
}

ReportData ReportBuilder::Finish() {
    Tally& t = *tally_;
    ReportData data = std::move(data_);
    data.yieldPercent = Percent(data.passed, data.passed + data.failed);
    data.firstPassYieldPercent = Percent(data.firstPassed, data.firstTests);
    for (auto& [start, row] : t.hours) {
        row.yieldPercent = Percent(row.passed, row.passed + row.failed);
        data.hours.push_back(row);
    }
    if (data.tested > 0) {
        data.spanHours =
            static_cast<double>(std::max<int64_t>(t.lastEnd - t.firstStart, 0)) / kMsPerHour;
    }
    for (const auto& [position, count] : t.perPosition) {
        PositionRow row;
        row.position = position;
        row.tests = count;
        row.testsPerHour = data.spanHours > 0 ? count / data.spanHours : 0.0;
        data.positions.push_back(row);
    }
    // Most frequent first; ties by code or text id.
    const auto byCount = [](const ParetoRow& a, const ParetoRow& b) {
        return a.count != b.count ? a.count > b.count : a.id < b.id;
    };
    for (const auto& [code, counted] : t.results) {
        ParetoRow row;
        row.id = code;
        row.count = counted.first;
        row.text = SanitizeUtf8(counted.second);
        data.byResult.push_back(row);
    }
    std::stable_sort(data.byResult.begin(), data.byResult.end(), byCount);
    for (const auto& [id, count] : t.failedSteps) {
        ParetoRow row;
        row.id = id;
        if (id >= 0 && id <= UINT32_MAX) {
            row.text = std::string(LoadText(static_cast<uint32_t>(id)));
        }
        if (row.text.empty()) {
            row.text = "text " + std::to_string(id);
        }
        row.count = count;
        data.byStep.push_back(row);
    }
    std::stable_sort(data.byStep.begin(), data.byStep.end(), byCount);
    FillPercents(data.byResult);
    FillPercents(data.byStep);
    for (auto& [kind, values] : t.speeds) {
        SpeedRow row;
        row.kind = kind;
        row.name = std::string(CardTypeName(kind));
        row.write = StatsOf(std::move(values.first));
        row.read = StatsOf(std::move(values.second));
        data.speeds.push_back(row);
    }
    *tally_ = Tally{};
    data_ = ReportData{};
    return data;
}

// ---- the station's records database ----

bool ReadStationRecords(const std::string& dbPath, int64_t sinceMs, int64_t untilMs,
                        const RecordVisitor& each, std::string& error) {
    struct stat sb {};
    if (::stat(dbPath.c_str(), &sb) != 0) {
        error = "no records database at " + dbPath + " (" + std::strerror(errno) + ")";
        return false;
    }
    if (!S_ISREG(sb.st_mode)) {
        error = dbPath + " is not a records database (not a regular file)";
        return false;
    }
    Database db;
    // One thread uses the connection: no locking inside SQLite.
    if (sqlite3_open_v2(dbPath.c_str(), db.Out(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        error = dbPath + " cannot be opened: " +
                (db.Get() != nullptr ? sqlite3_errmsg(db.Get()) : "out of memory");
        return false;
    }
    // A station writing at the same moment holds its lock only briefly.
    sqlite3_busy_timeout(db.Get(), 5000);
    if (!CheckSchemaVersion(db.Get(), dbPath, error)) {
        return false;
    }
    // One read transaction: every figure comes from the same moment.
    if (sqlite3_exec(db.Get(), "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
        error = DbError(db.Get(), dbPath);
        return false;
    }
    std::vector<int64_t> ids;
    Statement idScan(db.Get(), kTestIdsSql);
    bool ok = idScan.Ok();
    if (ok) {
        idScan.Bind(1, sinceMs);
        idScan.Bind(2, untilMs);
        while (idScan.Step() == SQLITE_ROW) {
            ids.push_back(idScan.Int(0));
        }
        ok = idScan.Code() == SQLITE_DONE;
    }
    Statement tests(db.Get(), kTestsSql);
    ChildRows<TestRecord::Serial> serials(db.Get(), kSerialsSql, ids, SerialRow);
    ChildRows<TestRecord::Step> steps(db.Get(), kStepsSql, ids, StepRow);
    ChildRows<TestRecord::Card> cards(db.Get(), kCardsSql, ids, CardRow);
    ok = ok && tests.Ok() && serials.Ok() && steps.Ok() && cards.Ok();
    if (ok) {
        tests.Bind(1, sinceMs);
        tests.Bind(2, untilMs);
    }
    TestRecord r;
    while (ok && tests.Step() == SQLITE_ROW) {
        const int64_t id = tests.Int(0);
        r.recordId = tests.Text(1);
        r.stationId = tests.Text(2);
        r.operatorId = tests.Text(3);
        r.position = static_cast<int>(tests.Int(4));
        r.barcode = tests.Text(5);
        r.startMs = tests.Int(6);
        r.endMs = tests.Int(7);
        r.resultCode = static_cast<int32_t>(tests.Int(8));
        r.resultText = tests.Text(9);
        r.verdict = VerdictOf(tests.Text(10));
        r.mode = static_cast<int>(tests.Int(11));
        ok = serials.Take(id, r.serials) && steps.Take(id, r.steps) && cards.Take(id, r.cards);
        if (ok) {
            each(r);
        }
    }
    ok = ok && tests.Code() == SQLITE_DONE;
    if (!ok) {
        error = DbError(db.Get(), dbPath);
    }
    sqlite3_exec(db.Get(), "COMMIT", nullptr, nullptr, nullptr);
    return ok;
}

std::optional<ReportData> LoadReport(const std::string& dbPath, int64_t sinceMs, int64_t untilMs,
                                     std::string& error) {
    ReportBuilder builder(sinceMs, untilMs);
    if (!ReadStationRecords(
            dbPath, sinceMs, untilMs, [&](const TestRecord& r) { builder.Add(r); }, error)) {
        return std::nullopt;
    }
    return builder.Finish();
}

std::optional<ReportData> LoadLineReport(const std::string& conninfo, int64_t sinceMs,
                                         int64_t untilMs, std::string& error) {
    ReportBuilder builder(sinceMs, untilMs);
    if (!linedb::ReadLineRecords(
            conninfo, sinceMs, untilMs, [&](const TestRecord& r) { builder.Add(r); }, error)) {
        return std::nullopt;
    }
    return builder.Finish();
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
    std::optional<ReportData> data;
    if (request.line) {
        // The line database: named on the command line, else in the
        // environment, else by the station's own setting.
        std::string conninfo = request.lineDb;
        if (conninfo.empty()) {
            const char* env = std::getenv("QMV_LINE_DB");
            conninfo = env != nullptr ? env : "";
        }
        if (conninfo.empty()) {
            CIniFile ini(dir + "config.ini");
            ini.Load();
            conninfo = ini.GetString(kSecConfig, "Line Database", "");
        }
        if (conninfo.empty()) {
            std::fprintf(err,
                         "qmv: --line needs the line database: --line-db URL, QMV_LINE_DB or "
                         "Line Database in %sconfig.ini\n",
                         dir.c_str());
            return 2;
        }
        data = LoadLineReport(conninfo, since, until, error);
    } else {
        data = LoadReport(dir + "records.db", since, until, error);
    }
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
