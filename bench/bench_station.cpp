// Whole-station costs, measured on the qmv program of this build running
// headless on simulated lines made by qmv-sim:
//  - the CPU an idle station uses (`View Num` 8, no reader, time scale 1) as
//    a share of one core once started (a run of 30 seconds less one of 3:
//    user + system time of the child), on the console and in the window
//    (offscreen, without the simulator dock);
//  - the wall time of eight readers tested at once against one reader alone,
//    with the good auto operator, on the same eight-position station;
//  - the CPU time of the whole station while eight readers are tested in the
//    window (on Qt's offscreen platform, so every panel is still laid out and
//    painted; without and with the simulator dock) against the console front
//    end on the same run;
//  - the test time per reader (the summary's average, from hand-over to
//    verdict) of sixteen readers, eight at a time, at time scale 1, with
//    test records written to records.db against the same run with
//    --no-records: a verdict waits for its record to be on disk, and that
//    wait is real time whatever the time scale, so only scale 1 shows its
//    true share.
//
//   bench_station [--idle-seconds S] [--time-scale X] [--rounds N] [--skip-idle] [--skip-window]
//                 [--skip-records]

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchFigures.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Outcome {
    int status = -1;
    double wallSeconds = 0;
    double cpuSeconds = 0;  // user + system time of the child
};

// Runs a program with its output thrown away (or into `outFile`).
Outcome RunProgram(const std::string& program, std::vector<std::string> args,
                   const std::string& outFile = "/dev/null") {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, outFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    Outcome o;
    pid_t pid = 0;
    const auto start = Clock::now();
    if (::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&fa);
        return o;
    }
    posix_spawn_file_actions_destroy(&fa);
    int st = 0;
    rusage ru{};
    ::wait4(pid, &st, 0, &ru);
    o.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    o.cpuSeconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                   static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return o;
}

// A scratch line of one hub with eight ports and a Normal-mode station of
// eight positions that shows nothing it need not.
class Scratch {
public:
    Scratch() {
        std::string tmpl = (fs::temp_directory_path() / "qmv-bench-XXXXXX").string();
        base_ = ::mkdtemp(tmpl.data());
        fs::create_directories(Station());
        RunProgram(QMV_SIM_TOOL, {"init", World(), "--hubs", "1", "--ports", "8"});
        std::ofstream(Station() + "/config.ini", std::ios::binary)
            << "[QMV Config]\r\nDetect Mode=1\r\nView Num=8\r\nPicture Only=0\r\n"
               "[QMV Device]\r\nCardsToBeTested=2,4,6\r\nWaitTime=60\r\n";
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(base_, ec);
    }
    std::string World() const { return base_ + "/w"; }
    std::string Station() const { return base_ + "/st"; }

private:
    std::string base_;
};

Outcome RunStation(const Scratch& s, std::vector<std::string> extra, bool window = false,
                   const std::string& outFile = "/dev/null") {
    std::vector<std::string> args = {"--station-dir", s.Station(), "--sim-world", s.World()};
    if (!window) {
        args.insert(args.begin(), "--headless");
        args.push_back("--quiet");
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return RunProgram(QMV_BINARY, args, outFile);
}

// The average test time of the summary's last time line, in milliseconds;
// 0 when there is none.
double SummaryAverageMs(const std::string& outFile) {
    std::ifstream in(outFile);
    std::string line;
    double average = 0;
    const std::string tag = "Time Elapsed (Last and Average): ";
    while (std::getline(in, line)) {
        const size_t at = line.find(tag);
        if (at == std::string::npos) {
            continue;
        }
        const size_t comma = line.find(", ", at);
        if (comma != std::string::npos) {
            average = std::atof(line.c_str() + comma + 2);
        }
    }
    return average;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    double idleSeconds = 30;
    // Eight readers against one at both scales unless one is given: at 10
    // the simulation's own work weighs more than at 1.
    std::vector<std::string> scales = {"1", "10"};
    std::string scale = "10";
    int rounds = 3;
    bool skipIdle = false;
    bool skipWindow = false;
    bool skipRecords = false;
    struct Figure {
        std::string name;
        double value;
        const char* op;
        double aim;
    };
    std::vector<Figure> figures;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--idle-seconds" && i + 1 < argc) {
            idleSeconds = std::atof(argv[++i]);
        } else if (a == "--time-scale" && i + 1 < argc) {
            scale = argv[++i];
            scales = {scale};
        } else if (a == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--skip-idle") {
            skipIdle = true;
        } else if (a == "--skip-window") {
            skipWindow = true;
        } else if (a == "--skip-records") {
            skipRecords = true;
        } else {
            std::fprintf(stderr,
                         "usage: bench_station [--idle-seconds S] [--time-scale X] [--rounds N] "
                         "[--skip-idle] [--skip-window] [--skip-records]\n");
            return 2;
        }
    }

    if (!skipIdle) {
        // The share of a core an idle station keeps using: the CPU of a long
        // run less that of a short one, over the time between them, so that
        // the start (loading the toolkit, fonts, the pictures) is left out.
        const auto idleShare = [idleSeconds](bool window, Outcome& longRun) {
            Scratch shortLine;
            const Outcome shortRun =
                RunStation(shortLine, {"--time-scale", "1", "--duration", "3"}, window);
            Scratch longLine;
            longRun = RunStation(
                longLine, {"--time-scale", "1", "--duration", std::to_string(idleSeconds)}, window);
            const double seconds = longRun.wallSeconds - shortRun.wallSeconds;
            return seconds > 0 ? 100.0 * (longRun.cpuSeconds - shortRun.cpuSeconds) / seconds : 0.0;
        };
        Outcome c;
        const double console = idleShare(false, c);
        std::printf(
            "idle station (View Num 8, no reader, time scale 1): %.3f s CPU in %.1f s; %.3f %% of "
            "one core once started (aim: below 0.5 %%)%s\n",
            c.cpuSeconds, c.wallSeconds, console, c.status == 0 ? "" : "  [exit status not 0]");
        std::fflush(stdout);
        figures.push_back({"station_idle_percent_of_a_core", console, "<=", 0.5});
        if (!skipWindow) {
            // The same idle station in the window (every panel waiting for
            // its reader), as a line PC has it: without the simulator dock.
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
            ::setenv("QMV_SIM_DOCK", "0", 1);
            Outcome w;
            const double window = idleShare(true, w);
            ::unsetenv("QMV_SIM_DOCK");
            std::printf(
                "idle station in the window: %.3f s CPU in %.1f s; %.3f %% of one core once "
                "started, %+.3f %% of a core over the console (aim: at most +0.3 %%)%s\n",
                w.cpuSeconds, w.wallSeconds, window, window - console,
                w.status == 0 ? "" : "  [exit status not 0]");
            std::fflush(stdout);
            figures.push_back(
                {"station_idle_window_minus_console_percent", window - console, "<=", 0.3});
        }
    }

    // The same station and operator; only the number of readers differs.
    bool ok = true;
    for (const std::string& readersScale : scales) {
        std::vector<double> one;
        std::vector<double> eight;
        for (int r = 0; r < rounds; ++r) {
            for (int readers : {1, 8}) {
                Scratch s;
                const Outcome o = RunStation(s, {"--time-scale", readersScale, "--auto-operator",
                                                 "good", "--max-readers", std::to_string(readers)});
                ok = ok && o.status == 0;
                (readers == 1 ? one : eight).push_back(o.wallSeconds);
            }
        }
        const double t1 = Median(one);
        const double t8 = Median(eight);
        std::printf(
            "readers at time scale %s (median of %d): one alone %.2f s, eight at once %.2f s, "
            "ratio %.2f%s\n",
            readersScale.c_str(), rounds, t1, t8, t1 > 0 ? t8 / t1 : 0.0,
            ok ? "" : "  [a run did not pass every reader]");
        std::fflush(stdout);
        figures.push_back(
            {"station_8_readers/1_scale_" + readersScale, t1 > 0 ? t8 / t1 : 0.0, "<=", 1.1});
    }

    if (!skipWindow) {
        // The window draws into memory: the same work as on a screen, without
        // one. The line PC's window has no simulator dock; with --sim-world
        // the dock follows the line too, shown for comparison.
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        std::vector<double> console;
        std::vector<double> window;
        std::vector<double> docked;
        for (int r = 0; r < rounds; ++r) {
            for (const int run : {0, 1, 2}) {
                Scratch s;
                if (run == 1) {
                    ::setenv("QMV_SIM_DOCK", "0", 1);
                }
                const Outcome o = RunStation(
                    s, {"--time-scale", scale, "--auto-operator", "good", "--max-readers", "8"},
                    run != 0);
                ::unsetenv("QMV_SIM_DOCK");
                ok = ok && o.status == 0;
                (run == 0 ? console : run == 1 ? window : docked).push_back(o.cpuSeconds);
            }
        }
        const double c = Median(console);
        const double w = Median(window);
        const double d = Median(docked);
        std::printf(
            "eight readers, CPU of the whole station (median of %d): console %.3f s, window "
            "%.3f s, ratio %.2f (aim: at most 1.3); with the simulator dock %.3f s, ratio %.2f%s\n",
            rounds, c, w, c > 0 ? w / c : 0.0, d, c > 0 ? d / c : 0.0,
            ok ? "" : "  [a run did not pass every reader]");
        figures.push_back({"station_window/console_cpu", c > 0 ? w / c : 0.0, "<=", 1.3});
    }
    if (!skipRecords) {
        // Every verdict waits for its record to be on disk: the cost a reader
        // sees is that wait, against no records at all.
        constexpr int kReaders = 16;
        std::vector<double> on;
        std::vector<double> off;
        for (int r = 0; r < rounds; ++r) {
            for (const bool records : {true, false}) {
                Scratch s;
                std::vector<std::string> args = {"--time-scale",    "1",
                                                 "--auto-operator", "good",
                                                 "--max-readers",   std::to_string(kReaders)};
                if (!records) {
                    args.push_back("--no-records");
                }
                const std::string out = s.Station() + "/out.txt";
                const Outcome o = RunStation(s, args, false, out);
                const double average = SummaryAverageMs(out);
                ok = ok && o.status == 0 && average > 0;
                (records ? on : off).push_back(average);
            }
        }
        const double tOn = Median(on);
        const double tOff = Median(off);
        std::printf(
            "test time per reader, %d readers eight at a time, time scale 1 (median of %d): "
            "records on %.0f ms, off %.0f ms, difference %+.2f %%%s\n",
            kReaders, rounds, tOn, tOff, tOff > 0 ? 100.0 * (tOn - tOff) / tOff : 0.0,
            ok ? "" : "  [a run did not pass every reader]");
        figures.push_back({"station_records_on/off_percent",
                           tOff > 0 ? 100.0 * (tOn - tOff) / tOff : 0.0, "<=", 1.0});
    }
    for (const Figure& f : figures) {
        qmv::bench::PrintFigure(f.name, f.value, f.op, f.aim);
    }
    return ok ? 0 : 1;
}
