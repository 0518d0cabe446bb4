#include "config/AdvnPage.h"

#include <cstdio>

#include "config/IniFile.h"
#include "config/Password.h"
#include "config/SettingsStore.h"

namespace qmv {

namespace {

std::string PatchKey(int item, const char* what) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%s%02X_%s", "Item", item, what);
    return buf;
}

}  // namespace

void CAdvnPage::LoadSettings(const CIniFile* file) {
    const CIniFile& ini = SettingsSource(file);
    m_strLoadIni = ReadText(ini, kSecConfig, "LoadIni", "");
    m_strPassword = ReadText(ini, kSecConfig, "Password", "");
    m_nDetectMode = ReadInt(ini, kSecConfig, "Detect Mode", 0);
    m_bUsb11 = ReadInt(ini, kSecConfig, "USB11", 0);
    m_nPhyType = ReadInt(ini, kSecConfig, "Phy Type", 0);
    m_bAutoInstallDriver = ReadInt(ini, kSecConfig, "Auto Install Driver", 0);
    m_nViewNum = ReadInt(ini, kSecConfig, "View Num", 1);
    if (m_nViewNum >= 8) {
        m_nViewNum = 8;
    } else if (m_nViewNum < 2) {
        m_nViewNum = 1;
    }
    m_bPictureOnly = ReadInt(ini, kSecConfig, "Picture Only", 1);
    m_bLogEnable = ReadInt(ini, kSecLog, "LogCategory", 0) != 0 ? 1 : 0;
    m_bPassLog = ReadInt(ini, kSecConfig, "Pass Log", 0);
    m_strPassLogFile = ReadText(ini, kSecConfig, "Pass LogFile", "");
    m_bFailLog = ReadInt(ini, kSecConfig, "Fail Log", 0);
    m_strFailLogFile = ReadText(ini, kSecConfig, "Fail LogFile", "");
    m_bBarCode = ReadInt(ini, kSecConfig, "Bar Code", 0);
    m_nBarCodeLen = ReadByte(ini, kSecConfig, "Bar Code Len", 0);
    m_strOperatorId = ReadText(ini, kSecConfig, "Operator ID", "");
    m_strStationId = ReadText(ini, kSecConfig, "Station ID", "");
    m_bHideConfig = ReadInt(ini, kSecConfig, "Hide Config", 0);
    m_bAutoPassQuit = ReadInt(ini, kSecConfig, "Auto Pass Quit", 0);
    m_bAutoFailQuit = ReadInt(ini, kSecConfig, "Auto Fail Quit", 0);

    // The patch list is rebuilt from scratch: an item counts only when its
    // Enable key reads exactly 1.
    m_patchList = {};
    m_nPatchNum = 0;
    for (int i = 0; i < kMaxPatches; ++i) {
        if (ReadInt(ini, kSecDevPatch, PatchKey(i, "Enable"), 0) != 1) {
            continue;
        }
        DevPatchItem& item = m_patchList[static_cast<size_t>(m_nPatchNum++)];
        item.enable = 1;
        item.address = static_cast<uint16_t>(
            static_cast<uint32_t>(ReadInt(ini, kSecDevPatch, PatchKey(i, "Address"), 0)));
        item.mask = static_cast<uint8_t>(
            static_cast<uint32_t>(ReadInt(ini, kSecDevPatch, PatchKey(i, "Mask"), 0)));
        item.data = static_cast<uint8_t>(
            static_cast<uint32_t>(ReadInt(ini, kSecDevPatch, PatchKey(i, "Data"), 0)));
    }
}

void CAdvnPage::SaveSettings(CIniFile* file) {
    CIniFile& ini = SettingsTarget(file);
    if (!m_strPassword.empty() && !IsPasswordHash(m_strPassword)) {
        // An old clear-text password: from now on only its hash is kept.
        std::string hash = HashPassword(m_strPassword);
        if (!hash.empty()) {
            m_strPassword = std::move(hash);
        }
    }
    ini.SetString(kSecConfig, "IniVersion", ProgramVersionTag());
    ini.SetString(kSecConfig, "LoadIni", m_strLoadIni);
    ini.SetString(kSecConfig, "Password", m_strPassword);
    ini.SetInt(kSecConfig, "Detect Mode", m_nDetectMode);
    ini.SetInt(kSecConfig, "USB11", m_bUsb11);
    ini.SetInt(kSecConfig, "Phy Type", m_nPhyType);
    ini.SetInt(kSecConfig, "Auto Install Driver", m_bAutoInstallDriver);
    ini.SetInt(kSecConfig, "View Num", m_nViewNum);
    ini.SetInt(kSecConfig, "Picture Only", m_bPictureOnly);
    ini.SetInt(kSecLog, "LogCategory", m_bLogEnable != 0 ? 255 : 0);
    ini.SetInt(kSecConfig, "Pass Log", m_bPassLog);
    ini.SetString(kSecConfig, "Pass LogFile", m_strPassLogFile);
    ini.SetInt(kSecConfig, "Fail Log", m_bFailLog);
    ini.SetString(kSecConfig, "Fail LogFile", m_strFailLogFile);
    ini.SetInt(kSecConfig, "Bar Code", m_bBarCode);
    ini.SetInt(kSecConfig, "Bar Code Len", m_nBarCodeLen);
    ini.SetString(kSecConfig, "Operator ID", m_strOperatorId);
    ini.SetString(kSecConfig, "Station ID", m_strStationId);
    ini.SetInt(kSecConfig, "Hide Config", m_bHideConfig);
    ini.SetInt(kSecConfig, "Auto Pass Quit", m_bAutoPassQuit);
    ini.SetInt(kSecConfig, "Auto Fail Quit", m_bAutoFailQuit);
}

bool CAdvnPage::CheckPassword(std::string_view typed) const {
    return VerifyPassword(m_strPassword, typed);
}

bool CAdvnPage::SetPassword(std::string_view typed) {
    if (!IsAcceptablePassword(typed)) {
        return false;
    }
    if (typed.empty()) {
        m_strPassword.clear();
        return true;
    }
    std::string hash = HashPassword(typed);
    if (hash.empty()) {
        return false;
    }
    m_strPassword = std::move(hash);
    return true;
}

}  // namespace qmv
