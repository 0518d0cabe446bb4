#pragma once

namespace qmv {

struct WindowFrontEnd;

// The whole station process: command line, start, the window (when the
// build has one and neither --headless nor a missing display says
// otherwise) or the console front end until the close sequence ends, exit.
// Returns the process exit status.
int RunStation(int argc, char** argv, const WindowFrontEnd* window = nullptr);

}  // namespace qmv
