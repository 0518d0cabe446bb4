#pragma once

#include <memory>
#include <string>

namespace qmv {

class CQMV_2010App;
struct CommandLine;

namespace op {
class PanelObserver;
}

// A front end of the station besides the console: the window. The process
// start (command line, station directory, settings, the auto operator) is
// shared; the front end runs until its close sequence has ended.
struct WindowFrontEnd {
    // Whether the window can be shown here; `why` says what is missing.
    bool (*available)(std::string& why) = nullptr;
    // Runs the window with the started application; the observer watches its
    // panels (may be null).
    int (*run)(CQMV_2010App& app, const CommandLine& cmd,
               std::shared_ptr<op::PanelObserver> observer) = nullptr;
    // Shows why a start that would have opened the window ends instead (a
    // second start, a failed one) in a message box, and returns once the
    // operator has closed it: started from the desktop, the operator sees
    // no standard output or error. May be null.
    void (*tell)(const std::string& text) = nullptr;
    // The window lives in a program of its own (the console program loads
    // no toolkit): replaces this process with it, on the same command line,
    // as soon as the window is wanted and available. Returns only when that
    // fails, with `why`. Null: `run` opens the window in this process.
    void (*relaunch)(int argc, char** argv, std::string& why) = nullptr;
};

// Whether a display is there for a window (QT_QPA_PLATFORM, DISPLAY or
// WAYLAND_DISPLAY set); `why` says what is missing.
bool DisplayAvailable(std::string& why);

}  // namespace qmv
