// qmv: the console program. With a display and without --headless it hands
// the start over to the window's program beside it (qmv-window), so that it
// never loads the window's toolkit itself.
#include "app/StationMain.h"
#include "headless/ConsoleFrontEnd.h"
#include "operator/SimLineOperator.h"

#if QMV_WITH_UI
#include "headless/WindowLauncher.h"
#endif

int main(int argc, char** argv) {
    const qmv::ConsoleFrontEnd console;
#if QMV_WITH_UI
    const qmv::WindowLauncherFrontEnd window;
    return qmv::RunStation(argc, argv, console, &window, qmv::op::SimLineOperatorsOfThisBuild());
#else
    return qmv::RunStation(argc, argv, console, nullptr, qmv::op::SimLineOperatorsOfThisBuild());
#endif
}
