#include "config/StationSettings.h"

#include <filesystem>

#include "config/IniFile.h"

namespace qmv {

namespace {

std::string NormalisedPath(const std::string& path) {
    std::error_code ec;
    auto p = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
    return FoldCase(p.lexically_normal().string());
}

}  // namespace

bool IsStationConfigPath(const std::string& path) {
    const std::string store = SettingsStore().GetPath();
    if (store.empty() || path.empty()) {
        return false;
    }
    std::error_code ec;
    if (std::filesystem::equivalent(path, store, ec)) {
        return true;
    }
    return NormalisedPath(path) == NormalisedPath(store);
}

void CStationSettings::LoadAtWindowCreation(int32_t screenWidth, int32_t screenHeight) {
    m_frame.LoadPlacement(screenWidth, screenHeight);
    m_frame.LoadOptions();
    m_rs232.LoadSettings();
    m_cardTests.LoadSettings();
    m_images.LoadSettings();
    m_firmwareChecks.LoadSettings();
    m_mode.LoadSettings();
}

void CStationSettings::SaveAtWindowDestruction() {
    m_images.SaveSettings();
    m_frame.SaveSettings();
}

bool CStationSettings::LoadFromFile(const std::string& path, const SettingsWarning& warn) {
    if (IsStationConfigPath(path)) {
        if (warn) {
            warn("QMV Warning", "Config.ini is used by QMV, Please change the select file.");
        }
        return false;
    }
    CIniFile ini(path);
    if (!ini.Load() && ini.SectionCount() == 0 && ini.StoppedAtLine() == 0) {
        if (warn) {
            warn("QMV Warning", "Cannot read the settings file " + path + ".");
        }
        return false;
    }
    if (ini.StoppedAtLine() != 0) {
        // Settings read in part would leave the rest at their defaults, the
        // chip programming among them: none of them is taken.
        if (warn) {
            warn("QMV Warning", "Cannot read the settings file " + path + ": " + ini.StopReason() +
                                    ". No setting was loaded from it.");
        }
        return false;
    }
    if (ini.GetString(kSecConfig, "IniVersion", "") != ProgramVersionTag() && warn) {
        warn("QMV Warning", "INI Version is Wrong!");
    }
    m_mode.LoadSettings(&ini);
    m_cardTests.LoadSettings(&ini);
    m_images.LoadSettings(&ini);
    m_firmwareChecks.LoadSettings(&ini);
    m_rs232.LoadSettings(&ini);
    m_mode.m_strLoadIni = path;
    return true;
}

bool CStationSettings::SaveToFile(const std::string& path, const SettingsWarning& warn) {
    if (IsStationConfigPath(path)) {
        if (warn) {
            warn("QMV Warning", "Config.ini is used by QMV, Please change the file name.");
        }
        return false;
    }
    CIniFile ini(path);
    m_mode.SaveSettings(&ini);
    m_cardTests.SaveSettings(&ini);
    m_images.SaveSettings(&ini);
    m_firmwareChecks.SaveSettings(&ini);
    m_rs232.SaveSettings(&ini);
    if (!ini.Save()) {
        if (warn) {
            warn("QMV Warning", "Cannot write the settings file " + path + ".");
        }
        return false;
    }
    return true;
}

}  // namespace qmv
