#include "lineserve/LineLookup.h"

#include <algorithm>
#include <cmath>

#include "config/SerialJournal.h"

namespace qmv::lineserve {

namespace {

std::string BucketColumns() {
    std::string out;
    for (const double le : kTestSecondsBuckets) {
        out += ", count(*) FILTER (WHERE end_ms - start_ms <= " +
               std::to_string(static_cast<int64_t>(le * 1000)) + ")";
    }
    return out;
}

}  // namespace

bool LineLookup::Open(std::string& error) {
    if (conn_.IsOpen()) {
        return true;
    }
    error = conn_.Connect(conninfo_, 5);
    if (!error.empty()) {
        return false;
    }
    if (auto r = conn_.Exec("SET default_transaction_read_only = on"); !r.Ok()) {
        error = Failed(r);
        return false;
    }
    return true;
}

std::string LineLookup::Failed(const linedb::PgResult& r) {
    std::string why =
        "line database " + conn_.Description() + " cannot be read: " + conn_.ErrorOf(r);
    conn_.Close();
    return why;
}

bool LineLookup::FindSerial(const std::string& serial, SerialFound& out, std::string& error) {
    std::lock_guard lock(mutex_);
    out = SerialFound{};
    out.serial = serial;
    if (!Open(error)) {
        return false;
    }
    if (auto r = conn_.Exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"); !r.Ok()) {
        error = Failed(r);
        return false;
    }
    // Through the index on (kind, value): every kind the number may be of.
    const std::string sql = std::string("SELECT ") + linedb::kLineTestColumns +
                            ", detail_log FROM tests WHERE record_id IN (SELECT record_id FROM "
                            "serials WHERE kind IN ('flash', 'eeprom', 'sector') AND value = $1)"
                            " ORDER BY end_ms DESC, id DESC";
    if (!linedb::ReadTestRows(conn_, sql, {serial}, true, out.records, error)) {
        conn_.Close();
        return false;
    }
    // The leases that hold the number, read as a number of each counting
    // mode (decimal and hexadecimal digits) of each kind.
    for (const SerialKind kind : {SerialKind::Flash, SerialKind::Eeprom, SerialKind::Sector}) {
        for (const int32_t mode : {1, 2}) {
            linedb::SerialStream stream;
            int64_t value = 0;
            std::string why;
            if (!linedb::ParseSerial(kind, serial, mode, stream, value, why) ||
                stream.digits == 0) {
                continue;
            }
            auto r = conn_.Exec(
                "SELECT station_id, (extract(epoch FROM leased_at) * 1000)::bigint"
                " FROM serial_leases WHERE kind = $1 AND prefix = $2 AND digits = $3"
                " AND radix = $4 AND end_value > $5 AND first_value <= $5"
                " ORDER BY end_value LIMIT 1",
                {stream.kind, stream.prefix, std::to_string(stream.digits),
                 std::to_string(stream.radix), std::to_string(value)});
            if (!r.Ok()) {
                error = Failed(r);
                return false;
            }
            if (r.Rows() == 1) {
                out.leases.push_back(
                    {stream.kind, stream.Name(), linedb::LineText(r.Text(0, 0)), r.Int(0, 1)});
            }
        }
    }
    conn_.Exec("COMMIT");
    return true;
}

bool LineLookup::ReadCounts(LineCounts& out, std::string& error) {
    std::lock_guard lock(mutex_);
    out = LineCounts{};
    if (!Open(error)) {
        return false;
    }
    if (auto r = conn_.Exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"); !r.Ok()) {
        error = Failed(r);
        return false;
    }
    auto counts = conn_.Exec(
        ("SELECT station_id, verdict, count(*), coalesce(sum(greatest(end_ms - start_ms, 0)), 0),"
         " max(end_ms)" +
         BucketColumns() + " FROM tests GROUP BY station_id, verdict ORDER BY station_id")
            .c_str());
    if (!counts.Ok()) {
        error = Failed(counts);
        return false;
    }
    auto streams = conn_.Exec(kStreamsSql);
    if (!streams.Ok()) {
        error = Failed(streams);
        return false;
    }
    conn_.Exec("COMMIT");
    constexpr size_t kBuckets = std::size(kTestSecondsBuckets);
    for (int i = 0; i < counts.Rows(); ++i) {
        const std::string station = linedb::LineText(counts.Text(i, 0));
        if (out.stations.empty() || out.stations.back().stationId != station) {
            out.stations.push_back({});
            out.stations.back().stationId = station;
            out.stations.back().buckets.assign(kBuckets, 0);
        }
        StationCounts& s = out.stations.back();
        const std::string verdict = counts.Text(i, 1);
        const int64_t n = counts.Int(i, 2);
        (verdict == "pass" ? s.pass : verdict == "cancel" ? s.cancel : s.fail) += n;
        s.count += n;
        s.sumSeconds += static_cast<double>(counts.Int(i, 3)) / 1000.0;
        s.lastEndMs = std::max(s.lastEndMs, counts.Int(i, 4));
        for (size_t b = 0; b < kBuckets; ++b) {
            s.buckets[b] += counts.Int(i, 5 + static_cast<int>(b));
        }
    }
    out.streams = StreamsOf(streams);
    return true;
}

}  // namespace qmv::lineserve
