// qmv-window: the station with its window (Qt); also runs on the console with
// --headless. `qmv` becomes this program when a start wants the window.
#include "app/StationMain.h"
#include "headless/ConsoleFrontEnd.h"
#include "operator/SimLineOperator.h"
#include "ui/WindowStation.h"

int main(int argc, char** argv) {
    const qmv::ConsoleFrontEnd console;
    const qmv::ui::WindowStationFrontEnd window;
    return qmv::RunStation(argc, argv, console, &window, qmv::op::SimLineOperatorsOfThisBuild());
}
