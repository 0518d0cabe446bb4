// Loading and saving a large config.ini, and trace lines from many threads.
//
// Each figure has a floor beside it on the same data: reading and writing the
// same bytes with plain file I/O, and formatting the same trace line without
// the file, so the reports read as ratios rather than machine-dependent times.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "config/IniFile.h"
#include "log/Trace.h"
#include "platform/FileHelpers.h"

namespace {

using qmv::CIniFile;

std::string BenchDir() {
    static const std::string dir = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qmv-bench-XXXXXX").string();
        std::string d = ::mkdtemp(tmpl.data());
        return d + "/";
    }();
    return dir;
}

// 10,000 keys in 100 sections, in the shapes config.ini holds.
const std::string& LargeIniPath() {
    static const std::string path = [] {
        std::string text = ";benchmark data\r\n";
        for (int s = 0; s < 100; ++s) {
            text += "[Section " + std::to_string(s) + "]\r\n";
            for (int k = 0; k < 100; ++k) {
                text += "Key " + std::to_string(k) + "=" + std::to_string(s * 1000 + k) +
                        ",0x1A2B,SN" + std::to_string(k) + "\r\n";
            }
            text += "\r\n";
        }
        const std::string p = BenchDir() + "large.ini";
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }();
    return path;
}

void BM_IniLoad10k(benchmark::State& state) {
    for (auto _ : state) {
        CIniFile ini(LargeIniPath());
        benchmark::DoNotOptimize(ini.Load());
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_IniLoad10k)->Unit(benchmark::kMillisecond);

void BM_IniLookup10k(benchmark::State& state) {
    CIniFile ini(LargeIniPath());
    ini.Load();
    int i = 0;
    for (auto _ : state) {
        const std::string sec = "section " + std::to_string(i % 100);
        const std::string key = "KEY " + std::to_string((i * 7) % 100);
        benchmark::DoNotOptimize(ini.GetInt(sec, key, 0));
        ++i;
    }
}
BENCHMARK(BM_IniLookup10k);

void BM_IniSave10k(benchmark::State& state) {
    CIniFile ini(LargeIniPath());
    ini.Load();
    ini.SetPath(BenchDir() + "saved.ini");
    for (auto _ : state) {
        benchmark::DoNotOptimize(ini.Save());
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_IniSave10k)->Unit(benchmark::kMillisecond);

// Floor: the same bytes read, then written the same safe way (temporary
// file, sync, rename), with no parsing.
void BM_RawReadReplace10k(benchmark::State& state) {
    for (auto _ : state) {
        std::ifstream in(LargeIniPath(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        benchmark::DoNotOptimize(qmv::ReplaceFileAtomically(BenchDir() + "raw.ini", bytes));
    }
}
BENCHMARK(BM_RawReadReplace10k)->Unit(benchmark::kMillisecond);

void BM_IniParseInMemory10k(benchmark::State& state) {
    std::ifstream in(LargeIniPath(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (auto _ : state) {
        CIniFile ini;
        benchmark::DoNotOptimize(ini.LoadFromText(bytes));
        benchmark::DoNotOptimize(ini.ToText());
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_IniParseInMemory10k)->Unit(benchmark::kMillisecond);

void BM_TraceLines(benchmark::State& state) {
    if (state.thread_index() == 0) {
        qmv::SetProgramDir(BenchDir());
        qmv::TraceOpen(state.range(0) != 0 ? 0xFF : 0);
    }
    // The trace is safe to use while another thread opens or closes it.
    qmv::CTraceScope scope("CUcrMpThread::OnNormalMpTestChip", qmv::LOG_CAT_MP);
    int i = 0;
    for (auto _ : state) {
        qmv::TracePrint(scope, "worker line %d value %04X of %s\n", i++, 0x1A2Bu, "reader");
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        qmv::TraceClose();
    }
}
// range 1: lines written; range 0: the category is off (the common case on a line).
BENCHMARK(BM_TraceLines)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_TraceLines)->Arg(0)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
