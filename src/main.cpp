// qmv: the console program. With a display and without --headless it hands
// the start over to the window's program beside it (qmv-window), so that it
// never loads the window's toolkit itself.
#include "headless/StationMain.h"

#if QMV_WITH_UI
#include "headless/WindowLauncher.h"
#endif

int main(int argc, char** argv) {
#if QMV_WITH_UI
    return qmv::RunStation(argc, argv, &qmv::WindowLauncherFrontEnd());
#else
    return qmv::RunStation(argc, argv);
#endif
}
