#pragma once

#include "app/FrontEnd.h"

namespace qmv {

// The window as the console program knows it: the program `qmv-window`
// beside it, which the console program becomes (exec, same process, same
// command line) when a start wants the window and a display is there. So
// `qmv --headless`, `--report`, `--version` and a line's loop never load the
// window's toolkit, and a line PC without it needs none of its libraries.
class WindowLauncherFrontEnd final : public FrontEnd {
public:
    bool Available(std::string& why) const override;
    int Run(StationApp& app, const CommandLine& cmd,
            std::shared_ptr<PanelObserver> observer) const override;
    bool IsElsewhere() const override { return true; }
    void Relaunch(int argc, char** argv, std::string& why) const override;
};

}  // namespace qmv
