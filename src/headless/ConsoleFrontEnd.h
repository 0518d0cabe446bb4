#pragma once

#include "app/FrontEnd.h"

namespace qmv {

// The console front end: the station's panels printed as they grow, the
// keyboard of a terminal for barcodes and key answers.
class ConsoleFrontEnd final : public FrontEnd {
public:
    bool Available(std::string& why) const override;
    int Run(StationApp& app, const CommandLine& cmd,
            std::shared_ptr<PanelObserver> observer) const override;
};

}  // namespace qmv
