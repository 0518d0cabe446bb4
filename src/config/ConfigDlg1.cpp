#include "config/ConfigDlg1.h"

#include "config/IniFile.h"
#include "config/SettingsStore.h"

namespace qmv {

void CConfigDlg1::LoadSettings(const CIniFile* file) {
    const CIniFile& ini = SettingsSource(file);
    BuildCardList(ReadText(ini, kSecDevice, "CardsToBeTested", "2,4,6"));
    m_bWaitRemoveCard = ReadInt(ini, kSecDevice, "WaitRemoveCard", 0);
    m_nWaitTime = ReadByte(ini, kSecDevice, "WaitTime", 20);
    m_bDetailCardType = ReadInt(ini, kSecDevice, "DetailCardType", 1);
    m_bBurningTest = ReadInt(ini, kSecDevice, "BurningTest", 0);
    m_nBurnInCount = ReadInt(ini, kSecDevice, "BurnInCount", 80);
    m_nErrorNum = ReadInt(ini, kSecDevice, "ErrorNum", 5);
    m_bQuickFormat = ReadInt(ini, kSecDevice, "QuickFormat", 0);
    m_strFormatLabel = ReadText(ini, kSecDevice, "FormatLabel", "");
    m_bCopyFileFlag = ReadInt(ini, kSecDevice, "CopyFileFlag", 0);
    m_bCopyDirFlag = ReadInt(ini, kSecDevice, "CopyDirFlag", 0);
    m_strCopyFilePath = ReadText(ini, kSecDevice, "CopyFilePath", "");
    LoadDetailLists(ini);
}

void CConfigDlg1::SaveSettings(CIniFile* file) const {
    CIniFile& ini = SettingsTarget(file);
    ini.SetString(kSecDevice, "CardsToBeTested", CardListText());
    ini.SetInt(kSecDevice, "WaitRemoveCard", m_bWaitRemoveCard);
    ini.SetInt(kSecDevice, "WaitTime", m_nWaitTime);
    ini.SetInt(kSecDevice, "DetailCardType", m_bDetailCardType);
    ini.SetInt(kSecDevice, "BurningTest", m_bBurningTest);
    ini.SetInt(kSecDevice, "BurnInCount", m_nBurnInCount);
    ini.SetInt(kSecDevice, "ErrorNum", m_nErrorNum);
    ini.SetInt(kSecDevice, "QuickFormat", m_bQuickFormat);
    ini.SetString(kSecDevice, "FormatLabel", m_strFormatLabel);
    ini.SetInt(kSecDevice, "CopyFileFlag", m_bCopyFileFlag);
    ini.SetInt(kSecDevice, "CopyDirFlag", m_bCopyDirFlag);
    ini.SetString(kSecDevice, "CopyFilePath", m_strCopyFilePath);
    SaveDetailLists(ini);
}

}  // namespace qmv
