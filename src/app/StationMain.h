#pragma once

namespace qmv {

class FrontEnd;
struct SimLineOperators;

// The whole station process: the command line, the station directory, the
// commands that only print (help, version, ports, serials, reports), the
// start, then the window (when the program has one and neither --headless
// nor a missing display says otherwise) or the console until its close
// sequence ends, and the exit. Returns the process exit status.
int RunStation(int argc, char** argv, const FrontEnd& console, const FrontEnd* window,
               const SimLineOperators& operators);

}  // namespace qmv
