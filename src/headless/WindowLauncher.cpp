#include "headless/WindowLauncher.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/FileHelpers.h"

namespace qmv {

namespace {

constexpr const char* kWindowProgram = "qmv-window";

std::string WindowProgram() {
    return GetExecutableDir() + kWindowProgram;
}

bool Available(std::string& why) {
    if (!DisplayAvailable(why)) {
        return false;
    }
    if (::access(WindowProgram().c_str(), X_OK) != 0) {
        why = WindowProgram() + " is not installed (" + std::strerror(errno) + ")";
        return false;
    }
    return true;
}

void Relaunch(int argc, char** argv, std::string& why) {
    (void)argc;
    const std::string program = WindowProgram();
    ::execv(program.c_str(), argv);
    why = "cannot start " + program + ": " + std::strerror(errno);
}

}  // namespace

const WindowFrontEnd& WindowLauncherFrontEnd() {
    static const WindowFrontEnd frontEnd{&Available, nullptr, nullptr, &Relaunch};
    return frontEnd;
}

}  // namespace qmv
