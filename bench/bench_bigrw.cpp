// The big random write/read test of the burn-in on a simulated card, through
// the station's binding and the simulated library, beside dd writing and
// reading the same card image with 64 KiB blocks. Neither syncs: the
// simulated library writes to the image without fsync, so dd runs without
// conv=fsync or oflag=sync. Both move the same number of bytes per run (one
// write and one read of every block); the summary prints MB/s and the ratio
// station / dd.
//
// A third row says where the difference goes: the same blocks (same random
// sectors and bytes, same compare) written and read with pwrite/pread on the
// image directly, without the library. station / direct is the cost of the
// library calls; direct / dd that of the test itself (random sectors that are
// not page aligned, and the compare that dd does not do).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BenchFigures.h"
#include "platform/SystemPaths.h"
#include "reader/MpFun.h"
#include "reader/VklFun.h"
#include "reader/WorkerRandom.h"
#include "reader/ZuLib.h"
#include "sim/World.h"

extern char** environ;

namespace {

constexpr int64_t kCardMb = 256;
constexpr int32_t kCycles = 2048;  // 128 MiB written and read per run
constexpr int64_t kBytesPerRun = int64_t{kCycles} * qmv::CVklFun::kBigBytes * 2;
constexpr uint8_t kSdLun = 2;  // the SD slot of the default reader

// The worker's side: no panel, USB, a generator of its own.
class BenchServices : public qmv::WorkerServices {
public:
    qmv::PostTarget* ResultPanel() override { return nullptr; }
    void PostErrorText(uint32_t textId) override { ++errors, lastError = textId; }
    void PostWarningText(uint32_t) override {}
    bool IsReaderAssigned() override { return true; }
    int32_t PhyType() override { return 0; }
    bool IsFileTestSelected() override { return false; }
    int32_t Rand() override { return random.Next(); }

    qmv::WorkerRandom random{20240601};
    int errors = 0;
    uint32_t lastError = 0;
};

struct Line {
    std::string dir;
    std::string image;
    qmv::ZuLibTable table;
    qmv::ReaderChannel ch;
    BenchServices svc;
    std::unique_ptr<qmv::CMpFun> mp;
    std::unique_ptr<qmv::CVklFun> vkl;
};

void Fail(const std::string& why) {
    std::fprintf(stderr, "bench_bigrw: %s\n", why.c_str());
    std::exit(1);
}

Line* g_line = nullptr;

// A world with one reader and one SD card, opened as a worker opens it.
Line& TheLine() {
    static Line* line = [] {
        auto* l = new Line;
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "qmv-bench-bigrw-XXXXXX").string();
        l->dir = std::string(::mkdtemp(tmpl.data())) + "/line";
        if (!qmv::sim::World::Create(l->dir, 1, 7, false, 1.0).empty()) {
            Fail("cannot create the simulated line in " + l->dir);
        }
        qmv::sim::World w(l->dir);
        std::string id;
        const qmv::sim::Address at{1, 1, 0};
        qmv::sim::InsertSpec card;
        card.kind = "SD";
        card.capacityMb = kCardMb;
        if (!w.ChangeSettings(std::nullopt, 0, std::nullopt).empty() ||
            !w.PlugReader(at, "default", 0, 0, &id).empty() || !w.Insert(at, card).empty()) {
            Fail("cannot plug the reader or insert the card");
        }
        l->image = w.CardImagePath(id, kSdLun);
        if (!qmv::UseSimulatedWorld(l->dir) ||
            qmv::ZULib_LoadFrom(l->table, QMV_SIM_LIB_DIR) == 0) {
            Fail("cannot load the simulated library from " QMV_SIM_LIB_DIR);
        }
        qmv::ZULib_Resolve(l->table);
        l->ch.m_pLib = &l->table;
        l->mp = std::make_unique<qmv::CMpFun>(l->ch, l->svc);
        l->vkl = std::make_unique<qmv::CVklFun>(l->ch, l->svc);
        if (l->mp->MP_OpenLunEx(kSdLun) != 1) {
            Fail("cannot open the card's unit");
        }
        g_line = l;
        return l;
    }();
    return *line;
}

bool RunDd(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"dd"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back("status=none");
    std::vector<char*> argv;
    for (std::string& a : all) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "dd", nullptr, nullptr, argv.data(), environ) != 0) {
        return false;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_StationBigRw(benchmark::State& state) {
    Line& l = TheLine();
    for (auto _ : state) {
        if (l.vkl->VKL_CheckCardWithBigRw(kCycles) != 1) {
            state.SkipWithError("VKL_CheckCardWithBigRw failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * kBytesPerRun);
}
BENCHMARK(BM_StationBigRw)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_DdSameImage(benchmark::State& state) {
    Line& l = TheLine();
    const std::string count = "count=" + std::to_string(kCycles);
    for (auto _ : state) {
        if (!RunDd({"if=/dev/zero", "of=" + l.image, "bs=64k", count, "conv=notrunc"}) ||
            !RunDd({"if=" + l.image, "of=/dev/null", "bs=64k", count})) {
            state.SkipWithError("dd failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * kBytesPerRun);
}
BENCHMARK(BM_DdSameImage)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_DirectSameBlocks(benchmark::State& state) {
    Line& l = TheLine();
    const int fd = ::open(l.image.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        state.SkipWithError("cannot open the image");
        return;
    }
    uint32_t last = 0;
    if (l.vkl->Zu().VKL_GetLastLba(last) == 0) {
        state.SkipWithError("no capacity");
        return;
    }
    qmv::WorkerRandom random{20240601};
    std::vector<uint8_t> pattern(qmv::CVklFun::kBigBytes);
    std::vector<uint8_t> back(qmv::CVklFun::kBigBytes);
    const size_t n = pattern.size();
    for (auto _ : state) {
        for (int32_t c = 0; c < kCycles; ++c) {
            const int value = random.Next() * 255 / 32767;
            const uint32_t lba = static_cast<uint32_t>(random.Next()) * (last - 128) / 32767;
            std::memset(pattern.data(), value, n);
            const off_t at = static_cast<off_t>(uint64_t{lba} * 512);
            if (::pwrite(fd, pattern.data(), n, at) != static_cast<ssize_t>(n) ||
                ::pread(fd, back.data(), n, at) != static_cast<ssize_t>(n)) {
                state.SkipWithError("pwrite or pread failed");
                break;
            }
            for (size_t off = 0; off < n; off += 4096) {
                if (std::memcmp(back.data() + off, pattern.data(), 4096) != 0) {
                    state.SkipWithError("compare failed");
                    break;
                }
            }
        }
    }
    ::close(fd);
    state.SetBytesProcessed(state.iterations() * kBytesPerRun);
}
BENCHMARK(BM_DirectSameBlocks)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    qmv::bench::FigureReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto station = reporter.Of("BM_StationBigRw");
    const auto dd = reporter.Of("BM_DdSameImage");
    const auto direct = reporter.Of("BM_DirectSameBlocks");
    std::printf("\nbig random test, %lld MiB card, %d blocks of 64 KiB written and read:\n",
                static_cast<long long>(kCardMb), kCycles);
    std::printf("  station  %8.1f MB/s (wall), %7.1f ms CPU a run\n", station.bytesPerSecond / 1e6,
                station.cpu);
    std::printf("  dd       %8.1f MB/s (wall)\n", dd.bytesPerSecond / 1e6);
    std::printf(
        "  direct   %8.1f MB/s (wall), %7.1f ms CPU a run  (same blocks, pwrite/pread, "
        "no library)\n",
        direct.bytesPerSecond / 1e6, direct.cpu);
    if (direct.bytesPerSecond > 0 && dd.bytesPerSecond > 0) {
        std::printf("  direct / dd = %.2f  (random unaligned blocks and the compare)\n",
                    direct.bytesPerSecond / dd.bytesPerSecond);
    }
    if (station.bytesPerSecond > 0 && dd.bytesPerSecond > 0) {
        qmv::bench::PrintFigure("bigrw_station/dd_wall", station.bytesPerSecond / dd.bytesPerSecond,
                                ">=", 0.9);
    }
    if (station.cpu > 0 && direct.cpu > 0) {
        // CPU a run, so the figure is a speed: direct's CPU over the station's.
        qmv::bench::PrintFigure("bigrw_station/direct_cpu", direct.cpu / station.cpu, ">=", 0.9);
    }
    if (station.bytesPerSecond > 0 && direct.bytesPerSecond > 0) {
        qmv::bench::PrintFigure("bigrw_station/direct_wall",
                                station.bytesPerSecond / direct.bytesPerSecond, ">=", 0.9);
    }
    if (g_line != nullptr) {
        std::error_code ec;
        std::filesystem::remove_all(std::filesystem::path(g_line->dir).parent_path(), ec);
    }
    benchmark::Shutdown();
    return 0;
}
