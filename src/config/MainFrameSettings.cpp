#include "config/MainFrameSettings.h"

#include "config/IniFile.h"
#include "config/SettingsStore.h"

namespace qmv {

void CMainFrameSettings::LoadPlacement(int32_t screenWidth, int32_t screenHeight,
                                       const CIniFile* file) {
    const CIniFile& ini = SettingsSource(file);
    const std::string_view s = kSecMainFrame;
    m_nRectX = ReadInt(ini, s, "RECTX", (screenWidth / 2) * 2 / 4);
    m_nRectY = ReadInt(ini, s, "RECTY", (screenHeight / 2) * 2 / 4);
    m_nRectCx = ReadInt(ini, s, "RECTCX", screenWidth / 2);
    m_nRectCy = ReadInt(ini, s, "RECTCY", screenHeight / 2);
}

void CMainFrameSettings::LoadOptions(const CIniFile* file) {
    const CIniFile& ini = SettingsSource(file);
    m_bTopWindow = ReadInt(ini, kSecConfig, "Top Window", 0);
    m_nLanguageId = ReadInt(ini, kSecConfig, "Language ID", 0);
}

void CMainFrameSettings::SaveSettings(CIniFile* file) const {
    CIniFile& ini = SettingsTarget(file);
    ini.SetInt(kSecMainFrame, "RECTX", m_nRectX);
    ini.SetInt(kSecMainFrame, "RECTY", m_nRectY);
    ini.SetInt(kSecMainFrame, "RECTCX", m_nRectCx);
    ini.SetInt(kSecMainFrame, "RECTCY", m_nRectCy);
    ini.SetInt(kSecConfig, "Top Window", m_bTopWindow);
    ini.SetInt(kSecConfig, "Language ID", m_nLanguageId);
}

}  // namespace qmv
