#pragma once

namespace qmv {

// The whole station process: command line, start, the console front end
// until the close sequence ends, exit. Returns the process exit status.
int RunStation(int argc, char** argv);

}  // namespace qmv
