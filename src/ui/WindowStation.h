#pragma once

#include "app/FrontEnd.h"

namespace qmv::ui {

// The station window (Qt) as a front end of the station process.
class WindowStationFrontEnd final : public FrontEnd {
public:
    bool Available(std::string& why) const override;
    int Run(StationApp& app, const CommandLine& cmd,
            std::shared_ptr<PanelObserver> observer) const override;
    void Tell(const std::string& text) const override;
};

}  // namespace qmv::ui
