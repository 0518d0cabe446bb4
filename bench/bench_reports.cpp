// `qmv --report` over a records.db of 100,000 tests: every test read and
// counted (LoadReport), and one hour of them (the figures are tests a second).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "BenchRecords.h"
#include "records/RecordStore.h"
#include "reports/Report.h"

namespace qmv {
namespace {

constexpr int kTests = 100'000;
constexpr int kPositions = bench::kWriters;
constexpr int kBatch = 1000;

// Seventeen hours of a busy eight-position station: the records of the
// record benchmarks, but one in ten fails at its last step, and the positions
// overlap, so the order of start times is not the order the station wrote the
// tests in (that of their ends).
int64_t RoundMs(int n) {
    return 1'780'000'000'000 + static_cast<int64_t>(n / kPositions) * 5000;
}

int64_t EndMs(int n) {
    return RoundMs(n) + 4200 + (n % kPositions) * 10;
}

TestRecord MakeTest(int n) {
    TestRecord r = bench::MakeRecord(n);
    r.startMs = RoundMs(n) + (kPositions - 1 - r.position) * 400;
    r.endMs = EndMs(n);
    if (n % 10 == 3) {
        r.resultCode = 42604;
        r.resultText = "Bad parameter";
        r.verdict = TestRecord::Verdict::Fail;
        r.steps.back().passed = false;
    }
    return r;
}

// The database, written once for the whole run.
const std::string& DbPath() {
    static bench::TempDir dir;
    static const std::string path = [] {
        const std::string p = dir.File("records.db");
        RecordStore store;
        if (const std::string error = store.Open(p); !error.empty()) {
            std::fprintf(stderr, "records.db: %s\n", error.c_str());
            return std::string();
        }
        std::vector<TestRecord> batch;
        std::vector<const TestRecord*> byEnd;
        for (int n = 0; n < kTests; n += kBatch) {
            batch.clear();
            byEnd.clear();
            for (int i = n; i < n + kBatch; ++i) {
                batch.push_back(MakeTest(i));
            }
            for (const TestRecord& r : batch) {
                byEnd.push_back(&r);
            }
            std::stable_sort(byEnd.begin(), byEnd.end(),
                             [](const auto* a, const auto* b) { return a->endMs < b->endMs; });
            for (const std::string& error : store.InsertBatch(byEnd)) {
                if (!error.empty()) {
                    std::fprintf(stderr, "records.db: %s\n", error.c_str());
                    return std::string();
                }
            }
        }
        return p;
    }();
    return path;
}

// The report of the tests that ended in [since, until).
void BM_Report(benchmark::State& state, int64_t since, int64_t until) {
    if (DbPath().empty()) {
        state.SkipWithError("records.db was not written");
        return;
    }
    int tested = 0;
    for (auto _ : state) {
        std::string error;
        const auto data = reports::LoadReport(DbPath(), since, until, error);
        if (!data || data->tested == 0) {
            state.SkipWithError(("no report: " + error).c_str());
            return;
        }
        tested = data->tested;
    }
    state.SetItemsProcessed(state.iterations() * tested);
}

BENCHMARK_CAPTURE(BM_Report, every_test, reports::kNoSince, reports::kNoUntil)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Report, one_hour, EndMs(kTests / 2), EndMs(kTests / 2) + 3600 * 1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace qmv

BENCHMARK_MAIN();
