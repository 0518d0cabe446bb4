// Issues FLASH serial numbers the way the controller does at every dispatch,
// through the station's own start and exit, and prints each number once it
// has been handed out. Tests kill it at random moments.
//
//   qmv_serial_issuer STATION_DIR [COUNT]   (no COUNT: until killed)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/StationApp.h"
#include "platform/FileHelpers.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: qmv_serial_issuer STATION_DIR [COUNT]\n");
        return 2;
    }
    qmv::SetProgramDir(argv[1]);
    const long count = argc > 2 ? std::strtol(argv[2], nullptr, 10) : -1;

    qmv::CommandLine cmd;
    cmd.settingsOnly = true;
    qmv::StationApp app(cmd);
    app.InitInstance();  // settings-only: the store, journal and trace are ready
    qmv::ImageSettings& dlg = app.Settings().m_images;
    dlg.LoadSettings();
    for (long i = 0; count < 0 || i < count; ++i) {
        if (dlg.IssueFlashSerial() == nullptr) {
            std::fprintf(stderr, "issue failed\n");
            return 1;
        }
        std::printf("%s\n", dlg.m_strFlashSn.c_str());
        std::fflush(stdout);
    }
    dlg.SaveSettings();  // as the main window does when it is destroyed
    return app.ExitInstance();
}
