#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "records/TestRecord.h"

namespace qmv::reports {

// Reports over the test records: records.db in the station directory, or the
// line database that every station of a line forwards its records to. Either
// is only read: a report never changes it and runs beside stations that are
// writing. The figures come from the same row type, TestRecord, whichever
// database the records came from.

// The schema version of records.db this code reads; a newer one is refused.
inline constexpr int kRecordSchemaVersion = 2;

// No bound: from the first record, or up to the last.
inline constexpr int64_t kNoSince = INT64_MIN;
inline constexpr int64_t kNoUntil = INT64_MAX;

struct HourRow {
    int64_t startMs = 0;  // start of the local hour
    std::string label;    // "YYYY-MM-DD hh:00", local time
    int tested = 0;
    int passed = 0;
    int failed = 0;
    int cancelled = 0;
    std::optional<double> yieldPercent;  // passed of passed + failed
};

struct ParetoRow {
    int64_t id = 0;    // result code, or the step's text id
    std::string text;  // its text
    int count = 0;
    double percent = 0;     // of all the rows' counts
    double cumulative = 0;  // running sum of `percent`, top row first
};

struct PositionRow {
    int position = 0;
    int tests = 0;
    double testsPerHour = 0;  // over the span of the report's tests
};

struct SpeedStats {
    int count = 0;  // measured values; the others are zero when it is 0
    int64_t min = 0;
    double median = 0;
    int64_t max = 0;
};

struct SpeedRow {
    int kind = 0;
    std::string name;  // CardTypeName(kind)
    SpeedStats write;
    SpeedStats read;
};

struct ReportData {
    int64_t sinceMs = kNoSince;  // tests whose end_ms is in [sinceMs, untilMs)
    int64_t untilMs = kNoUntil;
    int tested = 0;
    int passed = 0;
    int failed = 0;
    int cancelled = 0;
    std::optional<double> yieldPercent;  // passed of passed + failed
    int firstTests = 0;                  // readers: first tests that ended with a verdict
    int firstPassed = 0;
    std::optional<double> firstPassYieldPercent;
    double spanHours = 0;  // first start to last end of the tests, in hours
    std::vector<HourRow> hours;
    std::vector<ParetoRow> byResult;
    std::vector<ParetoRow> byStep;
    std::vector<PositionRow> positions;
    std::vector<SpeedRow> speeds;
};

// The figures of tests handed in order of start time (ties in the order the
// database took them).
class ReportBuilder {
public:
    ReportBuilder(int64_t sinceMs, int64_t untilMs);
    ~ReportBuilder();
    ReportBuilder(const ReportBuilder&) = delete;
    ReportBuilder& operator=(const ReportBuilder&) = delete;

    // One test that ended in [sinceMs, untilMs).
    void Add(const TestRecord& record);
    // The figures of every test added; the builder starts empty again.
    ReportData Finish();

private:
    struct Tally;
    ReportData data_;
    std::unique_ptr<Tally> tally_;
};

// Called for every test of a period, in order of start time.
using RecordVisitor = std::function<void(const TestRecord&)>;

// Hands every test of records.db at `dbPath` that ended in [sinceMs, untilMs)
// to `each`, with its serial numbers, steps and cards (detail logs are left
// out). A missing or damaged file, or a schema version this code does not
// know, returns false and says why in `error`.
bool ReadStationRecords(const std::string& dbPath, int64_t sinceMs, int64_t untilMs,
                        const RecordVisitor& each, std::string& error);

// Reads the figures of the tests that ended in [sinceMs, untilMs) from the
// database at `dbPath`. A missing or damaged file, or a schema version this
// code does not know, returns nothing and says why in `error`.
std::optional<ReportData> LoadReport(const std::string& dbPath, int64_t sinceMs, int64_t untilMs,
                                     std::string& error);

// The same from the line database named by the connection string `conninfo`
// (docs/line-database.md).
std::optional<ReportData> LoadLineReport(const std::string& conninfo, int64_t sinceMs,
                                         int64_t untilMs, std::string& error);

enum class ReportFormat { Text, Csv, Json, Html };

// "text", "csv", "json" or "html".
std::optional<ReportFormat> ParseReportFormat(const std::string& name);

std::string RenderReport(const ReportData& data, ReportFormat format);

// A local time "YYYY-MM-DD" (midnight) or "YYYY-MM-DDThh:mm" as Unix
// milliseconds; nothing for any other text or a time that does not exist.
std::optional<int64_t> ParseLocalTime(const std::string& text);

// "YYYY-MM-DD hh:mm" in local time.
std::string FormatLocalTime(int64_t ms);

// What `qmv --report` was asked for; empty texts are the defaults.
struct ReportRequest {
    std::string stationDir;  // holds records.db; ends with "/" or not
    std::string since;
    std::string until;
    std::string format;  // default text
    std::string out;     // empty: standard output
    // The line database instead of records.db: its connection string from
    // `lineDb`, else the environment's QMV_LINE_DB, else `Line Database` in
    // the station's config.ini.
    bool line = false;
    std::string lineDb;
};

// Runs a report: 0 when it was written, 1 when the database cannot be read or
// the file not written, 2 for bad arguments; messages go to `err`.
int RunReport(const ReportRequest& request, std::FILE* out, std::FILE* err);

}  // namespace qmv::reports
