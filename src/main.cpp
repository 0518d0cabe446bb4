#include "headless/StationMain.h"

int main(int argc, char** argv) {
    return qmv::RunStation(argc, argv);
}
