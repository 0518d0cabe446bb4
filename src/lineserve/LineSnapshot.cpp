#include "lineserve/LineSnapshot.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <set>

#include "lineserve/LineJson.h"

namespace qmv::lineserve {

namespace {

constexpr int64_t kHourMs = 3600 * 1000;
constexpr int kReadChunk = 5000;

int64_t SystemNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

time_t Seconds(int64_t ms) {
    return static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
}

// Each station's last test. The index on (station_id, end_ms) is walked down
// from its end, one station at a time (the greatest end of the next lower
// station id), so that no test but the last of each station is read; the
// ranges on station_id keep the planner from walking the end_ms index back
// instead, which reads every later test of the line for a quiet station.
constexpr const char* kStationsSql =
    "WITH RECURSIVE last(station_id, end_ms) AS ("
    " (SELECT station_id, end_ms FROM tests ORDER BY station_id DESC, end_ms DESC LIMIT 1)"
    " UNION ALL"
    " SELECT n.station_id, n.end_ms FROM last CROSS JOIN LATERAL (SELECT t.station_id, t.end_ms"
    " FROM tests t WHERE t.station_id < last.station_id"
    " ORDER BY t.station_id DESC, t.end_ms DESC LIMIT 1) n)"
    " SELECT t.station_id, t.end_ms, t.verdict, t.result_code, t.result_text"
    " FROM last CROSS JOIN LATERAL (SELECT station_id, end_ms, verdict, result_code, result_text"
    " FROM tests t WHERE t.station_id = last.station_id AND t.end_ms = last.end_ms"
    " ORDER BY t.id DESC LIMIT 1) t ORDER BY t.station_id";

TestRecord::Verdict VerdictOf(const std::string& name) {
    if (name == "pass") {
        return TestRecord::Verdict::Pass;
    }
    return name == "cancel" ? TestRecord::Verdict::Cancel : TestRecord::Verdict::Fail;
}

}  // namespace

const char* const kStreamsSql =
    "SELECT kind, prefix, digits, radix, next_value FROM serial_streams"
    " ORDER BY kind, prefix, digits, radix";

std::vector<StreamLeft> StreamsOf(const linedb::PgResult& rows) {
    std::vector<StreamLeft> out;
    for (int i = 0; i < rows.Rows(); ++i) {
        StreamLeft s;
        s.stream.kind = linedb::LineText(rows.Text(i, 0));
        s.stream.prefix = linedb::LineText(rows.Text(i, 1));
        s.stream.digits = static_cast<int>(rows.Int(i, 2));
        s.stream.radix = static_cast<int>(rows.Int(i, 3));
        s.nextValue = rows.Int(i, 4);
        s.left = std::max<int64_t>(s.stream.Capacity() - s.nextValue, 0);
        out.push_back(std::move(s));
    }
    return out;
}

int64_t LocalDayStart(int64_t ms) {
    const time_t secs = Seconds(ms);
    struct tm tm {};
    localtime_r(&secs, &tm);
    tm.tm_hour = 0;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&tm)) * 1000;
}

int64_t LocalHourStart(int64_t ms) {
    const time_t secs = Seconds(ms);
    struct tm tm {};
    localtime_r(&secs, &tm);
    const int64_t intoHour = static_cast<int64_t>(tm.tm_min) * 60 + tm.tm_sec;
    return (static_cast<int64_t>(secs) - intoHour) * 1000;
}

int64_t WindowStart(int64_t nowMs) {
    return std::min(LocalDayStart(nowMs), LocalHourStart(nowMs - 23 * kHourMs));
}

reports::ReportData FiguresOf(const TestRows& rows, int64_t sinceMs, int64_t untilMs) {
    reports::ReportBuilder builder(sinceMs, untilMs);
    for (const auto& row : rows) {
        if (row->record.endMs >= sinceMs && row->record.endMs < untilMs) {
            builder.Add(row->record);
        }
    }
    return builder.Finish();
}

LineWatch::LineWatch(Options options) : options_(std::move(options)) {
    auto first = std::make_shared<LineSnapshot>();
    first->database = linedb::DescribeLineDb(options_.conninfo);
    first->error = "the line database has not been read yet";
    first->liveJson = LiveJson(*first);
    current_ = std::move(first);
}

LineWatch::~LineWatch() {
    Stop();
}

void LineWatch::Log(const std::string& text) const {
    if (options_.log) {
        options_.log(text);
    }
}

void LineWatch::Start() {
    RefreshNow();
    thread_ = std::thread([this] { Run(); });
}

void LineWatch::Stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::shared_ptr<const LineSnapshot> LineWatch::Current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

void LineWatch::Run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        wake_.wait_for(lock, std::chrono::milliseconds(options_.refreshMs));
        if (stopping_) {
            break;
        }
        lock.unlock();
        RefreshNow();
        lock.lock();
    }
}

void LineWatch::RefreshNow() {
    const int64_t now = options_.now ? options_.now() : SystemNowMs();
    const int64_t windowStart = WindowStart(now);
    bool changed = false;
    const std::string error = Read(windowStart, changed);
    if (error.empty()) {
        conn_.Exec("COMMIT");
    } else {
        conn_.Close();  // opened again at the next refresh
    }
    Publish(now, windowStart, changed, error);
}

std::string LineWatch::Read(int64_t windowStart, bool& changed) {
    const auto failed = [&](const linedb::PgResult& r) {
        return "line database " + conn_.Description() + " cannot be read: " + conn_.ErrorOf(r);
    };
    if (!conn_.IsOpen()) {
        if (std::string error = conn_.Connect(options_.conninfo, 5); !error.empty()) {
            return error;
        }
        // Only reading, whatever the role may do.
        if (auto r = conn_.Exec("SET default_transaction_read_only = on"); !r.Ok()) {
            return failed(r);
        }
        auto version = conn_.Exec("SELECT max(version) FROM line_schema");
        if (!version.Ok()) {
            return failed(version);
        }
        schemaVersion_ = static_cast<int>(version.Int(0, 0));
        if (schemaVersion_ < 2) {
            Log("line database " + conn_.Description() + " has schema version " +
                std::to_string(schemaVersion_) +
                ": it lacks the indexes that keep the page fast on a large line; its owner runs "
                "qmv-line migrate");
        }
    }
    if (auto r = conn_.Exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"); !r.Ok()) {
        return failed(r);
    }
    auto clock = conn_.Exec("SELECT (extract(epoch FROM statement_timestamp()) * 1000)::bigint");
    if (!clock.Ok()) {
        return failed(clock);
    }
    const int64_t dbNow = clock.Int(0, 0);
    const bool full = !cacheLoaded_ || windowStart < cacheStart_ ||
                      dbNow - lastReloadMs_ >= options_.reloadMs || dbNow < lastDbMs_;
    std::vector<linedb::LineTestRow> rows;
    std::string error;
    const std::string select = std::string("SELECT ") + linedb::kLineTestColumns + " FROM tests";
    if (full) {
        // A chunk at a time in order of (start_ms, id), each chunk's rows
        // looked up by its record ids.
        const std::string sql = select +
                                " WHERE end_ms >= $1 AND (start_ms, id) > ($2, $3)"
                                " ORDER BY start_ms, id LIMIT " +
                                std::to_string(kReadChunk);
        std::string afterStart = std::to_string(INT64_MIN), afterId = "0";
        for (;;) {
            const size_t before = rows.size();
            if (!linedb::ReadTestRows(conn_, sql,
                                      {std::to_string(windowStart), afterStart, afterId}, false,
                                      rows, error)) {
                return error;
            }
            if (rows.size() - before < static_cast<size_t>(kReadChunk)) {
                break;
            }
            afterStart = std::to_string(rows.back().record.startMs);
            afterId = std::to_string(rows.back().id);
        }
    } else {
        // What arrived since a while before the last look: a test committed
        // late carries the time its transaction began.
        const std::string sql = select +
                                " WHERE received_at >= to_timestamp($1::double precision / 1000)"
                                " AND end_ms >= $2 ORDER BY start_ms, id";
        if (!linedb::ReadTestRows(
                conn_, sql,
                {std::to_string(lastDbMs_ - options_.marginMs), std::to_string(windowStart)}, false,
                rows, error)) {
            return error;
        }
    }
    auto stations = conn_.Exec(kStationsSql);
    if (!stations.Ok()) {
        return failed(stations);
    }
    auto streams = conn_.Exec(kStreamsSql);
    if (!streams.Ok()) {
        return failed(streams);
    }

    // All was read: the cache takes it.
    if (full) {
        cache_.clear();
        keys_.clear();
        cacheLoaded_ = true;
        lastReloadMs_ = dbNow;
        changed = true;
    } else {
        for (auto it = cache_.begin(); it != cache_.end();) {
            if (it->second->record.endMs < windowStart) {
                keys_.erase(it->second->id);
                it = cache_.erase(it);
                changed = true;
            } else {
                ++it;
            }
        }
    }
    cacheStart_ = windowStart;
    for (linedb::LineTestRow& row : rows) {
        if (keys_.count(row.id) != 0) {
            continue;
        }
        const Key key{row.record.startMs, row.id};
        keys_.emplace(row.id, key);
        cache_.emplace(key, std::make_shared<const linedb::LineTestRow>(std::move(row)));
        changed = true;
    }
    lastDbMs_ = dbNow;
    std::vector<StationLast> lasts;
    for (int i = 0; i < stations.Rows(); ++i) {
        StationLast s;
        s.stationId = linedb::LineText(stations.Text(i, 0));
        s.endMs = stations.Int(i, 1);
        s.verdict = VerdictOf(stations.Text(i, 2));
        s.resultCode = static_cast<int32_t>(stations.Int(i, 3));
        s.resultText = linedb::LineText(stations.Text(i, 4));
        lasts.push_back(std::move(s));
    }
    changed = changed || lasts.size() != stations_.size();
    stations_ = std::move(lasts);
    streams_ = StreamsOf(streams);
    return {};
}

void LineWatch::Publish(int64_t nowMs, int64_t windowStart, bool changed,
                        const std::string& error) {
    const std::shared_ptr<const LineSnapshot> previous = Current();
    auto next = std::make_shared<LineSnapshot>();
    next->asOfMs = nowMs;
    next->database = linedb::DescribeLineDb(options_.conninfo);
    next->reachable = error.empty();
    next->error = error;
    next->schemaVersion = schemaVersion_;
    if (!error.empty()) {
        // The figures stay those of the last good read; the page says how old.
        if (previous->reachable || previous->asOfMs == 0) {
            Log(error + "; the page says so and reads it again every " +
                std::to_string(options_.refreshMs / 1000) + " s");
        }
        const LineSnapshot& p = *previous;
        next->loaded = p.loaded;
        next->loadedAtMs = p.loadedAtMs;
        next->windowStartMs = p.windowStartMs;
        next->todayMs = p.todayMs;
        next->hourMs = p.hourMs;
        next->tests = p.tests;
        next->today = p.today;
        next->hour = p.hour;
        next->chart = p.chart;
        next->stations = p.stations;
        next->streams = p.streams;
    } else {
        if (!previous->reachable && previous->asOfMs != 0) {
            Log("line database " + next->database + " is back");
        }
        next->loaded = true;
        next->loadedAtMs = nowMs;
        next->windowStartMs = windowStart;
        next->todayMs = LocalDayStart(nowMs);
        next->hourMs = LocalHourStart(nowMs);
        next->streams = streams_;
        // The figures are built again only when a test came or went, or the
        // hour turned.
        if (!changed && previous->loaded && previous->hourMs == next->hourMs &&
            previous->windowStartMs == windowStart) {
            next->tests = previous->tests;
            next->today = previous->today;
            next->hour = previous->hour;
            next->chart = previous->chart;
            next->stations = previous->stations;
            for (size_t i = 0; i < next->stations.size() && i < stations_.size(); ++i) {
                next->stations[i].last = stations_[i];
            }
        } else {
            next->tests.reserve(cache_.size());
            for (const auto& [key, row] : cache_) {
                next->tests.push_back(row);
            }
            next->today = FiguresOf(next->tests, next->todayMs, reports::kNoUntil);
            next->hour = FiguresOf(next->tests, next->hourMs, reports::kNoUntil);
            // The chart's hours: the last 24, empty ones too.
            const reports::ReportData window =
                FiguresOf(next->tests, windowStart, reports::kNoUntil);
            std::map<int64_t, const reports::HourRow*> byStart;
            for (const reports::HourRow& h : window.hours) {
                byStart[h.startMs] = &h;
            }
            std::vector<int64_t> starts;
            for (int64_t at = next->hourMs, i = 0; i < 24; ++i, at = LocalHourStart(at - 1)) {
                starts.insert(starts.begin(), at);
            }
            for (const int64_t start : starts) {
                ChartHour c;
                c.startMs = start;
                const time_t secs = Seconds(start);
                struct tm tm {};
                localtime_r(&secs, &tm);
                char label[16];
                std::snprintf(label, sizeof label, "%02d:00", tm.tm_hour);
                c.label = label;
                if (const auto it = byStart.find(start); it != byStart.end()) {
                    c.tested = it->second->tested;
                    c.passed = it->second->passed;
                    c.failed = it->second->failed;
                    c.yieldPercent = it->second->yieldPercent;
                }
                next->chart.push_back(std::move(c));
            }
            // Each station: its last test, and its figures of today and of
            // this hour by the same builder.
            std::map<std::string, TestRows> perStation;
            for (const auto& row : next->tests) {
                perStation[row->record.stationId].push_back(row);
            }
            for (const StationLast& last : stations_) {
                StationFigures f;
                f.last = last;
                const TestRows& rows = perStation[last.stationId];
                f.today = FiguresOf(rows, next->todayMs, reports::kNoUntil);
                f.hour = FiguresOf(rows, next->hourMs, reports::kNoUntil);
                next->stations.push_back(std::move(f));
            }
        }
    }
    next->liveJson = LiveJson(*next);
    std::lock_guard lock(mutex_);
    current_ = std::move(next);
}

}  // namespace qmv::lineserve
