#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "linedb/LineConnection.h"
#include "linedb/LineRecordRows.h"
#include "linedb/SerialLeases.h"
#include "reports/Report.h"

namespace qmv::lineserve {

// A station's last test in the line database.
struct StationLast {
    std::string stationId;
    int64_t endMs = 0;
    TestRecord::Verdict verdict = TestRecord::Verdict::Fail;
    int32_t resultCode = 0;
    std::string resultText;
};

// A serial-number stream and how many of its numbers no station has leased.
struct StreamLeft {
    linedb::SerialStream stream;
    int64_t nextValue = 0;
    int64_t left = 0;
};

// The streams as kStreamsSql reads them.
extern const char* const kStreamsSql;
std::vector<StreamLeft> StreamsOf(const linedb::PgResult& rows);

struct StationFigures {
    StationLast last;
    reports::ReportData today;
    reports::ReportData hour;
};

// One hour of the charts: the figures of the tests that ended in it.
struct ChartHour {
    int64_t startMs = 0;
    std::string label;  // "hh:00", local time
    int tested = 0;
    int passed = 0;
    int failed = 0;
    std::optional<double> yieldPercent;
};

using TestRows = std::vector<std::shared_ptr<const linedb::LineTestRow>>;

// What the line looked like at one refresh. Immutable once published; every
// request reads the latest one, so that the load on the line database does
// not grow with the screens that watch it.
struct LineSnapshot {
    int64_t asOfMs = 0;  // when it was taken (this machine's clock)
    bool reachable = false;
    std::string error;       // why the line database cannot be read, when it cannot
    bool loaded = false;     // the figures below are there (maybe from an earlier refresh)
    int64_t loadedAtMs = 0;  // when the figures were read
    int schemaVersion = 0;
    std::string database;       // the line database for messages: user@host/database
    int64_t windowStartMs = 0;  // every test that ended since is in `tests`
    int64_t todayMs = 0;        // local midnight
    int64_t hourMs = 0;         // start of the local hour
    TestRows tests;             // in order of start time, then of arrival
    reports::ReportData today;
    reports::ReportData hour;
    std::vector<ChartHour> chart;  // the last 24 hours, oldest first
    std::vector<StationFigures> stations;
    std::vector<StreamLeft> streams;
    std::string liveJson;  // /api/live's answer
};

// Start of the local day and of the local hour holding `ms`.
int64_t LocalDayStart(int64_t ms);
int64_t LocalHourStart(int64_t ms);
// The first end time the snapshot keeps: today and the last 24 hours.
int64_t WindowStart(int64_t nowMs);

// The figures of the tests in `rows` that ended in [sinceMs, untilMs), by the
// report's own builder (rows in order of start time, then of arrival).
reports::ReportData FiguresOf(const TestRows& rows, int64_t sinceMs, int64_t untilMs);

// Keeps the tests of today and the last 24 hours of the line database in
// memory and refreshes them on a thread of its own: every few seconds the
// tests that arrived since the last look (a little before it, so that a
// transaction that committed late is not missed), and now and then all of
// them again. The connection is read-only whatever the role may do.
class LineWatch {
public:
    struct Options {
        std::string conninfo;  // may hold a password: never shown
        uint32_t refreshMs = 5000;
        int64_t reloadMs = 10 * 60 * 1000;  // everything read again this often
        int64_t marginMs = 10 * 60 * 1000;  // arrivals looked at again
        std::function<void(const std::string&)> log;
        std::function<int64_t()> now;  // Unix ms; the system clock when empty
    };

    explicit LineWatch(Options options);
    ~LineWatch();
    LineWatch(const LineWatch&) = delete;
    LineWatch& operator=(const LineWatch&) = delete;

    // The first refresh runs before Start returns, so that the first page
    // has figures (or says why not).
    void Start();
    void Stop();
    // One refresh on the caller's thread (only while the thread does not run).
    void RefreshNow();
    std::shared_ptr<const LineSnapshot> Current() const;

private:
    using Key = std::pair<int64_t, int64_t>;  // start_ms, id
    void Run();
    // Reads what changed; empty or why not.
    std::string Read(int64_t windowStart, bool& changed);
    void Publish(int64_t nowMs, int64_t windowStart, bool changed, const std::string& error);
    void Log(const std::string& text) const;

    const Options options_;
    linedb::LineConnection conn_;
    std::map<Key, std::shared_ptr<const linedb::LineTestRow>> cache_;
    std::unordered_map<int64_t, Key> keys_;  // id -> key in cache_
    bool cacheLoaded_ = false;
    int64_t cacheStart_ = 0;
    int64_t lastDbMs_ = 0;      // the database's clock at the last read
    int64_t lastReloadMs_ = 0;  // ... at the last full read
    int schemaVersion_ = 0;
    std::vector<StationLast> stations_;
    std::vector<StreamLeft> streams_;

    mutable std::mutex mutex_;
    std::shared_ptr<const LineSnapshot> current_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace qmv::lineserve
