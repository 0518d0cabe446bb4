#pragma once

#include <string>

#include "config/CardTestSettings.h"
#include "config/FirmwareCheckSettings.h"
#include "config/ImageSettings.h"
#include "config/MainFrameSettings.h"
#include "config/ModeSettings.h"
#include "config/QmvRs232Dlg.h"
#include "config/SettingsStore.h"

namespace qmv {

// The settings objects of one station, created with the main window and read
// by every other part of the station (never the file).
struct CStationSettings {
    CQmvRs232Dlg m_rs232;
    CardTestSettings m_cardTests;
    ImageSettings m_images;
    FirmwareCheckSettings m_firmwareChecks;
    ModeSettings m_mode;
    CMainFrameSettings m_frame;

    // From the settings store, in the order of main window creation:
    // placement, Top Window and Language ID, then RS-232, cards, chip
    // programming, firmware checks and the main settings last.
    void LoadAtWindowCreation(int32_t screenWidth, int32_t screenHeight);
    // What the main window writes into the store when it is destroyed: the
    // serial numbers first, then placement and the two frame options.
    void SaveAtWindowDestruction();

    // The Load button: another INI file into the objects (never config.ini).
    // A file of another program version gives "INI Version is Wrong!" and is
    // loaded all the same. False, with a warning, if the file is refused or
    // cannot be read.
    bool LoadFromFile(const std::string& path, const SettingsWarning& warn);
    // The Save button: the objects into a new file (never config.ini).
    bool SaveToFile(const std::string& path, const SettingsWarning& warn);
};

// Whether a path names the station's own config.ini (compared without
// regard to case, as operators type it).
bool IsStationConfigPath(const std::string& path);

}  // namespace qmv
