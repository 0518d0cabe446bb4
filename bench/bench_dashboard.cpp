// The line's dashboard on a line database of a million tests: ten stations
// over 30 days up to now (and one that has been quiet since) (about 33,000 tests a day), each test
// with two serial numbers, four steps and three cards, made by the database itself.
//
//   Summary24h     the figures of the last 24 hours from the dashboard's copy
//                  (what /api/summary gives for a period since the window's start)
//   SummaryToday   the same for today
//   Refresh        one look at the line database for what arrived (each few seconds)
//   SerialLookup   every record of a serial number, with its leases (/api/serial/SN)
//   ReportHour     one hour's figures read from the line database (a period
//                  before the copy's window)
//   Metrics        the all-time counts of /metrics
//   FirstLoad      the copy of the last 24 hours read whole (at start, then every
//                  10 minutes)
//
// The server is a private one started here, or the database QMV_BENCH_PG names
// (its tables are emptied and filled).

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../tests/tools/PgServer.h"
#include "BenchFigures.h"
#include "linedb/LineSchema.h"
#include "lineserve/LineLookup.h"
#include "lineserve/LineSnapshot.h"
#include "reports/Report.h"

namespace qmv {
namespace {

constexpr int64_t kTests = 1'000'000;
constexpr int kStations = 10;
constexpr int64_t kSpanMs = 30LL * 86'400'000;

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The tests, test n ending (kTests - n) * (kSpanMs / kTests) before now; one
// in 17 fails at its SD card, one in 23 times out, one in 41 at a copy, one
// in 97 has no serial number, one in 211 is cancelled.
std::string FillSql(int64_t now) {
    const std::string n = std::to_string(kTests), step = std::to_string(kSpanMs / kTests);
    const std::string ids = "FROM generate_series(1, " + n + ") g";
    return "INSERT INTO tests(record_id, station_id, operator_id, position, topology_key, mode,"
           " barcode, start_ms, end_ms, result_code, result_text, verdict, detail_log, received_at)"
           " SELECT md5(g::text), 'LINE1-ST' || lpad((g % " +
           std::to_string(kStations) +
           " + 1)::text, 2, '0'), 'op' || (g % 7), g % 8, 0, 1, 'BC' || g,"
           " e - 38000 - (g % 9) * 1000, e,"
           " CASE WHEN g % 17 = 0 THEN 41702 WHEN g % 23 = 0 THEN 43813 WHEN g % 41 = 0 THEN 42971"
           " WHEN g % 97 = 0 THEN 45025 ELSE 0 END,"
           " CASE WHEN g % 17 = 0 THEN 'Check SD Card' WHEN g % 23 = 0 THEN 'Time Out!'"
           " WHEN g % 41 = 0 THEN 'Read/Write Fail!' WHEN g % 97 = 0 THEN"
           " 'No Serial Number Available!' ELSE '' END,"
           " CASE WHEN g % 17 = 0 OR g % 23 = 0 OR g % 41 = 0 OR g % 97 = 0 THEN 'fail'"
           " WHEN g % 211 = 0 THEN 'cancel' ELSE 'pass' END,"
           " 'detail of test ' || g, to_timestamp(e / 1000.0)"
           " FROM (SELECT g, " +
           std::to_string(now) + "::bigint - (" + n + " - g) * " + step + "::bigint AS e " + ids +
           ") x;"
           "INSERT INTO serials SELECT md5(g::text), 1, 'flash', 'SN' || lpad(g::text, 8, '0') " +
           ids +
           ";"
           "INSERT INTO serials SELECT md5(g::text), 2, 'eeprom', 'EE' || lpad(g::text, 8, '0') " +
           ids +
           ";"
           "INSERT INTO steps SELECT md5(g::text), s, (ARRAY[41734, 41702, 41704, 41706])[s],"
           " CASE WHEN (g % 17 = 0 AND s = 2) OR (g % 23 = 0 AND s = 3) OR (g % 41 = 0 AND s = 4)"
           " THEN 0 ELSE 1 END, 500 + s * 2000 + g % 700 " +
           ids +
           ", generate_series(1, 4) s;"
           "INSERT INTO cards SELECT md5(g::text), c, (ARRAY[2, 4, 6])[c],"
           " 15000 + (g * 7 + c * 13) % 9000, 21000 + (g * 11 + c) % 7000 " +
           ids +
           ", generate_series(1, 3) c;"
           // A station quiet for a month: its last test is the line's first.
           "INSERT INTO tests(record_id, station_id, operator_id, position, topology_key, mode,"
           " barcode, start_ms, end_ms, result_code, result_text, verdict, detail_log)"
           " VALUES ('quiet', 'LINE0-QUIET', 'op', 0, 0, 1, '', " +
           std::to_string(now - kSpanMs - 60000) + ", " + std::to_string(now - kSpanMs - 20000) +
           ", 0, '', 'pass', '');"
           "INSERT INTO serial_streams(kind, prefix, digits, radix, next_value, updated_by) VALUES"
           " ('flash', 'SN', 8, 10, " +
           n + " + 100, 'bench'), ('eeprom', 'EE', 8, 10, " + n +
           " + 100, 'bench');"
           "INSERT INTO serial_leases(kind, prefix, digits, radix, first_value, end_value,"
           " station_id) SELECT 'flash', 'SN', 8, 10, b * 1000, b * 1000 + 1000,"
           " 'LINE1-ST' || lpad((b % 10 + 1)::text, 2, '0') FROM generate_series(0, " +
           std::to_string(kTests / 1000) + ") b;";
}

class BigLine {
public:
    static BigLine& Get() {
        static BigLine line;
        return line;
    }
    const std::string& Conninfo() const { return conninfo_; }
    const std::string& Error() const { return error_; }
    double FillSeconds() const { return fillSeconds_; }
    lineserve::LineWatch& Watch() { return *watch_; }

private:
    BigLine() {
        if (const char* given = std::getenv("QMV_BENCH_PG"); given != nullptr && *given) {
            conninfo_ = given;
        } else {
            error_ = server_.Start();
            conninfo_ = server_.Conninfo();
        }
        if (!error_.empty()) {
            return;
        }
        PGconn* c = PQconnectdb(conninfo_.c_str());
        if (PQstatus(c) != CONNECTION_OK) {
            error_ = PQerrorMessage(c);
            PQfinish(c);
            return;
        }
        PQclear(PQexec(c,
                       "DROP TABLE IF EXISTS line_schema, tests, serials, steps, cards,"
                       " serial_streams, serial_leases CASCADE"));
        PQclear(PQexec(c, linedb::kLineSchemaSql));
        std::fprintf(stderr, "making a line database of %lld tests...\n",
                     static_cast<long long>(kTests));
        const auto start = std::chrono::steady_clock::now();
        PGresult* r = PQexec(c, FillSql(NowMs()).c_str());
        if (PQresultStatus(r) != PGRES_COMMAND_OK) {
            error_ = PQresultErrorMessage(r);
        }
        PQclear(r);
        PQclear(PQexec(c, "ANALYZE"));
        fillSeconds_ =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        PQfinish(c);
        lineserve::LineWatch::Options o;
        o.conninfo = conninfo_;
        watch_ = std::make_unique<lineserve::LineWatch>(o);
        watch_->RefreshNow();
        if (!watch_->Current()->reachable) {
            error_ = watch_->Current()->error;
        }
    }
    test::PgServer server_;
    std::string conninfo_;
    std::string error_;
    double fillSeconds_ = 0;
    std::unique_ptr<lineserve::LineWatch> watch_;
};

bool Ready(benchmark::State& state) {
    if (!BigLine::Get().Error().empty()) {
        state.SkipWithError(BigLine::Get().Error().c_str());
        return false;
    }
    return true;
}

void Summary(benchmark::State& state, bool today) {
    if (!Ready(state)) {
        return;
    }
    const auto snapshot = BigLine::Get().Watch().Current();
    const int64_t since = today ? snapshot->todayMs : snapshot->windowStartMs;
    size_t tested = 0;
    for (auto _ : state) {
        const reports::ReportData d =
            lineserve::FiguresOf(snapshot->tests, since, reports::kNoUntil);
        std::string json = RenderReport(d, reports::ReportFormat::Json);
        benchmark::DoNotOptimize(json);
        tested = static_cast<size_t>(d.tested);
    }
    state.counters["tests"] = static_cast<double>(tested);
}

void BM_Summary24h(benchmark::State& state) {
    Summary(state, false);
}
BENCHMARK(BM_Summary24h)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_SummaryToday(benchmark::State& state) {
    Summary(state, true);
}
BENCHMARK(BM_SummaryToday)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_Refresh(benchmark::State& state) {
    if (!Ready(state)) {
        return;
    }
    for (auto _ : state) {
        BigLine::Get().Watch().RefreshNow();
    }
    if (!BigLine::Get().Watch().Current()->reachable) {
        state.SkipWithError(BigLine::Get().Watch().Current()->error.c_str());
    }
}
BENCHMARK(BM_Refresh)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_SerialLookup(benchmark::State& state) {
    if (!Ready(state)) {
        return;
    }
    lineserve::LineLookup lookup(BigLine::Get().Conninfo());
    int64_t n = 1;
    size_t found = 0;
    for (auto _ : state) {
        char serial[16];
        n = (n * 7919 + 104729) % kTests + 1;
        std::snprintf(serial, sizeof serial, "SN%08lld", static_cast<long long>(n));
        lineserve::SerialFound f;
        std::string error;
        if (!lookup.FindSerial(serial, f, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        found += f.records.size() == 1 && f.leases.size() == 1 ? 1 : 0;
    }
    if (static_cast<benchmark::IterationCount>(found) != state.iterations()) {
        state.SkipWithError("a serial number's record or lease was not found");
    }
}
BENCHMARK(BM_SerialLookup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

void BM_ReportHour(benchmark::State& state) {
    if (!Ready(state)) {
        return;
    }
    // An hour ten days ago, read from the line database as qmv --report --line reads it.
    const int64_t since = lineserve::LocalHourStart(NowMs() - 10LL * 86'400'000);
    for (auto _ : state) {
        std::string error;
        const auto d =
            reports::LoadLineReport(BigLine::Get().Conninfo(), since, since + 3'600'000, error);
        if (!d) {
            state.SkipWithError(error.c_str());
            return;
        }
        state.counters["tests"] = d->tested;
    }
}
BENCHMARK(BM_ReportHour)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Metrics(benchmark::State& state) {
    if (!Ready(state)) {
        return;
    }
    lineserve::LineLookup lookup(BigLine::Get().Conninfo());
    for (auto _ : state) {
        lineserve::LineCounts counts;
        std::string error;
        if (!lookup.ReadCounts(counts, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        benchmark::DoNotOptimize(counts);
    }
}
BENCHMARK(BM_Metrics)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_FirstLoad(benchmark::State& state) {
    if (!Ready(state)) {
        return;
    }
    for (auto _ : state) {
        lineserve::LineWatch::Options o;
        o.conninfo = BigLine::Get().Conninfo();
        lineserve::LineWatch watch(o);
        watch.RefreshNow();
        state.counters["tests"] = static_cast<double>(watch.Current()->tests.size());
    }
}
BENCHMARK(BM_FirstLoad)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace qmv

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    qmv::bench::FigureReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("\nline database of %lld tests made in %.0f s\n",
                static_cast<long long>(qmv::kTests), qmv::BigLine::Get().FillSeconds());
    const auto ms = [&](const char* name) { return reporter.Of(name).real; };
    qmv::bench::PrintFigure("summary_24h_ms", ms("BM_Summary24h"), "<=", 200);
    qmv::bench::PrintFigure("summary_today_ms", ms("BM_SummaryToday"), "<=", 200);
    qmv::bench::PrintFigure("refresh_ms", ms("BM_Refresh"), "<=", 200);
    qmv::bench::PrintFigure("serial_lookup_ms", ms("BM_SerialLookup"), "<=", 200);
    qmv::bench::PrintFigure("report_hour_ms", ms("BM_ReportHour"), "<=", 200);
    qmv::bench::PrintFigure("metrics_ms", ms("BM_Metrics"), "<=", 1000);
    qmv::bench::PrintFigure("first_load_ms", ms("BM_FirstLoad"), "<=", 5000);
    return 0;
}
