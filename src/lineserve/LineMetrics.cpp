#include "lineserve/LineMetrics.h"

#include <cstdio>

namespace qmv::lineserve {

namespace {

std::string Number(double x) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", x);
    return buf;
}

}  // namespace

std::string MetricLabel(const std::string& value) {
    std::string out;
    for (const char c : value) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string MetricsText(const LineCounts* counts) {
    std::string out =
        "# HELP qmv_line_database_up Whether the line database could be read (1) or not (0).\n"
        "# TYPE qmv_line_database_up gauge\n"
        "qmv_line_database_up " +
        std::string(counts != nullptr ? "1" : "0") + "\n";
    if (counts == nullptr) {
        return out;
    }
    out +=
        "# HELP qmv_tests_total Reader tests in the line database by station and verdict.\n"
        "# TYPE qmv_tests_total counter\n";
    for (const StationCounts& s : counts->stations) {
        const std::string station = "station=\"" + MetricLabel(s.stationId) + "\"";
        for (const auto& [verdict, n] : {std::pair{"pass", s.pass}, std::pair{"fail", s.fail},
                                         std::pair{"cancel", s.cancel}}) {
            out += "qmv_tests_total{" + station + ",verdict=\"" + verdict + "\"} " +
                   std::to_string(n) + "\n";
        }
    }
    out +=
        "# HELP qmv_test_seconds How long a reader test took, from its start to its verdict.\n"
        "# TYPE qmv_test_seconds histogram\n";
    for (const StationCounts& s : counts->stations) {
        const std::string station = "station=\"" + MetricLabel(s.stationId) + "\"";
        for (size_t b = 0; b < std::size(kTestSecondsBuckets); ++b) {
            out += "qmv_test_seconds_bucket{" + station + ",le=\"" +
                   Number(kTestSecondsBuckets[b]) + "\"} " + std::to_string(s.buckets[b]) + "\n";
        }
        out += "qmv_test_seconds_bucket{" + station + ",le=\"+Inf\"} " + std::to_string(s.count) +
               "\n";
        out += "qmv_test_seconds_sum{" + station + "} " + Number(s.sumSeconds) + "\n";
        out += "qmv_test_seconds_count{" + station + "} " + std::to_string(s.count) + "\n";
    }
    out +=
        "# HELP qmv_last_verdict_timestamp_seconds When the station's last test ended (Unix "
        "time).\n"
        "# TYPE qmv_last_verdict_timestamp_seconds gauge\n";
    for (const StationCounts& s : counts->stations) {
        out += "qmv_last_verdict_timestamp_seconds{station=\"" + MetricLabel(s.stationId) + "\"} " +
               Number(static_cast<double>(s.lastEndMs) / 1000.0) + "\n";
    }
    out +=
        "# HELP qmv_serials_left Serial numbers of the stream that no station has leased yet.\n"
        "# TYPE qmv_serials_left gauge\n";
    for (const StreamLeft& s : counts->streams) {
        out += "qmv_serials_left{stream=\"" + MetricLabel(s.stream.Name()) + "\"} " +
               std::to_string(s.left) + "\n";
    }
    return out;
}

}  // namespace qmv::lineserve
