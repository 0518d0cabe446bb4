#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace qmv::reports {

// Reports over the test records (records.db in the station directory). The
// database is opened read-only: a report never changes it and runs beside a
// station that is writing.

// The schema version this code reads; a newer database is refused.
inline constexpr int kRecordSchemaVersion = 1;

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

// Reads the figures of the tests that ended in [sinceMs, untilMs) from the
// database at `dbPath`. A missing or damaged file, or a schema version this
// code does not know, returns nothing and says why in `error`.
std::optional<ReportData> LoadReport(const std::string& dbPath, int64_t sinceMs, int64_t untilMs,
                                     std::string& error);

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
};

// Runs a report: 0 when it was written, 1 when the database cannot be read or
// the file not written, 2 for bad arguments; messages go to `err`.
int RunReport(const ReportRequest& request, std::FILE* out, std::FILE* err);

}  // namespace qmv::reports
