// Programming and verifying a 64 KiB FLASH image on a simulated reader of
// download family 2, the way a worker does it (into the ROM code, erase,
// 4096-byte chunks each written, read back and compared, the whole image read
// back and compared, the reset into the new code), beside writing the same
// bytes to the same chip file directly and reading them back. Station time
// runs 1000 times faster, so the resets' waits cost next to nothing; what is
// left is the cost of the library calls and of the simulated chip, which
// rewrites its FLASH file for every chunk. The summary prints the ratio
// station / direct.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BenchFigures.h"
#include "chipprog/DeviceReset.h"
#include "chipprog/MpFlowFlash.h"
#include "flow/MpFlowContext.h"
#include "platform/StationClock.h"
#include "platform/SystemPaths.h"
#include "reader/ZuLib.h"
#include "sim/World.h"

namespace {

constexpr size_t kImageBytes = 64 * 1024;

// The worker's side: no panel, USB, never stopped; a reset's wait is a
// moment (no controller).
class BenchHost : public qmv::MpFlowHost {
public:
    qmv::PostTarget* ResultPanel() override { return nullptr; }
    void PostErrorText(uint32_t textId) override { lastError = textId; }
    void PostWarningText(uint32_t) override {}
    bool IsReaderAssigned() override { return true; }
    int32_t PhyType() override { return 0; }
    bool IsFileTestSelected() override { return false; }
    int32_t Rand() override { return 1; }
    bool IsStopRequested() override { return false; }
    void PostStepFail(uint32_t) override {}
    void PostRobot(uint32_t, uintptr_t) override {}
    bool HasSummaryPanel() override { return false; }
    uint32_t TopologyKey() override { return 0x0101; }

    uint32_t lastError = 0;
};

void Fail(const std::string& why) {
    std::fprintf(stderr, "bench_flash: %s\n", why.c_str());
    std::exit(1);
}

struct Line {
    std::string dir;
    std::string flashFile;
    qmv::ZuLibTable table;
    BenchHost host;
    qmv::CUcrMpConfig config;
    std::unique_ptr<qmv::MpFlowContext> ctx;
    std::unique_ptr<qmv::CMpDeviceReset> reset;
    std::unique_ptr<qmv::CMpFlow_Flash> flash;
};

Line& TheLine() {
    static Line* line = [] {
        auto* l = new Line;
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "qmv-bench-flash-XXXXXX").string();
        l->dir = std::string(::mkdtemp(tmpl.data())) + "/line";
        ::setenv("QMV_SIM_TIME_SCALE", "1000", 1);
        ::setenv(qmv::sim::kWorldEnv, l->dir.c_str(), 1);
        if (!qmv::sim::World::Create(l->dir, 1, 7, false, 1.0).empty()) {
            Fail("cannot create the simulated line in " + l->dir);
        }
        qmv::sim::World w(l->dir);
        std::string id;
        if (!w.PlugReader({1, 1, 0}, "flash2", 0, 0, &id).empty()) {
            Fail("cannot plug the reader");
        }
        l->flashFile = w.FlashPath(id);
        if (!qmv::UseSimulatedWorld(l->dir) ||
            qmv::ZULib_LoadFrom(l->table, QMV_SIM_LIB_DIR) == 0) {
            Fail("cannot load the simulated library from " QMV_SIM_LIB_DIR);
        }
        qmv::ZULib_Resolve(l->table);
        qmv::StationClock::SetScale(1000.0);
        l->config.m_flashData.resize(kImageBytes);
        for (size_t i = 0; i < kImageBytes; ++i) {
            l->config.m_flashData[i] = static_cast<uint8_t>(i * 13 + i / 256);
        }
        l->ctx = std::make_unique<qmv::MpFlowContext>(l->host, l->config);
        l->ctx->ch.m_pLib = &l->table;
        l->reset = std::make_unique<qmv::CMpDeviceReset>(*l->ctx);
        l->flash = std::make_unique<qmv::CMpFlow_Flash>(*l->ctx, *l->reset);
        return l;
    }();
    return *line;
}

void BM_StationProgramAndVerify(benchmark::State& state) {
    Line& l = TheLine();
    for (auto _ : state) {
        if (l.flash->MP_UpdateFlash() != 1) {
            state.SkipWithError(
                ("MP_UpdateFlash failed, text " + std::to_string(l.host.lastError)).c_str());
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImageBytes);
}

// The same bytes written over the start of the same chip file and read back
// and compared, with plain pwrite and pread.
void BM_DirectWriteAndRead(benchmark::State& state) {
    Line& l = TheLine();
    std::vector<uint8_t> back(kImageBytes);
    for (auto _ : state) {
        const int fd = ::open(l.flashFile.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0 ||
            ::pwrite(fd, l.config.m_flashData.data(), kImageBytes, 0) !=
                static_cast<ssize_t>(kImageBytes) ||
            ::pread(fd, back.data(), kImageBytes, 0) != static_cast<ssize_t>(kImageBytes) ||
            std::memcmp(back.data(), l.config.m_flashData.data(), kImageBytes) != 0) {
            state.SkipWithError("direct write or read failed");
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImageBytes);
}

BENCHMARK(BM_StationProgramAndVerify)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectWriteAndRead)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    qmv::bench::FigureReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // Both in their own unit: milliseconds and microseconds.
    const double station = reporter.Of("BM_StationProgramAndVerify").real * 1000.0;
    const double direct = reporter.Of("BM_DirectWriteAndRead").real;
    if (station > 0 && direct > 0) {
        std::printf("\nprogram and verify %.0f us, the chip file's own write and read %.1f us\n",
                    station, direct);
        qmv::bench::PrintFigure("flash_program_verify/direct_file_io", station / direct,
                                "<=", 10.0);
    }
    if (Line* l = &TheLine(); l != nullptr) {
        std::error_code ec;
        std::filesystem::remove_all(std::filesystem::path(l->dir).parent_path(), ec);
    }
    return 0;
}
