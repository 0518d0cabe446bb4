// One USB poll of the controller on a full simulated line: 8 hubs of 7 ports,
// five readers and two foreign devices on every hub.
//
// Beside it, two floors on the same tree: `find WORLD/sys -name descriptors
// -exec cat {} +` (what a shell script would do to read every device's
// descriptors), and a plain in-process read of the same descriptors files
// from a list made beforehand. A summary at the end gives the share of one
// core that a poll every 256 ms costs and the ratios to the floors.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "BenchFigures.h"
#include "config/ModeSettings.h"
#include "discovery/DevFind8.h"
#include "discovery/UsbChangeWatch.h"
#include "log/Trace.h"
#include "platform/DevNodeRegistry.h"
#include "platform/FileHelpers.h"
#include "reader/ZuLib.h"
#include "sim/World.h"

extern char** environ;

namespace {

constexpr int kHubs = 8;
constexpr int kPorts = 7;
constexpr int kReaderPorts = 5;  // the rest hold foreign devices
constexpr double kPollPeriodUs = 256000.0;

const std::string& BenchDir() {
    static const std::string dir = [] {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "qmv-bench-disc-XXXXXX").string();
        return std::string(::mkdtemp(tmpl.data()));
    }();
    return dir;
}

// The line, built once.
const std::string& World() {
    static const std::string world = [] {
        const std::string dir = BenchDir() + "/line";
        if (!qmv::sim::World::Create(dir, kHubs, kPorts, false, 1.0).empty()) {
            std::fprintf(stderr, "cannot create the simulated line in %s\n", dir.c_str());
            std::exit(1);
        }
        qmv::sim::World w(dir);
        const char* models[] = {"default",   "vkl6720", "smartcard", "hid",
                                "composite", "flash1",  "led",       "disk-only"};
        int n = 0;
        for (int h = 1; h <= kHubs; ++h) {
            for (int p = 1; p <= kReaderPorts; ++p) {
                std::string id;
                const std::string err = w.PlugReader({h, p, 0}, models[n++ % 8], 0, 0, &id);
                if (!err.empty()) {
                    std::fprintf(stderr, "plug: %s\n", err.c_str());
                    std::exit(1);
                }
            }
            w.PlugForeign(h, 6, 0x046D, 0x0825, "video");
            w.PlugForeign(h, 7, static_cast<uint16_t>(0x0781 + h), 0x5567,
                          h % 2 == 0 ? "storage" : "vendor");
        }
        return dir;
    }();
    return world;
}

std::string Sys() {
    return World() + "/sys";
}

void BM_UsbPoll(benchmark::State& state) {
    qmv::ModeSettings settings;
    qmv::ZuLibTable table;
    qmv::DevNodeRegistry registry(Sys());
    qmv::CDevFind8 find(settings, table, registry, Sys());
    const bool traced = state.range(0) != 0;
    if (traced) {
        qmv::SetProgramDir(BenchDir() + "/");
        qmv::TraceOpen(qmv::LOG_CAT_STATION);
    }
    qmv::DevList hubs;
    qmv::DevList devices;
    for (auto _ : state) {
        find.UsbEnumeration(hubs, devices);
        benchmark::DoNotOptimize(devices.data());
    }
    if (traced) {
        qmv::TraceClose();
    }
    if (hubs.size() != kHubs || devices.size() != kHubs * kPorts) {
        state.SkipWithError("the poll did not find the whole line");
    }
    state.counters["devices"] = static_cast<double>(devices.size());
}
// 0: the station trace off (as on a line); 1: on, one trace scope per device.
BENCHMARK(BM_UsbPoll)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// What a poll of a quiet line costs when the bus is watched: the question to
// the watch (inotify on the simulated tree; uevents on /sys).
void BM_QuietLineCheck(benchmark::State& state) {
    qmv::UsbChangeWatch watch;
    watch.TakeChanged(Sys());
    if (!watch.Watching()) {
        state.SkipWithError("the bus listing cannot be watched");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(watch.TakeChanged(Sys()));
    }
}
BENCHMARK(BM_QuietLineCheck)->Unit(benchmark::kMicrosecond);

// Floor: find and cat as processes, reading every descriptors file.
void BM_FindCatDescriptors(benchmark::State& state) {
    const std::string sys = Sys();
    std::vector<std::string> args = {"find",  sys,   "-name", "descriptors",
                                     "-exec", "cat", "{}",    "+"};
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    for (auto _ : state) {
        pid_t pid = 0;
        if (::posix_spawnp(&pid, "find", &fa, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("cannot start find");
            break;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("find failed");
            break;
        }
    }
    posix_spawn_file_actions_destroy(&fa);
}
BENCHMARK(BM_FindCatDescriptors)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Floor: the same descriptors files read in-process from a list made once.
void BM_RawReadDescriptors(benchmark::State& state) {
    std::vector<std::string> files;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(Sys(), ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path().filename() == "descriptors" && !it->is_symlink(ec)) {
            files.push_back(it->path().string());
        }
    }
    std::vector<char> buffer(64 * 1024);
    for (auto _ : state) {
        for (const std::string& f : files) {
            const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                benchmark::DoNotOptimize(::read(fd, buffer.data(), buffer.size()));
                ::close(fd);
            }
        }
    }
    state.counters["files"] = static_cast<double>(files.size());
}
BENCHMARK(BM_RawReadDescriptors)->Unit(benchmark::kMicrosecond);

// The console output, then the summary from the same runs.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    SummaryReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
                // All benchmarks here report in microseconds.
                m_real[r.benchmark_name()] = r.GetAdjustedRealTime();
                m_cpu[r.benchmark_name()] = r.GetAdjustedCPUTime();
            }
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto poll = m_real.find("BM_UsbPoll/0");
        if (poll == m_real.end()) {
            return;
        }
        const double cpu = m_cpu["BM_UsbPoll/0"];
        std::printf("\nOne USB poll of %d hubs x %d ports: %.1f us (CPU %.1f us)\n", kHubs, kPorts,
                    poll->second, cpu);
        std::printf("A poll every 256 ms costs %.3f%% of one core\n", 100.0 * cpu / kPollPeriodUs);
        if (const auto t = m_real.find("BM_UsbPoll/1"); t != m_real.end()) {
            std::printf("With the station trace on: %.1f us, %.3f%% of one core\n", t->second,
                        100.0 * m_cpu["BM_UsbPoll/1"] / kPollPeriodUs);
        }
        if (const auto q = m_cpu.find("BM_QuietLineCheck"); q != m_cpu.end()) {
            // The controller reads the bus at one poll in eight on a quiet line.
            const double idle = (cpu + 7.0 * q->second) / 8.0;
            std::printf("A quiet line, bus watched: %.3f%% of one core (%.1fx less)\n",
                        100.0 * idle / kPollPeriodUs, cpu / idle);
        }
        if (const auto f = m_real.find("BM_FindCatDescriptors/real_time"); f != m_real.end()) {
            std::printf("poll / find+cat of the descriptors files: %.2f\n",
                        poll->second / f->second);
        }
        if (const auto r = m_real.find("BM_RawReadDescriptors"); r != m_real.end()) {
            std::printf("poll / plain read of the descriptors files: %.2f\n",
                        poll->second / r->second);
        }
        qmv::bench::PrintFigure("usb_poll_cpu_ms", cpu / 1000.0, "<=", 1.0);
    }

private:
    std::map<std::string, double> m_real;
    std::map<std::string, double> m_cpu;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    World();
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(BenchDir(), ec);
    return 0;
}
