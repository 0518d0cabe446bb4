// The copy test's write and read of a 64 MiB file on a card volume (here a
// directory, as on the simulated line), beside the same work done by the
// system's tools: cp to the volume, sync of the copy, its cached pages
// dropped (dd iflag=nocache count=0), cp back. Both sync the written file and
// read it back from the device, not from the page cache. The summary prints
// MB/s of each; the ratio station / tools is what counts (aim: 0.9 or more).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchFigures.h"
#include "cardtests/FileCopyTest.h"
#include "flow/MpFlowContext.h"
#include "platform/FileHelpers.h"
#include "platform/StationClock.h"

extern char** environ;

namespace {

constexpr size_t kFileBytes = 64u << 20;

class BenchHost : public qmv::MpFlowHost {
public:
    qmv::PostTarget* ResultPanel() override { return nullptr; }
    void PostErrorText(uint32_t) override {}
    void PostWarningText(uint32_t) override {}
    bool IsReaderAssigned() override { return true; }
    int32_t PhyType() override { return 0; }
    bool IsFileTestSelected() override { return true; }
    int32_t Rand() override { return 1; }
    bool IsStopRequested() override { return false; }
    void PostStepFail(uint32_t) override {}
    void PostRobot(uint32_t, uintptr_t) override {}
    bool HasSummaryPanel() override { return false; }
    uint32_t TopologyKey() override { return 0x0103; }
};

struct Setup {
    std::string dir;
    std::string source;
    std::string volume;
};

Setup& TheSetup() {
    static Setup* s = [] {
        auto* setup = new Setup;
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "qmv-bench-copy-XXXXXX").string();
        setup->dir = ::mkdtemp(tmpl.data());
        setup->source = setup->dir + "/source.bin";
        setup->volume = setup->dir + "/volume";
        std::filesystem::create_directories(setup->volume);
        std::filesystem::create_directories(setup->dir + "/station");
        qmv::SetProgramDir(setup->dir + "/station");
        std::vector<char> data(kFileBytes);
        for (size_t i = 0; i < data.size(); ++i) {
            data[i] = static_cast<char>(i * 2654435761u >> 13);
        }
        std::ofstream(setup->source, std::ios::binary).write(data.data(), kFileBytes);
        return setup;
    }();
    return *s;
}

bool Run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return false;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_StationCopyTest(benchmark::State& state) {
    Setup& s = TheSetup();
    BenchHost host;
    qmv::CUcrMpConfig config;
    qmv::MpFlowContext ctx(host, config);
    qmv::CMpFlow_Else flow(ctx);
    for (auto _ : state) {
        if (flow.MP_CopyFileTest(s.source, s.volume) != 1) {
            state.SkipWithError("MP_CopyFileTest failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileBytes * 2);
}

void BM_CpSyncColdRead(benchmark::State& state) {
    Setup& s = TheSetup();
    const std::string onCard = s.volume + "/source.bin";
    const std::string back = s.dir + "/station/back.bin";
    for (auto _ : state) {
        if (!Run({"cp", s.source, onCard}) || !Run({"sync", onCard}) ||
            !Run({"dd", "if=" + onCard, "iflag=nocache", "count=0", "status=none"}) ||
            !Run({"cp", onCard, back})) {
            state.SkipWithError("cp, sync or dd failed");
            break;
        }
        std::filesystem::remove(onCard);
        std::filesystem::remove(back);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileBytes * 2);
}

// A few iterations of 64 MiB each vary with the disk's write-back: at least
// three seconds of each make the ratio stable.
BENCHMARK(BM_StationCopyTest)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_CpSyncColdRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    qmv::bench::FigureReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const double station = reporter.Of("BM_StationCopyTest").bytesPerSecond;
    const double tools = reporter.Of("BM_CpSyncColdRead").bytesPerSecond;
    if (station > 0 && tools > 0) {
        std::printf("\ncopy test %.0f MB/s, cp + sync + cold read %.0f MB/s (wall time)\n",
                    station / 1e6, tools / 1e6);
        qmv::bench::PrintFigure("copy_test/cp_sync_cold_read", station / tools, ">=", 0.9);
    }
    std::error_code ec;
    std::filesystem::remove_all(TheSetup().dir, ec);
    return 0;
}
