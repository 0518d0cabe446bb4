// Test records: how many records a second eight workers get into the records
// database through the record writer, against a floor of the same records
// inserted with the bare SQLite API in one transaction. The ratio of the two
// is printed at the end.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchRecords.h"
#include "records/RecordStore.h"
#include "records/RecordWriter.h"

namespace qmv {
namespace {

using bench::kRecords;
using bench::Records;
constexpr int kWorkers = bench::kWriters;

// Each iteration commits the whole record set into a fresh, empty database. Opening the store and
// destroying the writer fall in paused stretches; starting the threads, committing, joining and
// Stop are timed.
void BM_WriterEightWorkers(benchmark::State& state) {
    const auto& records = Records();
    for (auto _ : state) {
        state.PauseTiming();
        bench::TempDir db;
        auto store = std::make_unique<RecordStore>();
        if (const std::string error = store->Open(db.File("records.db")); !error.empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
        auto writer = std::make_unique<RecordWriter>(std::move(store));
        state.ResumeTiming();
        std::vector<std::thread> workers;
        for (int w = 0; w < kWorkers; ++w) {
            // `w` is captured by value because the loop goes on changing it while earlier threads
            // run; the rest is shared by reference and outlives the join below.
            workers.emplace_back([&, w] {
                // The stride shares out the records without a lock or an overlap: of eight
                // workers, number 3 takes records 3, 11, 19 and so on.
                for (int i = w; i < kRecords; i += kWorkers) {
                    const auto result =
                        writer->Commit(records[static_cast<size_t>(i)], std::chrono::minutes(10));
                    // A failure is printed and the run goes on. The item count below is fixed at
                    // kRecords an iteration, so a rate means something only when nothing was
                    // printed here.
                    if (result.outcome != RecordWriter::Outcome::Committed) {
                        std::fprintf(stderr, "record not committed: %s\n", result.error.c_str());
                    }
                }
            });
        }
        // The joins come before Stop so that no worker can still be inside Commit when the writer
        // ends.
        for (auto& t : workers) {
            t.join();
        }
        writer->Stop();
        state.PauseTiming();
        // The writer owns the store, so it has to go before `db`, the directory holding the
        // database file, leaves scope.
        writer.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}

// The floor: one connection, one transaction, the same rows.
void BM_RawOneTransaction(benchmark::State& state) {
    const auto& records = Records();
    for (auto _ : state) {
        state.PauseTiming();
        bench::TempDir db;
        {
            // Opened only so that the tables exist for the inserts below; the inner scope destroys
            // the store before the bare connection is opened.
            RecordStore schema;
            if (const std::string error = schema.Open(db.File("records.db")); !error.empty()) {
                state.SkipWithError(error.c_str());
                return;
            }
        }
        sqlite3* h = nullptr;
        sqlite3_open(db.File("records.db").c_str(), &h);
        // Both settings belong to a connection, so the store's own do not carry over. They must
        // come before BEGIN, since SQLite ignores a change of foreign_keys inside a transaction.
        sqlite3_exec(h, "PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON", nullptr, nullptr,
                     nullptr);
        sqlite3_stmt *test = nullptr, *serial = nullptr, *step = nullptr, *card = nullptr;
        sqlite3_prepare_v2(h,
                           "INSERT INTO tests(record_id, station_id, operator_id, position, "
                           "topology_key, vid, pid, firmware, mode, barcode, start_ms, end_ms, "
                           "result_code, result_text, verdict, detail_log) VALUES (?, ?, ?, ?, "
                           "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           -1, &test, nullptr);
        // These three inserts name no columns, so they depend on the number and order of columns
        // in the schema: three, five and five.
        sqlite3_prepare_v2(h, "INSERT INTO serials VALUES (?, ?, ?)", -1, &serial, nullptr);
        sqlite3_prepare_v2(h, "INSERT INTO steps VALUES (?, ?, ?, ?, ?)", -1, &step, nullptr);
        sqlite3_prepare_v2(h, "INSERT INTO cards VALUES (?, ?, ?, ?, ?)", -1, &card, nullptr);
        state.ResumeTiming();

        // SQLITE_STATIC makes SQLite keep the pointer instead of copying the text. That holds
        // because the strings belong to `records`, which outlives every step.
        const auto text = [](sqlite3_stmt* s, int i, const std::string& v) {
            sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
        };
        // Without an open transaction each insert would commit by itself and pay for its own sync
        // to disk.
        sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
        for (const auto& r : records) {
            text(test, 1, r.recordId);
            text(test, 2, r.stationId);
            text(test, 3, r.operatorId);
            sqlite3_bind_int64(test, 4, r.position);
            sqlite3_bind_int64(test, 5, r.topologyKey);
            // The vid, pid and firmware are dereferenced untested, so every benchmark record must
            // carry them; only the card speeds below may be missing.
            sqlite3_bind_int64(test, 6, *r.vid);
            sqlite3_bind_int64(test, 7, *r.pid);
            sqlite3_bind_int64(test, 8, *r.firmware);
            sqlite3_bind_int64(test, 9, r.mode);
            text(test, 10, r.barcode);
            sqlite3_bind_int64(test, 11, r.startMs);
            sqlite3_bind_int64(test, 12, r.endMs);
            sqlite3_bind_int64(test, 13, r.resultCode);
            text(test, 14, r.resultText);
            sqlite3_bind_text(test, 15, VerdictName(r.verdict), -1, SQLITE_STATIC);
            text(test, 16, r.detailLog);
            sqlite3_step(test);
            sqlite3_reset(test);
            // Read before the child rows go in, because an insert into another rowid table would
            // replace this value.
            const sqlite3_int64 id = sqlite3_last_insert_rowid(h);
            for (const auto& s : r.serials) {
                sqlite3_bind_int64(serial, 1, id);
                text(serial, 2, s.kind);
                text(serial, 3, s.value);
                sqlite3_step(serial);
                sqlite3_reset(serial);
            }
            // Numbering starts at 1 and restarts for each list: three steps and two cards get 1,
            // 2, 3 and then 1, 2.
            int seq = 0;
            for (const auto& s : r.steps) {
                sqlite3_bind_int64(step, 1, id);
                sqlite3_bind_int(step, 2, ++seq);
                sqlite3_bind_int64(step, 3, s.textId);
                sqlite3_bind_int(step, 4, s.passed ? 1 : 0);
                sqlite3_bind_int64(step, 5, s.durationMs);
                sqlite3_step(step);
                sqlite3_reset(step);
            }
            seq = 0;
            for (const auto& c : r.cards) {
                sqlite3_bind_int64(card, 1, id);
                sqlite3_bind_int(card, 2, ++seq);
                sqlite3_bind_int64(card, 3, c.kind);
                // The null has to be bound explicitly: sqlite3_reset keeps old bindings, so a card
                // without a speed would otherwise store the previous card's.
                c.writeKBs ? sqlite3_bind_int64(card, 4, *c.writeKBs) : sqlite3_bind_null(card, 4);
                c.readKBs ? sqlite3_bind_int64(card, 5, *c.readKBs) : sqlite3_bind_null(card, 5);
                sqlite3_step(card);
                sqlite3_reset(card);
            }
        }
        // Inside the timed part, since under synchronous = FULL this is where the wait for the
        // disk falls.
        sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);

        state.PauseTiming();
        // Statements are finalized first; sqlite3_close refuses with SQLITE_BUSY while any remain,
        // and the connection would stay open.
        for (sqlite3_stmt* s : {test, serial, step, card}) {
            sqlite3_finalize(s);
        }
        sqlite3_close(h);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}

// Real time is needed because the main thread mostly sleeps in join, so its own CPU time would
// leave out the workers.
BENCHMARK(BM_WriterEightWorkers)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawOneTransaction)->Unit(benchmark::kMillisecond)->UseRealTime();

// The console output, and the records a second of each benchmark kept aside.
class RateReporter : public benchmark::ConsoleReporter {
public:
    // Picks up the rate that SetItemsProcessed produces. Aggregates such as mean or stddev are
    // passed over, and with repetitions the last run wins. The key is the bare function name,
    // without suffixes such as "/real_time", so main can look it up directly.
    void ReportRuns(const std::vector<Run>& reports) override {
        for (const auto& run : reports) {
            const auto it = run.counters.find("items_per_second");
            if (it != run.counters.end() && run.run_type == Run::RT_Iteration) {
                rates[run.run_name.function_name] = it->second.value;
            }
        }
        ConsoleReporter::ReportRuns(reports);
    }
    std::map<std::string, double> rates;
};

}  // namespace
}  // namespace qmv

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    qmv::RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto writer = reporter.rates.find("BM_WriterEightWorkers");
    const auto raw = reporter.rates.find("BM_RawOneTransaction");
    // A benchmark left out by a filter has no entry, and then no ratio is printed. As an example,
    // 5000 records/s through the writer against 20000 raw gives 0.250.
    if (writer != reporter.rates.end() && raw != reporter.rates.end() && raw->second > 0) {
        std::printf(
            "\nwriter, eight workers: %.0f records/s; raw, one transaction: %.0f records/s; "
            "ratio %.3f\n",
            writer->second, raw->second, writer->second / raw->second);
    }
    return 0;
}
