// The line database: records a second from eight writer threads into
// PostgreSQL, side by side with SQLite (records.db) on the same records.
//
//   SqliteWriter        eight workers through the record writer into records.db
//   LineWriter          eight workers through one record writer into the line
//                       database (batches in one transaction each, one round trip)
//   LineEightSenders    eight threads, each with its own connection, one
//                       transaction per record
//   LineForwarder       the station's sender: records.db to the line database
//
// The PostgreSQL server is a private one started here (every commit synced
// to disk, as SQLite's synchronous = FULL), or the one QMV_BENCH_PG names.
// The records a second of each are printed at the end.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/tools/PgServer.h"
#include "BenchRecords.h"
#include "linedb/LineForwarder.h"
#include "linedb/LineRecordSink.h"
#include "linedb/LineSchema.h"
#include "records/RecordStore.h"
#include "records/RecordWriter.h"

namespace qmv {
namespace {

using bench::kRecords;
using bench::kWriters;
using bench::Records;

// The line database of the run: a private server with the schema, or the
// database QMV_BENCH_PG names (its tables are emptied between runs).
class LineDb {
public:
    static LineDb& Get() {
        static LineDb db;
        return db;
    }
    const std::string& Conninfo() const { return conninfo_; }
    const std::string& Error() const { return error_; }
    void Empty() {
        PGconn* c = PQconnectdb(conninfo_.c_str());
        PQclear(PQexec(c, "TRUNCATE tests, serials, steps, cards"));
        PQfinish(c);
    }

private:
    LineDb() {
        if (const char* given = std::getenv("QMV_BENCH_PG"); given != nullptr && *given) {
            conninfo_ = given;
        } else {
            error_ = server_.Start(true);
            conninfo_ = server_.Conninfo();
        }
        if (!error_.empty()) {
            return;
        }
        PGconn* c = PQconnectdb(conninfo_.c_str());
        if (PQstatus(c) != CONNECTION_OK) {
            error_ = PQerrorMessage(c);
        } else {
            // A database made for the benchmark has no tables yet.
            PQclear(PQexec(c, linedb::kLineSchemaSql));
        }
        PQfinish(c);
    }
    test::PgServer server_;
    std::string conninfo_;
    std::string error_;
};

std::map<std::string, double>& Rates() {
    static std::map<std::string, double> rates;
    return rates;
}

void Note(benchmark::State& state, const char* name, std::chrono::steady_clock::duration spent) {
    const double seconds = std::chrono::duration<double>(spent).count();
    if (seconds > 0) {
        Rates()[name] = static_cast<double>(state.iterations()) * kRecords / seconds;
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}

// Eight workers committing through one record writer into `sink`.
void EightWorkers(RecordWriter& writer) {
    const auto& records = Records();
    std::vector<std::thread> workers;
    for (int w = 0; w < kWriters; ++w) {
        workers.emplace_back([&, w] {
            for (int i = w; i < kRecords; i += kWriters) {
                const auto result =
                    writer.Commit(records[static_cast<size_t>(i)], std::chrono::minutes(10));
                if (result.outcome != RecordWriter::Outcome::Committed) {
                    std::fprintf(stderr, "record not committed: %s\n", result.error.c_str());
                }
            }
        });
    }
    for (auto& t : workers) {
        t.join();
    }
    writer.Stop();
}

// Eight workers through one record writer into the sink `makeSink` gives
// (nothing, and the reason in `error`, when it cannot be had); the making and
// the writer's end are not timed.
template <typename MakeSink>
void TimeWriter(benchmark::State& state, const char* name, MakeSink makeSink) {
    std::chrono::steady_clock::duration spent{};
    for (auto _ : state) {
        state.PauseTiming();
        std::string error;
        std::unique_ptr<RecordSink> sink = makeSink(error);
        if (!sink) {
            state.SkipWithError(error.c_str());
            return;
        }
        auto writer = std::make_unique<RecordWriter>(std::move(sink));
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        EightWorkers(*writer);
        spent += std::chrono::steady_clock::now() - start;
        state.PauseTiming();
        writer.reset();
        state.ResumeTiming();
    }
    Note(state, name, spent);
}

void BM_SqliteWriter(benchmark::State& state) {
    std::unique_ptr<bench::TempDir> dir;
    TimeWriter(state, "SQLite, 8 workers through the writer",
               [&dir](std::string& error) -> std::unique_ptr<RecordSink> {
                   dir = std::make_unique<bench::TempDir>();
                   auto store = std::make_unique<RecordStore>();
                   error = store->Open(dir->File("records.db"));
                   return error.empty() ? std::move(store) : nullptr;
               });
}

void BM_LineWriter(benchmark::State& state) {
    LineDb& db = LineDb::Get();
    if (!db.Error().empty()) {
        state.SkipWithError(db.Error().c_str());
        return;
    }
    TimeWriter(state, "PostgreSQL, 8 workers through the writer",
               [&db](std::string& error) -> std::unique_ptr<RecordSink> {
                   db.Empty();
                   auto sink = std::make_unique<linedb::LineRecordSink>(db.Conninfo());
                   error = sink->Connect();
                   return error.empty() ? std::move(sink) : nullptr;
               });
}

void BM_LineEightSenders(benchmark::State& state) {
    LineDb& db = LineDb::Get();
    if (!db.Error().empty()) {
        state.SkipWithError(db.Error().c_str());
        return;
    }
    const auto& records = Records();
    std::chrono::steady_clock::duration spent{};
    for (auto _ : state) {
        state.PauseTiming();
        db.Empty();
        std::vector<std::unique_ptr<linedb::LineRecordSink>> sinks;
        for (int w = 0; w < kWriters; ++w) {
            sinks.push_back(std::make_unique<linedb::LineRecordSink>(db.Conninfo()));
            if (const std::string error = sinks.back()->Connect(); !error.empty()) {
                state.SkipWithError(error.c_str());
                return;
            }
        }
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> senders;
        for (int w = 0; w < kWriters; ++w) {
            senders.emplace_back([&, w] {
                for (int i = w; i < kRecords; i += kWriters) {
                    const TestRecord* one[] = {&records[static_cast<size_t>(i)]};
                    const auto result = sinks[static_cast<size_t>(w)]->Send(one);
                    if (!result.error.empty()) {
                        std::fprintf(stderr, "record not sent: %s\n", result.error.c_str());
                    }
                }
            });
        }
        for (auto& t : senders) {
            t.join();
        }
        spent += std::chrono::steady_clock::now() - start;
    }
    Note(state, "PostgreSQL, 8 connections, a transaction per record", spent);
}

void BM_LineForwarder(benchmark::State& state) {
    LineDb& db = LineDb::Get();
    if (!db.Error().empty()) {
        state.SkipWithError(db.Error().c_str());
        return;
    }
    const auto& records = Records();
    std::chrono::steady_clock::duration spent{};
    for (auto _ : state) {
        state.PauseTiming();
        db.Empty();
        bench::TempDir dir;
        {
            RecordStore store;
            if (const std::string error = store.Open(dir.File("records.db")); !error.empty()) {
                state.SkipWithError(error.c_str());
                return;
            }
            std::vector<const TestRecord*> all;
            for (const auto& r : records) {
                all.push_back(&r);
            }
            store.InsertBatch(all);
        }
        linedb::LineForwarder::Options o;
        o.conninfo = db.Conninfo();
        o.recordsPath = dir.File("records.db");
        o.pollMs = 600000;
        linedb::LineForwarder forwarder(o);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        forwarder.Start();
        forwarder.Stop();  // sends all that waits, then ends
        spent += std::chrono::steady_clock::now() - start;
        if (forwarder.GetStatus().sent != static_cast<uint64_t>(kRecords)) {
            state.SkipWithError("the forwarder did not send every record");
            return;
        }
    }
    Note(state, "PostgreSQL, the forwarder from records.db", spent);
}

BENCHMARK(BM_SqliteWriter)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_LineWriter)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_LineEightSenders)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_LineForwarder)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace qmv

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nRecords a second (%d records of %d writers):\n", qmv::kRecords, qmv::kWriters);
    for (const auto& [name, rate] : qmv::Rates()) {
        std::printf("  %-55s %8.0f\n", name.c_str(), rate);
    }
    return 0;
}
