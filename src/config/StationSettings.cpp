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
    m_dlg1.LoadSettings();
    m_dlg3.LoadSettings();
    m_dlg4.LoadSettings();
    m_advn.LoadSettings();
}

void CStationSettings::SaveAtWindowDestruction() {
    m_dlg3.SaveSettings();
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
    m_advn.LoadSettings(&ini);
    m_dlg1.LoadSettings(&ini);
    m_dlg3.LoadSettings(&ini);
    m_dlg4.LoadSettings(&ini);
    m_rs232.LoadSettings(&ini);
    m_advn.m_strLoadIni = path;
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
    m_advn.SaveSettings(&ini);
    m_dlg1.SaveSettings(&ini);
    m_dlg3.SaveSettings(&ini);
    m_dlg4.SaveSettings(&ini);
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
