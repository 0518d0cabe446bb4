// Runs the station program the way an operator or a script starts it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

TEST_F(StationProcess, DamagedConfigIsKeptBesideBeforeTheSave) {
    const std::string original =
        "[QMV Config]\r\nView Num=4\r\n\x01\x02\x03\r\n[QMV Device]\r\n"
        "CardsToBeTested=10,22\r\n";
    WriteAll(File("config.ini"), original);
    const Finished r = RunToEnd({"-s", "--station-dir", dir_});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadAll(File("config.ini.bak")), original);
    EXPECT_EQ(ReadAll(File("config.ini")), "[QMV Config]\r\nView Num=4\r\n\r\n");
    EXPECT_NE(r.err.find("config.ini.bak"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("Failing on char 1"), std::string::npos) << r.out;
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

TEST_F(StationProcess, BadArgumentsExitWithTwo) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--nope"}, {"--time-scale", "0"}, {"--station-dir"}}) {
        const Finished r = RunToEnd(args);
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_NE(r.err.find("qmv: "), std::string::npos);
        EXPECT_NE(r.err.find("Usage:"), std::string::npos);
    }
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
