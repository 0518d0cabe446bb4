#include "reader/ZuLib.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "log/Trace.h"
#include "platform/FileHelpers.h"
#include "platform/TextCodec.h"
#include "reader/ZuFun.h"

extern char** environ;

namespace qmv {
namespace {

namespace fs = std::filesystem;

// The export of every entry in record order, written out independently of the
// binding's own list.
const char* const kRecordOrder[64] = {
    "ZUOpenVklUsbDisk",
    "ZUOpenVklUsbStor",
    "ZUOpenSCReader",
    "ZUOpenVklPcieDisk",
    "ZUOpenVklPcieStor",
    "ZUGetHandleInst",
    "ZUGetInstHandle",
    "ZUClose",
    "ZUInquiry",
    "ZURead10",
    "ZUWrite10",
    "ZUTestUnityReady",
    "ZUReadCapacity",
    "ZUModeSense6",
    "ZUReadStatus",
    "ZUPpStatus",
    "ZUCardStatus",
    "ZUReadMem",
    "ZUWriteMem",
    "ZUPpRead10",
    "ZUPpWrite10",
    "ZUReadEeprom",
    "ZUWriteEeprom",
    "ZUReadEfuse",
    "ZUWriteEfuse",
    "ZUReadLdo",
    "ZUWriteLdo",
    "ZUSwReset",
    "ZUResetRom",
    "ZURst2FlashCode",
    "ZUSetScsiOpLun",
    "ZUGetPath",
    "ZUSwReset",
    "ZUWriteFlash",
    "ZUReadFlash",
    "ZUEraseFlash",
    "ZURst2FlashCode",
    "ZUWriteFlash2",
    "ZUReadFlash2",
    "ZUEraseFlash2",
    "ZUGetLunDrive",
    "ZUDmGetPID",
    "ZUDmEraseFlash",
    "ZUDmWriteFlashWithRetry",
    "ZUDmVerifyFlashWithRetry",
    "ZUDmWriteFlash",
    "ZUDmVerifyFlash",
    "ZUDmResetFlash",
    "ZUDmResetRom",
    "ZUSleInit",
    "ZUSleUninit",
    "ZUSleGetCardType",
    "ZUSle4442Read",
    "ZUSle4442Write",
    "ZUSle4442VerifyPSC",
    "ZUSle4442ChangePSC",
    "ZUSle4428Read",
    "ZUSle4428Write",
    "ZUSle4428VerifyPSC",
    "ZUSle4428ChangePSC",
    "ZUSSCGetStatus",
    "ZUGetBusWidth",
    "ZUSetLed",
    "ZUGetCardType",
};

// Exports that the partial fake library leaves out.
const std::set<std::string> kLeftOut = {"ZUSwReset", "ZUGetBusWidth", "ZUSetLed"};

std::string DirOf(const char* file) {
    return fs::path(file).parent_path().string();
}

const std::string kCompleteDir = DirOf(QMV_FAKE_ZULIB_COMPLETE);
const std::string kPartialDir = DirOf(QMV_FAKE_ZULIB_PARTIAL);

class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "qmv-zulib-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

size_t BoundCount(const ZuLibTable& t) {
    size_t n = 0;
    for (const ZuLibEntry& e : ZuLibEntries()) {
        n += e.get(t) != nullptr ? 1 : 0;
    }
    return n;
}

ZuAnyFn Sentinel(size_t i) {
    return reinterpret_cast<ZuAnyFn>(static_cast<uintptr_t>(0x1000 + 16 * i));
}

// A table with every entry set to a different address that is never called.
ZuLibTable Garbage() {
    ZuLibTable t;
    size_t i = 0;
    for (const ZuLibEntry& e : ZuLibEntries()) {
        e.set(t, Sentinel(i++));
    }
    return t;
}

// ---------------------------------------------------------------- the table

TEST(ZuLibTableTest, EntriesFollowTheRecordOrder) {
    const auto entries = ZuLibEntries();
    ASSERT_EQ(entries.size(), 64u);
    std::set<std::string> exports;
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(entries[i].nRecord, static_cast<int>(i + 1));
        EXPECT_STREQ(entries[i].pszExport, kRecordOrder[i]);
        const std::string expectedField = i + 1 == 33   ? "ZUSwReset_33"
                                          : i + 1 == 37 ? "ZURst2FlashCode_37"
                                                        : kRecordOrder[i];
        EXPECT_EQ(entries[i].pszField, expectedField);
        exports.insert(entries[i].pszExport);
    }
    EXPECT_EQ(exports.size(), 62u);
    // Nothing in the record but the module handle and the 64 entries.
    EXPECT_EQ(sizeof(ZuLibTable), 65 * sizeof(void*));
}

TEST(ZuLibTableTest, EachEntryReachesItsOwnField) {
    const auto entries = ZuLibEntries();
    for (size_t i = 0; i < entries.size(); ++i) {
        ZuLibTable t;
        entries[i].set(t, Sentinel(i));
        EXPECT_EQ(BoundCount(t), 1u) << entries[i].pszField;
        EXPECT_EQ(entries[i].get(t), Sentinel(i)) << entries[i].pszField;
    }
    // A few fields by name, including the second bindings.
    const ZuLibTable t = Garbage();
    EXPECT_EQ(reinterpret_cast<ZuAnyFn>(t.ZUOpenVklUsbDisk), Sentinel(0));
    EXPECT_EQ(reinterpret_cast<ZuAnyFn>(t.ZURead10), Sentinel(9));
    EXPECT_EQ(reinterpret_cast<ZuAnyFn>(t.ZUSwReset), Sentinel(27));
    EXPECT_EQ(reinterpret_cast<ZuAnyFn>(t.ZURst2FlashCode), Sentinel(29));
    EXPECT_EQ(reinterpret_cast<ZuAnyFn>(t.ZUSwReset_33), Sentinel(32));
    EXPECT_EQ(reinterpret_cast<ZuAnyFn>(t.ZURst2FlashCode_37), Sentinel(36));
    EXPECT_EQ(reinterpret_cast<ZuAnyFn>(t.ZUGetCardType), Sentinel(63));
}

TEST(ZuLibTableTest, CallingANullEntryFails) {
    ZuLibTable t;
    EXPECT_EQ(ZuCall(&t, &ZuLibTable::ZUSetLed, 1, 1, 1), 0);
    EXPECT_EQ(ZuCall(static_cast<const ZuLibTable*>(nullptr), &ZuLibTable::ZUSetLed, 1, 1, 1), 0);
    uint32_t index = 0;
    EXPECT_EQ(ZuCall(&t, &ZuLibTable::ZUOpenVklUsbDisk, &index), 0);  // no handle
}

// ---------------------------------------------------------------- loading

TEST(ZuLibLoadTest, MissingLibraryLeavesEveryEntryNull) {
    TempDir empty;
    for (const std::string& dir : {empty.Path(), empty.Path() + "/", std::string(),
                                   std::string("relative/dir"), kCompleteDir + "/missing"}) {
        SCOPED_TRACE(dir);
        ZuLibTable t = Garbage();
        EXPECT_EQ(ZULib_LoadFrom(t, dir), 0);
        EXPECT_EQ(t.m_hModule, nullptr);
        EXPECT_EQ(ZULib_Resolve(t), 1);
        EXPECT_EQ(BoundCount(t), 0u);
        ZULib_Free(t);
    }
}

TEST(ZuLibLoadTest, CompleteLibraryBindsAll64ByName) {
    ZuLibTable t;
    ASSERT_EQ(ZULib_LoadFrom(t, kCompleteDir), 1);
    ASSERT_NE(t.m_hModule, nullptr);
    std::string problem;
    EXPECT_EQ(ZULib_Resolve(t, &problem), 1);
    EXPECT_EQ(problem, "");
    for (const ZuLibEntry& e : ZuLibEntries()) {
        EXPECT_EQ(e.get(t), reinterpret_cast<ZuAnyFn>(::dlsym(t.m_hModule, e.pszExport)))
            << e.pszField;
    }
    EXPECT_EQ(BoundCount(t), 64u);
    // The second bindings share the address of the first ones.
    EXPECT_EQ(t.ZUSwReset, t.ZUSwReset_33);
    EXPECT_EQ(t.ZURst2FlashCode, t.ZURst2FlashCode_37);
    EXPECT_NE(reinterpret_cast<ZuAnyFn>(t.ZUSwReset), reinterpret_cast<ZuAnyFn>(t.ZUResetRom));

    // Calls reach the right functions.
    uint32_t index = 0;
    EXPECT_EQ(t.ZUOpenVklUsbStor(&index), 0x104);
    ReaderChannel ch;
    ch.m_pLib = &t;
    ch.m_hDev = t.ZUOpenVklUsbDisk(&index);
    ch.m_nOpenType = kOpenTypeDisk;
    EXPECT_EQ(ch.m_hDev, 0x103);
    CZuFun fun(ch, 6);
    EXPECT_EQ(fun.ZUFun_GetStatus(), 1);
    EXPECT_EQ(ch.m_Status[7], 0x3B);
    EXPECT_EQ(ch.m_PpStatus[29], 0x48);
    uint32_t last = 0;
    EXPECT_EQ(fun.VKL_GetLastLba(last), 1);
    EXPECT_EQ(last, 0x003AFFFFu);
    uint8_t sector[512] = {};
    EXPECT_EQ(fun.ZUFun_Read10(0, 1, sector, sizeof(sector)), 1);
    EXPECT_EQ(sector[0], 'P');
    EXPECT_EQ(CZuFun(ch, 5).ZUFun_Read10(0, 1, sector, sizeof(sector)), 1);
    EXPECT_EQ(sector[0], 'R');
    EXPECT_EQ(fun.ZUFun_CheckBusWidth(4), 1);
    EXPECT_EQ(fun.ZUFun_CheckBusWidthByReg(4), 1);
    EXPECT_EQ(ZuCall(&t, &ZuLibTable::ZUSetLed, ch.m_hDev, 1, 1), 1);
    EXPECT_EQ(fun.ZUFun_Close(), 1);

    ZULib_Free(t);
    EXPECT_EQ(t.m_hModule, nullptr);
    EXPECT_EQ(BoundCount(t), 0u);
}

TEST(ZuLibLoadTest, MissingExportsFailOnlyTheirOperations) {
    TempDir station;
    const std::string savedDir = GetProgramDir();
    SetProgramDir(station.Path());
    TraceOpen(LOG_CAT_STATION);

    ZuLibTable t;
    ASSERT_EQ(ZULib_LoadFrom(t, kPartialDir), 1);
    std::string problem;
    EXPECT_EQ(ZULib_Resolve(t, &problem), 1);
    // The operator is told what the readers would otherwise fail without a word about.
    EXPECT_EQ(problem, "The reader library " + kPartialDir +
                           "/libZuCRLib.so lacks 3 of its 62 exports (ZUSwReset, ZUGetBusWidth, "
                           "ZUSetLed): every reader operation that needs one of them fails.");
    const std::string tracePath = TraceFilePath();
    TraceClose();
    SetProgramDir(savedDir);

    for (const ZuLibEntry& e : ZuLibEntries()) {
        EXPECT_EQ(e.get(t) == nullptr, kLeftOut.count(e.pszExport) == 1) << e.pszField;
    }
    EXPECT_EQ(BoundCount(t), 60u);

    ReaderChannel ch;
    ch.m_pLib = &t;
    uint32_t index = 0;
    ch.m_hDev = t.ZUOpenVklUsbDisk(&index);
    CZuFun fun(ch, 6);
    EXPECT_EQ(fun.ZUFun_GetStatus(), 1);
    EXPECT_EQ(fun.ZUFun_CheckBusWidth(4), 0);       // ZUGetBusWidth is missing
    EXPECT_EQ(fun.ZUFun_CheckBusWidthByReg(4), 1);  // the registers still tell
    EXPECT_EQ(ZuCall(&t, &ZuLibTable::ZUSetLed, ch.m_hDev, 1, 1), 0);
    uint8_t buf[16] = {};
    EXPECT_EQ(ZuCall(&t, &ZuLibTable::ZUSwReset, ch.m_hDev, buf, 16), 0);
    EXPECT_EQ(ZuCall(&t, &ZuLibTable::ZURst2FlashCode_37, ch.m_hDev, 1), 1);
    ZULib_Free(t);

    // The trace names what is missing.
    std::string bytes;
    ASSERT_TRUE(ReadWholeFile(tracePath, bytes));
    std::u16string units;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
        units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                              static_cast<unsigned char>(bytes[i + 1]) << 8));
    }
    const std::string trace = Utf16ToUtf8(units);
    EXPECT_NE(trace.find("reader library loaded: " + kPartialDir + "/libZuCRLib.so"),
              std::string::npos);
    EXPECT_NE(trace.find("entry 28: export ZUSwReset missing"), std::string::npos);
    EXPECT_NE(trace.find("entry 33: export ZUSwReset missing"), std::string::npos);
    EXPECT_NE(trace.find("entry 63: export ZUSetLed missing"), std::string::npos);
    EXPECT_NE(trace.find("60 of 64 entries bound"), std::string::npos);
    EXPECT_NE(trace.find(problem), std::string::npos);
    EXPECT_EQ(trace.find("export ZUSetScsiOpLun missing"), std::string::npos);
}

TEST(ZuLibLoadTest, LoadingAgainReplacesTheModule) {
    ZuLibTable t;
    ASSERT_EQ(ZULib_LoadFrom(t, kCompleteDir), 1);
    ZULib_Resolve(t);
    ASSERT_NE(t.ZUSetLed, nullptr);

    ASSERT_EQ(ZULib_LoadFrom(t, kPartialDir), 1);
    ZULib_Resolve(t);
    EXPECT_EQ(t.ZUSetLed, nullptr);
    EXPECT_EQ(BoundCount(t), 60u);

    // A failed load still drops the module loaded before.
    TempDir empty;
    EXPECT_EQ(ZULib_LoadFrom(t, empty.Path()), 0);
    EXPECT_EQ(t.m_hModule, nullptr);
    ZULib_Resolve(t);
    EXPECT_EQ(BoundCount(t), 0u);
}

// ---------------------------------------------------------------- executable directory

// Runs a program with extra environment variables; returns its standard output.
std::string RunWithEnv(const std::string& program, const std::vector<std::string>& extraEnv) {
    std::vector<std::string> env(extraEnv);
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "LD_LIBRARY_PATH=", 16) != 0) {
            env.emplace_back(*e);
        }
    }
    std::vector<char*> envp;
    for (std::string& s : env) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    std::string prog = program;
    char* argv[] = {prog.data(), nullptr};

    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string text;
    if (rc == 0) {
        char buf[256];
        ssize_t n;
        while ((n = ::read(out[0], buf, sizeof(buf))) > 0) {
            text.append(buf, static_cast<size_t>(n));
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << program;
    }
    ::close(out[0]);
    EXPECT_EQ(rc, 0) << program;
    return text;
}

TEST(ZuLibLoadTest, LibraryComesFromTheExecutableDirectoryOnly) {
    TempDir tmp;
    const fs::path withLib = fs::path(tmp.Path()) / "with-library";
    const fs::path without = fs::path(tmp.Path()) / "without-library";
    fs::create_directories(withLib);
    fs::create_directories(without);
    for (const fs::path& dir : {withLib, without}) {
        fs::copy_file(QMV_ZULIB_PROBE, dir / "probe");
    }
    fs::copy_file(QMV_FAKE_ZULIB_COMPLETE, withLib / "libZuCRLib.so");

    // Beside the program: loaded and bound.
    EXPECT_EQ(RunWithEnv((withLib / "probe").string(), {}), "loaded=1 bound=64\n");
    // Only on the library search path: not loaded, and every entry null.
    EXPECT_EQ(RunWithEnv((without / "probe").string(),
                         {"LD_LIBRARY_PATH=" + kCompleteDir + ":" + withLib.string()}),
              "loaded=0 bound=0\n");
}

}  // namespace
}  // namespace qmv
