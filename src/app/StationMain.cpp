#include "app/StationMain.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/CommandLine.h"
#include "app/FrontEnd.h"
#include "app/SerialReport.h"
#include "app/StationApp.h"
#include "config/SettingsStore.h"
#include "io/SerialPorts.h"
#include "log/Trace.h"
#include "platform/BuildInfo.h"
#include "platform/FileHelpers.h"
#include "platform/Messages.h"
#include "platform/StationClock.h"
#include "platform/StationTables.h"
#include "platform/SystemPaths.h"
#include "reports/Report.h"

namespace qmv {

namespace {

// Ctrl+C, kill and a closed terminal ask the frame to close; the close
// sequence then ends the station and saves its settings. A third request
// ends the process at once.
class SignalWatcher {
public:
    explicit SignalWatcher(const sigset_t& set) : m_set(set) {
        m_thread = std::thread([this] { Run(); });
    }
    ~SignalWatcher() {
        m_stop = true;
        m_thread.join();
    }

private:
    void Run() {
        int requests = 0;
        const timespec tick{0, 100 * 1000 * 1000};
        while (!m_stop) {
            const int sig = sigtimedwait(&m_set, nullptr, &tick);
            if (sig <= 0) {
                continue;
            }
            if (sig == SIGUSR1) {
                // Test hook: a stop and a restart, as the configuration
                // command brackets its sheet.
                PostTo(StationSlot::MainFrame, WM_FRAME_RESTART);
                continue;
            }
            ++requests;
            if (requests >= 3) {
                static constexpr char kMsg[] =
                    "qmv: forced exit; the settings of this run are not saved\n";
                [[maybe_unused]] const auto n = ::write(STDERR_FILENO, kMsg, sizeof(kMsg) - 1);
                std::_Exit(130);
            }
            PostTo(StationSlot::MainFrame, WM_CLOSE);
        }
    }

    sigset_t m_set;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The station directory of --station-dir. A station makes it when it is
// missing; a report or a listing only reads, so it takes the directory as it
// is and makes nothing.
bool PrepareStationDir(const std::string& dir, bool create, std::string& error) {
    std::error_code ec;
    if (create) {
        std::filesystem::create_directories(dir, ec);
    }
    std::error_code probe;
    if (std::filesystem::is_directory(dir, probe)) {
        return true;
    }
    std::string reason;
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        reason = "it is not a directory";
    } else if (create && ec) {
        reason = ec.message();
    } else {
        reason = std::strerror(errno);
    }
    error = "cannot use station directory " + dir + ": " + reason;
    if (!create) {
        error += " (a report or a listing reads a station directory and makes none)";
    }
    return false;
}

// A start that would have opened the window and ends instead says why in a
// message box as well: started from the desktop, the operator has no
// terminal. Nothing is held any more while the box waits, and the close
// requests of a terminal end the process at once again.
void TellInWindow(const FrontEnd* window, bool wanted, const std::string& text) {
    std::string why;
    if (!wanted || window == nullptr || text.empty() || !window->Available(why)) {
        return;
    }
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&set, sig);
    }
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    window->Tell(text);
}

}  // namespace

int RunStation(int argc, char** argv, const FrontEnd& console, const FrontEnd* window,
               const SimLineOperators& operators) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string error;
    const auto cmd = ParseCommandLine(args, error);
    if (!cmd) {
        std::fprintf(stderr, "qmv: %s\n\n%s", error.c_str(), UsageText().c_str());
        return 2;
    }
    if (cmd->showHelp) {
        std::printf("%s", UsageText().c_str());
        return 0;
    }
    if (cmd->showVersion) {
        std::printf("qmv %s (version tag %s, built %s)\n", BuildFileVersion(),
                    ProgramVersionTag().c_str(), BuildDateText());
        return 0;
    }
    if (cmd->listPorts) {
        for (const SerialPortInfo& port : ListSerialPorts()) {
            std::printf("%s\t%s\n", port.name.c_str(), port.device.c_str());
        }
        return 0;
    }
    // Whether this start opens the window (when there is a display).
    const bool windowWanted = window != nullptr && !cmd->headless && !cmd->settingsOnly &&
                              !cmd->report && !cmd->showSerials;
    const auto failStart = [&](const std::string& text) {
        std::fprintf(stderr, "qmv: %s\n", text.c_str());
        TellInWindow(window, windowWanted, text);
        return 2;
    };
    // The window's own program takes over at once: what follows (the
    // station directory, the lock, the settings) it does itself, and says in
    // its window when that fails.
    if (windowWanted && window->IsElsewhere()) {
        std::string why;
        if (window->Available(why)) {
            window->Relaunch(argc, argv, why);
            return failStart("cannot open the station window: " + why);
        }
    }
    if (!cmd->stationDir.empty()) {
        std::string dir = std::filesystem::absolute(cmd->stationDir).lexically_normal().string();
        if (!PrepareStationDir(dir, !cmd->report && !cmd->showSerials, error)) {
            return failStart(error);
        }
        SetProgramDir(dir);
    }
    if (cmd->showSerials) {
        std::string problem;
        std::fputs(SerialReport(GetProgramDir(), &problem).c_str(), stdout);
        if (!problem.empty()) {
            std::fprintf(stderr, "qmv: %s\n", problem.c_str());
            return 2;
        }
        return 0;
    }
    if (cmd->report) {
        reports::ReportRequest request;
        request.stationDir = GetProgramDir();
        request.since = cmd->reportSince;
        request.until = cmd->reportUntil;
        request.format = cmd->reportFormat;
        request.out = cmd->reportOut;
        request.line = cmd->reportLine;
        request.lineDb = cmd->reportLineDb;
        return reports::RunReport(request, stdout, stderr);
    }
    if (!cmd->autoOperator.empty() && (operators.available == nullptr || !operators.available())) {
        return failStart("this build has no simulated line for --auto-operator");
    }
    if (!cmd->autoModel.empty() &&
        (operators.modelKnown == nullptr || !operators.modelKnown(cmd->autoModel))) {
        return failStart("no reader model '" + cmd->autoModel +
                         "' on the simulated line (qmv-sim models)");
    }
    if (!cmd->simWorld.empty() && !UseSimulatedWorld(cmd->simWorld)) {
        return failStart("no simulated world at " + cmd->simWorld +
                         " (create one with qmv-sim init)");
    }
    if (windowWanted) {
        std::string why;
        if (!window->Available(why)) {
            std::fprintf(stderr,
                         "qmv: cannot open the station window: %s\n"
                         "qmv: run the console station with --headless\n",
                         why.c_str());
            return 2;
        }
    }
    StationClock::SetScale(cmd->timeScale);
    if (!cmd->simWorld.empty()) {
        // The simulated readers keep pace with the station's clock.
        ::setenv("QMV_SIM_TIME_SCALE", std::to_string(cmd->timeScale).c_str(), 1);
    }

    // A console that goes away (a closed pipe, a terminal gone) must not kill
    // the station mid-run: writes to it fail, and the station still ends
    // through its close sequence and saves its settings.
    ::signal(SIGPIPE, SIG_IGN);

    // Every thread created from here on leaves these signals to the watcher.
    // A signal ignored when the station was started (a script's background
    // job ignores SIGINT, nohup SIGHUP) stays ignored.
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
            continue;
        }
        sigaddset(&set, sig);
    }
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    StationApp app(*cmd);
    if (!app.InitInstance()) {
        const bool settingsOnly = cmd->settingsOnly && !app.IsSecondInstance();
        const std::string trace = TraceFilePath();
        const int rc = app.ExitInstance();
        if (settingsOnly && rc == 0) {
            std::printf("Settings initialised: %sconfig.ini saved, trace %s\n",
                        GetProgramDir().c_str(), trace.empty() ? "not written" : trace.c_str());
        }
        TellInWindow(window, windowWanted, app.StartMessage());
        return rc;
    }

    std::shared_ptr<PanelObserver> observer;
    if (!cmd->autoOperator.empty() && cmd->autoOperator != "none" && operators.start != nullptr) {
        observer = operators.start(*cmd);
    }
    int rc = 0;
    {
        SignalWatcher watcher(set);
        rc = (windowWanted ? *window : console).Run(app, *cmd, observer);
    }
    if (operators.stop != nullptr) {
        operators.stop(observer);
    }
    ClearStationTables();
    const int exitRc = app.ExitInstance();
    return rc != 0 ? rc : exitRc;
}

}  // namespace qmv
