// Runs the station program the way an operator or a script starts it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "../../tools/ChildProcess.h"
#include "app/InstanceLock.h"

namespace qmv {
namespace {

using test::Child;
using test::Finished;

class Station : public Child {
public:
    explicit Station(std::vector<std::string> args) : Child(QMV_BINARY, std::move(args)) {}
};

Finished RunToEnd(std::vector<std::string> args) {
    return Station(std::move(args)).Finish();
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class StationProcess : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qmv-app-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string File(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;
};

TEST_F(StationProcess, SettingsOnlyStartOnAnEmptyDirectory) {
    const Finished r = RunToEnd({"-s", "--station-dir", dir_});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::filesystem::exists(File("config.ini")));
    EXPECT_EQ(ReadAll(File("qmv.log")), "\xFF\xFE");
    EXPECT_NE(r.out.find("config.ini saved"), std::string::npos) << r.out;
    EXPECT_TRUE(r.err.ends_with("result code 0\n")) << r.err;
}

TEST_F(StationProcess, SettingsOnlyStartKeepsEveryKeyInCanonicalForm) {
    WriteAll(File("config.ini"),
             "#written by hand\n[Line Notes]\nowner = Ann\nflag\n[QMV Config]\nView Num=3\n"
             "Unknown Key=x;y\n[QMV Config]\n");
    const Finished r = RunToEnd({"--station-dir", dir_, "-s"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadAll(File("config.ini")),
              ";written by hand\r\n\r\n[Line Notes]\r\nowner = Ann\r\nflag\r\n\r\n"
              "[QMV Config]\r\nView Num=3\r\nUnknown Key=x;y\r\n\r\n[QMV Config]\r\n\r\n");
}

TEST_F(StationProcess, SecondStartOnTheSameDirectoryTouchesNothing) {
    InstanceLock running;
    ASSERT_EQ(running.Acquire(dir_ + "/"), InstanceLock::Result::Acquired);
    const Finished r = RunToEnd({"-s", "--station-dir", dir_});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "QMV is already running!\n");
    EXPECT_FALSE(std::filesystem::exists(File("config.ini")));
    EXPECT_FALSE(std::filesystem::exists(File("qmv.log")));
    running.Release();
    EXPECT_EQ(RunToEnd({"-s", "--station-dir", dir_}).status, 0);
    EXPECT_TRUE(std::filesystem::exists(File("config.ini")));
}

TEST_F(StationProcess, ReadOnlyConfigIsMadeWritableAndSaved) {
    WriteAll(File("config.ini"), "[QMV Config]\nView Num=2\n");
    ::chmod(File("config.ini").c_str(), 0444);
    const Finished r = RunToEnd({"-s", "--station-dir", dir_});
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(::stat(File("config.ini").c_str(), &st), 0);
    EXPECT_NE(st.st_mode & S_IWUSR, 0u);
    EXPECT_EQ(ReadAll(File("config.ini")), "[QMV Config]\r\nView Num=2\r\n\r\n");
}

// A config.ini that cannot be read whole is never run on, in part or with
// defaults for the rest, and never written over: the start says which line
// or why, and ends with status 2; the file and the serial journal stay as
// they were.
TEST_F(StationProcess, AConfigThatCannotBeReadWholeStopsTheStartAndIsLeftAsItIs) {
    const struct {
        const char* name;
        std::string bytes;  // empty: a FIFO instead of a file
        const char* said;
    } cases[] = {
        {"a tab-indented key",
         std::string("[QMV Config]\r\nView Num=4\r\n[QMV EFFFEE]\r\nUpdate FLASH=1\r\n"
                     "\tFLASH File=flash.bin\r\nFLASH Serial Number=SN000041\r\n"),
         "line 5 (in [QMV EFFFEE]) begins with a tab (0x09)"},
        {"a NUL line",
         std::string("[QMV EFFFEE]\r\nFF SNMode=1\r\n\0\r\nFLASH Serial Number=SN1\r\n", 48),
         "line 3 (in [QMV EFFFEE]) begins with a NUL byte (0x00)"},
        {"binary bytes before any section", std::string("\x01\x02\x03\r\n[QMV Config]\r\n"),
         "line 1 begins with a control character (0x01)"},
        {"a FIFO", std::string(), "it is not a regular file"},
    };
    const std::string journal = "FLASH\tSN000044\t" + std::string("0000000") + "\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(File("config.ini"));
        if (c.bytes.empty()) {
            ASSERT_EQ(::mkfifo(File("config.ini").c_str(), 0644), 0);
        } else {
            WriteAll(File("config.ini"), c.bytes);
        }
        WriteAll(File("serials.journal"), journal);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"-s", "--station-dir", dir_},
              std::vector<std::string>{"--headless", "--station-dir", dir_}}) {
            SCOPED_TRACE(args[0]);
            const Finished r = RunToEnd(args);
            EXPECT_EQ(r.status, 2) << r.err;
            EXPECT_NE(r.err.find("qmv: cannot use " + File("config.ini") + ": " + c.said),
                      std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find("the file is left as it is"), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("result code"), std::string::npos) << r.err;
            EXPECT_EQ(r.out.find("Settings initialised"), std::string::npos) << r.out;
            if (!c.bytes.empty()) {
                EXPECT_EQ(ReadAll(File("config.ini")), c.bytes);
            }
            EXPECT_EQ(ReadAll(File("serials.journal")), journal);
            EXPECT_FALSE(std::filesystem::exists(File("config.ini.bak")));
        }
        // Nor does it show serial numbers it could only guess.
        if (!c.bytes.empty()) {
            const Finished shown = RunToEnd({"--show-serials", "--station-dir", dir_});
            EXPECT_EQ(shown.status, 2);
            EXPECT_EQ(shown.out, "");
            EXPECT_NE(shown.err.find(c.said), std::string::npos) << shown.err;
        }
    }
}

TEST_F(StationProcess, EnabledTraceStartsWithTheApplicationScope) {
    WriteAll(File("config.ini"), "[QMV Log]\r\nLogCategory=255\r\n");
    const Finished r = RunToEnd({"-s", "--station-dir", dir_});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string trace;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
        if (std::regex_match(e.path().filename().string(), std::regex(R"(qmv_\d{14}\.log)"))) {
            trace = ReadAll(e.path().string());
        }
    }
    ASSERT_GE(trace.size(), 2u);
    std::string ascii;  // the UTF-16LE text, ASCII only
    for (size_t i = 2; i + 1 < trace.size(); i += 2) {
        ascii.push_back(trace[i]);
    }
    EXPECT_TRUE(std::regex_search(
        ascii, std::regex(R"(^\([0-9A-F]+-\d+\):CQMV_2010App::InitInstance:> START --->>>\r\n)")))
        << ascii;
    EXPECT_TRUE(
        std::regex_search(ascii, std::regex(R"(:> Qmv\(\d\.\d\d\) started on \w{3} \w{3} )")))
        << ascii;
    EXPECT_NE(ascii.find("CQMV_2010App::InitInstance:> EXIT <<<---\r\n"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(File("qmv.log")));
}

// A config.ini managed elsewhere and linked into the station directory stays
// a link, and the file it names gets the save.
TEST_F(StationProcess, ALinkedConfigIsSavedThroughTheLink) {
    std::filesystem::create_directories(File("managed"));
    WriteAll(File("managed/line.ini"), "[QMV Config]\nView Num=3\n");
    std::filesystem::create_symlink("managed/line.ini", File("config.ini"));
    const Finished r = RunToEnd({"-s", "--station-dir", dir_});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::filesystem::is_symlink(File("config.ini")));
    EXPECT_EQ(ReadAll(File("managed/line.ini")), "[QMV Config]\r\nView Num=3\r\n\r\n");
    for (const auto& e : std::filesystem::directory_iterator(File("managed"))) {
        EXPECT_EQ(e.path().filename(), "line.ini");  // no temporary file left
    }
}

// A password written in the clear (by hand, or by an older station) is on
// disk only as its hash once the station has started, even if it is killed.
TEST_F(StationProcess, AClearTextPasswordIsHashedOnDiskAtStart) {
    WriteAll(File("config.ini"), "[QMV Config]\r\nPassword=secret123\r\n");
    Station station({"--station-dir", dir_, "--headless"});
    ASSERT_TRUE(station.WaitForText("press Ctrl+C to stop"));
    const std::string ini = ReadAll(File("config.ini"));
    EXPECT_EQ(ini.find("secret123"), std::string::npos) << ini;
    EXPECT_NE(ini.find("Password=$argon2id$"), std::string::npos) << ini;
    station.Signal(SIGKILL);
    station.Finish();
    EXPECT_EQ(ReadAll(File("config.ini")), ini);
}

// One config.ini linked into several station directories: while a station
// runs on it, no other station starts on it, whichever link leads there and
// however often the running one has saved it (a clear-text password makes
// it save at start). Stations on one file would issue the same numbers.
TEST_F(StationProcess, AConfigIniOfARunningStationStopsAnotherStart) {
    for (const char* d : {"central", "st1", "st2", "st3", "st4"}) {
        std::filesystem::create_directories(File(d));
    }
    const std::string central = File("central/line.ini");
    WriteAll(central, "[QMV Config]\r\nPassword=secret123\r\n");
    std::filesystem::create_symlink("../central/line.ini", File("st1/config.ini"));
    std::filesystem::create_symlink(central, File("st2/config.ini"));
    std::filesystem::create_symlink("../st1/config.ini", File("st3/config.ini"));
    Station running({"--station-dir", File("st1"), "--headless"});
    ASSERT_TRUE(running.WaitForText("press Ctrl+C to stop"));
    ASSERT_EQ(ReadAll(central).find("secret123"), std::string::npos);  // saved anew
    const std::string canonical = std::filesystem::canonical(central).string();
    for (const char* other : {"st2", "st3"}) {
        SCOPED_TRACE(other);
        for (const char* mode : {"-s", "--headless"}) {
            const Finished r = RunToEnd({mode, "--station-dir", File(other)});
            EXPECT_EQ(r.status, 2) << r.err;
            EXPECT_NE(r.err.find("qmv: another running station uses " + File(other) +
                                 "/config.ini (the file " + canonical +
                                 ") as its config.ini; stations sharing one config.ini would "
                                 "issue the same serial numbers"),
                      std::string::npos)
                << r.err;
        }
    }
    running.Signal(SIGTERM);
    EXPECT_EQ(running.Finish().status, 0);
    EXPECT_EQ(RunToEnd({"-s", "--station-dir", File("st2")}).status, 0);
    EXPECT_TRUE(std::filesystem::is_symlink(File("st2/config.ini")));

    // A hard link cannot stay one through a save, which renames a new file
    // into place under one name: neither name is used.
    ASSERT_EQ(::link(central.c_str(), File("st4/config.ini").c_str()), 0);
    const std::string before = ReadAll(central);
    for (const char* dir : {"st2", "st4"}) {
        SCOPED_TRACE(dir);
        const Finished r = RunToEnd({"-s", "--station-dir", File(dir)});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("config.ini: the file has 2 names (hard links)"), std::string::npos)
            << r.err;
    }
    EXPECT_EQ(ReadAll(central), before);
}

// config.ini that holds the line database's password is made readable by
// its owner only as the station starts, and saved so; without a secret the
// file keeps its bits.
TEST_F(StationProcess, AConfigIniHoldingAPasswordIsForItsOwnerOnly) {
    const auto mode = [this] {
        struct stat st {};
        return ::stat(File("config.ini").c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };
    WriteAll(File("config.ini"), "[QMV Config]\r\nView Num=2\r\n");
    ::chmod(File("config.ini").c_str(), 0644);
    ASSERT_EQ(RunToEnd({"-s", "--station-dir", dir_}).status, 0);
    EXPECT_EQ(mode(), 0644u);

    WriteAll(File("config.ini"),
             "[QMV Config]\r\nLine Database=postgresql://qmv:s3cret@/line?host=" +
                 File("no-such-socket-dir") + "\r\n");
    ::chmod(File("config.ini").c_str(), 0644);
    Station station({"--station-dir", dir_, "--headless"});
    ASSERT_TRUE(station.WaitForText("press Ctrl+C to stop"));
    EXPECT_EQ(mode(), 0600u);
    station.Signal(SIGTERM);
    const Finished r = station.Finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(mode(), 0600u);
    EXPECT_NE(ReadAll(File("config.ini")).find("s3cret"), std::string::npos);
}

// config.ini cannot be written (here a directory holds its name): the
// settings-only start says so and fails, without naming a serial journal
// that does not exist. Leftovers of a killed save are removed at start.
TEST_F(StationProcess, AFailedSaveIsReportedAndStaleSaveFilesAreRemoved) {
    std::filesystem::create_directories(File("config.ini"));
    WriteAll(File("config.ini.tmp.Ab12Cd"), "[QMV Config]\r\n");
    WriteAll(File("config.ini.tmp.notours"), "kept");
    const Finished r = RunToEnd({"-s", "--station-dir", dir_});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out.find("config.ini saved"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("qmv: cannot write " + File("config.ini") + " (Is a directory)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("serials.journal"), std::string::npos) << r.err;
    // Saving was all it had to do: no result code that could read as a pass.
    EXPECT_EQ(r.err.find("result code"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(File("config.ini.tmp.Ab12Cd")));
    EXPECT_TRUE(std::filesystem::exists(File("config.ini.tmp.notours")));
}

// A station killed and started again within the same second keeps the
// trace of the first run.
TEST_F(StationProcess, ATraceOfAnotherRunInTheSameSecondIsKept) {
    WriteAll(File("config.ini"), "[QMV Log]\r\nLogCategory=255\r\n");
    // Traces of "another run" for this second and the next.
    std::vector<std::string> others;
    const std::time_t now = std::time(nullptr);
    for (std::time_t t = now; t <= now + 1; ++t) {
        std::tm tm{};
        localtime_r(&t, &tm);
        char name[64];
        std::strftime(name, sizeof(name), "qmv_%Y%m%d%H%M%S.log", &tm);
        others.push_back(File(name));
        WriteAll(others.back(), "another run");
    }
    const Finished r = RunToEnd({"-s", "--station-dir", dir_});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string& other : others) {
        EXPECT_EQ(ReadAll(other), "another run") << other;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(trace (\S+qmv_\d{14}(_\d+)?\.log))")))
        << r.out;
    EXPECT_EQ(ReadAll(m[1].str()).substr(0, 2), "\xFF\xFE");
}

// Started with SIGINT ignored (a script's background job), the station does
// not close on it; SIGTERM still closes it.
TEST_F(StationProcess, ASignalIgnoredAtStartStaysIgnored) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGINT, &ignore, &old), 0);
    Station station({"--station-dir", dir_, "--headless"});
    ::sigaction(SIGINT, &old, nullptr);
    ASSERT_TRUE(station.WaitForText("press Ctrl+C to stop"));
    station.Signal(SIGINT);
    // The watcher looks ten times a second; give it several looks.
    ::usleep(500 * 1000);
    EXPECT_EQ(station.OutputNow().find("Stopping the station"), std::string::npos)
        << station.Output();
    station.Signal(SIGTERM);
    const Finished r = station.Finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Stopping the station"), std::string::npos) << r.out;
}

// Every start that cannot become a station exits with 2, says why on
// standard error, and leaves no settings behind: a script on the line never
// takes a station that did not run for a pass (0) or a failed reader (1).
TEST_F(StationProcess, AFailedStartExitsWithTwo) {
    struct Case {
        const char* name;
        std::vector<std::string> args;  // after the station directory
        std::string stationDir;         // relative to the test's directory
        std::string error;              // part of standard error
    };
    WriteAll(File("plain-file"), "not a directory");
    std::filesystem::create_directories(File("locked/qmv.lock"));  // the lock cannot be opened
    std::filesystem::create_directories(File("empty"));
    const Case cases[] = {
        {"station directory is a file",
         {"--headless"},
         "plain-file",
         "qmv: cannot use station directory " + File("plain-file") + ": it is not a directory\n"},
        {"station directory below a file",
         {"--headless"},
         "plain-file/st",
         "qmv: cannot use station directory " + File("plain-file/st") + ": Not a directory\n"},
        {"settings only, station directory is a file",
         {"-s"},
         "plain-file",
         "cannot use station directory " + File("plain-file") + ": it is not a directory"},
        {"lock cannot be taken",
         {"--headless"},
         "locked",
         "qmv: cannot open " + File("locked") + "/qmv.lock: Is a directory"},
        {"settings only, lock cannot be taken", {"-s"}, "locked", "cannot open"},
        {"missing world",
         {"--headless", "--sim-world", File("no-such-world")},
         "st",
         "no simulated world at " + File("no-such-world")},
        {"directory that is not a world",
         {"--headless", "--sim-world", File("empty")},
         "st",
         "no simulated world at " + File("empty")},
        {"auto operator without a world",
         {"--headless", "--auto-operator", "good"},
         "st",
         "--auto-operator"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--station-dir", File(c.stationDir)};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Finished r = RunToEnd(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("config.ini saved"), std::string::npos) << r.out;
        EXPECT_FALSE(std::filesystem::exists(File(c.stationDir) + "/config.ini")) << c.stationDir;
    }
}

// A report and the serial listing only read: a station directory that is
// not there is named, not made.
TEST_F(StationProcess, ReadingCommandsMakeNoStationDirectory) {
    const std::string missing = File("no/such/station");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--report"},
                                                 {"--report", "--format", "csv"},
                                                 {"--show-serials"}}) {
        SCOPED_TRACE(args[0]);
        std::vector<std::string> all = {"--station-dir", missing};
        all.insert(all.end(), args.begin(), args.end());
        const Finished r = RunToEnd(all);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("qmv: cannot use station directory " + missing +
                             ": No such file or directory"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(std::filesystem::exists(File("no")));
    }
}

TEST_F(StationProcess, BadArgumentsExitWithTwo) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--nope"}, {"--time-scale", "0"}, {"--station-dir"}}) {
        const Finished r = RunToEnd(args);
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_NE(r.err.find("qmv: "), std::string::npos);
        EXPECT_NE(r.err.find("Usage:"), std::string::npos);
    }
}

// A third close request ends the process at once: status 130, nothing saved.
// Three different signals, so that none merges with another still pending.
TEST_F(StationProcess, AThirdCloseRequestForcesTheEndWithoutSaving) {
    const std::string ini = "[QMV Config]\r\nView Num=3\r\n";
    WriteAll(File("config.ini"), ini);
    Station station({"--station-dir", dir_, "--headless"});
    ASSERT_TRUE(station.WaitForText("press Ctrl+C to stop"));
    station.Signal(SIGTERM);
    station.Signal(SIGINT);
    station.Signal(SIGHUP);
    const Finished r = station.Finish();
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_NE(r.err.find("qmv: forced exit; the settings of this run are not saved"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(ReadAll(File("config.ini")), ini);
}

TEST_F(StationProcess, ConsoleStationClosesOnSignalAndSavesItsWindowKeys) {
    Station station({"--station-dir", dir_, "--headless"});
    ASSERT_TRUE(station.WaitForText("press Ctrl+C to stop"));
    station.Signal(SIGTERM);
    const Finished r = station.Finish();
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string ini = ReadAll(File("config.ini"));
    EXPECT_EQ(ini.find("[QMV EFFFEE]\r\n"), 0u) << ini;
    EXPECT_NE(ini.find("[QMV MAIN FRAME]\r\nRECTX=480\r\n"), std::string::npos);
    EXPECT_TRUE(ini.ends_with("[QMV Config]\r\nTop Window=0\r\nLanguage ID=0\r\n\r\n")) << ini;
}

}  // namespace
}  // namespace qmv
