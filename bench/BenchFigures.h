#pragma once

// The figures a benchmark is measured by, printed as its last lines in one
// form that scripts/bench.sh gathers into a table:
//
//   figure <name> = <value> (aim <= 1.10) ok
//
// and the timings Google Benchmark reported, kept for computing them.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace qmv::bench {

// One figure against its aim: "<=" (at most) or ">=" (at least).
inline void PrintFigure(const std::string& name, double value, const char* op, double aim) {
    const bool met = std::string(op) == "<=" ? value <= aim : value >= aim;
    std::printf("figure %s = %.2f (aim %s %.2f) %s\n", name.c_str(), value, op, aim,
                met ? "ok" : "MISSED");
    std::fflush(stdout);
}

// The console reporter that also keeps, by benchmark name (without the
// "/real_time" and "/min_time:..." suffixes), each run's real and CPU time
// (in its own unit) and its bytes a second.
class FigureReporter : public benchmark::ConsoleReporter {
public:
    struct Timing {
        double real = 0;
        double cpu = 0;
        double bytesPerSecond = 0;
    };

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred) {
                continue;
            }
            Timing t{r.GetAdjustedRealTime(), r.GetAdjustedCPUTime(), 0};
            if (const auto it = r.counters.find("bytes_per_second"); it != r.counters.end()) {
                t.bytesPerSecond = it->second.value;
            }
            std::string name = r.benchmark_name();
            name = name.substr(0, name.find('/'));
            m_timings[name] = t;
        }
    }
    // The timing of a benchmark (all zero when it did not run).
    Timing Of(const std::string& name) const {
        const auto it = m_timings.find(name);
        return it == m_timings.end() ? Timing{} : it->second;
    }

private:
    std::map<std::string, Timing> m_timings;
};

}  // namespace qmv::bench
