#include "headless/StationMain.h"

#if QMV_WITH_UI
#include "ui/WindowStation.h"
#endif

int main(int argc, char** argv) {
#if QMV_WITH_UI
    return qmv::RunStation(argc, argv, &qmv::ui::WindowStationFrontEnd());
#else
    return qmv::RunStation(argc, argv);
#endif
}
