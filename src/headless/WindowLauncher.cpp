#include "headless/WindowLauncher.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/FileHelpers.h"

namespace qmv {

namespace {

constexpr const char* kWindowProgram = "qmv-window";

std::string WindowProgram() {
    return GetExecutableDir() + kWindowProgram;
}

}  // namespace

bool WindowLauncherFrontEnd::Available(std::string& why) const {
    if (!DisplayAvailable(why)) {
        return false;
    }
    if (::access(WindowProgram().c_str(), X_OK) != 0) {
        why = WindowProgram() + " is not installed (" + std::strerror(errno) + ")";
        return false;
    }
    return true;
}

int WindowLauncherFrontEnd::Run(StationApp& /*app*/, const CommandLine& /*cmd*/,
                                std::shared_ptr<PanelObserver> /*observer*/) const {
    // Never run here: the station becomes the window's program first.
    std::fprintf(stderr, "qmv: the window runs in %s\n", WindowProgram().c_str());
    return 2;
}

void WindowLauncherFrontEnd::Relaunch(int argc, char** argv, std::string& why) const {
    (void)argc;
    const std::string program = WindowProgram();
    ::execv(program.c_str(), argv);
    why = "cannot start " + program + ": " + std::strerror(errno);
}

}  // namespace qmv
