#pragma once

#include <memory>
#include <string>

namespace qmv {

class StationApp;
class PanelObserver;
struct CommandLine;

// A front end of the station process: the console or the window. The process
// start (command line, station directory, settings, the auto operator, the
// signals) is RunStation's; the front end runs until its close sequence has
// ended.
class FrontEnd {
public:
    virtual ~FrontEnd() = default;

    // Whether it can run here; `why` says what is missing.
    virtual bool Available(std::string& why) const = 0;
    // Runs the station with the started application; the observer watches
    // its panels (may be null). Not 0: the front end itself failed.
    virtual int Run(StationApp& app, const CommandLine& cmd,
                    std::shared_ptr<PanelObserver> observer) const = 0;
    // Shows why a start that would have run this front end ends instead (a
    // second start, a failed one), and returns once the operator has seen it:
    // started from the desktop, the operator has no standard output or error.
    virtual void Tell(const std::string& /*text*/) const {}
    // Whether this front end is another program (the console program's
    // window): RunStation then replaces the process with it (Relaunch) as
    // soon as the front end is wanted and available.
    virtual bool IsElsewhere() const { return false; }
    // Replaces this process with the front end's program on the same command
    // line; returns only when that fails, with `why`.
    virtual void Relaunch(int /*argc*/, char** /*argv*/, std::string& why) const {
        why = "not a program of its own";
    }
};

// Whether a display is there for a window (QT_QPA_PLATFORM, DISPLAY or
// WAYLAND_DISPLAY set); `why` says what is missing.
bool DisplayAvailable(std::string& why);

// The auto operator of simulated lines, as the program provides it (it lives
// above the station's start); every member may be null in a build without it.
struct SimLineOperators {
    bool (*available)() = nullptr;
    bool (*modelKnown)(const std::string& model) = nullptr;
    // Started on the world of --sim-world for --auto-operator.
    std::shared_ptr<PanelObserver> (*start)(const CommandLine& cmd) = nullptr;
    // Ended once the station's workers have ended.
    void (*stop)(const std::shared_ptr<PanelObserver>& observer) = nullptr;
};

}  // namespace qmv
