// qmv-window: the station with its window (Qt); also runs on the console with
// --headless. `qmv` becomes this program when a start wants the window.
#include "headless/StationMain.h"
#include "ui/WindowStation.h"

int main(int argc, char** argv) {
    return qmv::RunStation(argc, argv, &qmv::ui::WindowStationFrontEnd());
}
