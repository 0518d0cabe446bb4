#pragma once

#include <memory>
#include <string>

#include "app/FrontEnd.h"
#include "operator/AutoOperator.h"
#include "operator/PanelObserver.h"

namespace qmv {
struct CommandLine;
}

namespace qmv::op {

// Whether this build can act on simulated lines (the world model is part of
// every build but the fuzzing one).
bool SimLineOperatorAvailable();
// Whether the simulated line has a reader model of that name.
bool SimLineModelKnown(const std::string& model);

// The auto operator of a simulated line on a thread of its own: the panels'
// messages are queued to it (the user-interface thread never waits for the
// line), its actions run after their delays in station time, and its hands
// change the world through the world model, as qmv-sim does.
// Null when this build has no world model.
std::shared_ptr<PanelObserver> StartSimLineOperator(const std::string& worldDir,
                                                    const OperatorSettings& settings);
// Ends the operator's thread (what it had scheduled is dropped), then takes
// out of the line the readers and USB devices it plugged that are still
// there. Called once the station's workers have ended.
void StopSimLineOperator(const std::shared_ptr<PanelObserver>& op);

// The auto operator a command line asks for (--auto-operator on the world of
// --sim-world, with what config.ini holds at start), and the operators of
// simulated lines as the station's start takes them.
std::shared_ptr<PanelObserver> StartSimLineOperatorFor(const CommandLine& cmd);
SimLineOperators SimLineOperatorsOfThisBuild();

}  // namespace qmv::op
