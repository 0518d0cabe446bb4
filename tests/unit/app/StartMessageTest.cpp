// A start that would have opened the window and ends instead: besides
// standard output or error, the window front end is asked to show why (a
// start from the desktop has no terminal), and only then.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/FrontEnd.h"
#include "app/InstanceLock.h"
#include "app/StationMain.h"
#include "headless/ConsoleFrontEnd.h"
#include "platform/FileHelpers.h"
#include "platform/StationClock.h"

namespace qmv {
namespace {

namespace fs = std::filesystem;

// A window front end that records what it is asked to show.
std::vector<std::string> g_told;
bool g_display = true;
int g_runs = 0;

class RecordingWindow final : public FrontEnd {
public:
    bool Available(std::string& why) const override {
        why = "no display in this test";
        return g_display;
    }
    int Run(StationApp&, const CommandLine&, std::shared_ptr<PanelObserver>) const override {
        ++g_runs;
        return 99;
    }
    void Tell(const std::string& text) const override { g_told.push_back(text); }
};

int RunQmv(std::vector<std::string> args) {
    std::vector<char*> argv = {const_cast<char*>("qmv")};
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const RecordingWindow window;
    const ConsoleFrontEnd console;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int status =
        RunStation(static_cast<int>(argv.size() - 1), argv.data(), console, &window, {});
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    return status;
}

class StartMessage : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "qmv-start-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        savedDir_ = GetProgramDir();
        savedScale_ = StationClock::Scale();
        g_told.clear();
        g_display = true;
        g_runs = 0;
    }
    void TearDown() override {
        SetProgramDir(savedDir_);
        StationClock::SetScale(savedScale_);
        fs::remove_all(dir_);
    }
    std::string File(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;
    std::string savedDir_;
    double savedScale_ = 1;
};

TEST_F(StartMessage, AStartThatEndsInsteadOfOpeningTheWindowSaysWhyInABox) {
    std::ofstream(File("plain-file")) << "not a directory";
    fs::create_directories(File("locked/qmv.lock"));  // the lock cannot be opened
    fs::create_directories(File("running"));
    InstanceLock running;
    ASSERT_EQ(running.Acquire(File("running") + "/"), InstanceLock::Result::Acquired);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool display;
        int status;
        std::string told;  // "" for no box
    };
    const Case cases[] = {
        {"station directory is a file",
         {"--station-dir", File("plain-file")},
         true,
         2,
         "cannot use station directory " + File("plain-file") + ": it is not a directory"},
        {"missing world",
         {"--station-dir", File("st"), "--sim-world", File("no-world")},
         true,
         2,
         "no simulated world at " + File("no-world") + " (create one with qmv-sim init)"},
        {"lock cannot be taken",
         {"--station-dir", File("locked")},
         true,
         2,
         "cannot open " + File("locked") + "/qmv.lock: Is a directory"},
        {"second start", {"--station-dir", File("running")}, true, 0, "QMV is already running!"},
        // The console, a report, a settings-only start and no display show no box.
        {"console", {"--station-dir", File("plain-file"), "--headless"}, true, 2, ""},
        {"console second start", {"--station-dir", File("running"), "--headless"}, true, 0, ""},
        {"report", {"--station-dir", File("no/such"), "--report"}, true, 2, ""},
        {"settings only", {"--station-dir", File("locked"), "-s"}, true, 2, ""},
        {"no display", {"--station-dir", File("plain-file")}, false, 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_told.clear();
        g_display = c.display;
        EXPECT_EQ(RunQmv(c.args), c.status);
        EXPECT_EQ(g_told,
                  c.told.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.told});
    }
    EXPECT_EQ(g_runs, 0);
}

}  // namespace
}  // namespace qmv
