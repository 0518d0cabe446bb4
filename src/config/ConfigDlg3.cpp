#include "config/ConfigDlg3.h"

#include "config/IniFile.h"
#include "config/SettingsStore.h"

namespace qmv {

namespace {
uint16_t ReadWord(const CIniFile& ini, std::string_view key) {
    return static_cast<uint16_t>(static_cast<uint32_t>(ReadInt(ini, kSecEfffee, key, 0xFFFF)));
}
}  // namespace

void CConfigDlg3::LoadSettings(const CIniFile* file) {
    const CIniFile& ini = SettingsSource(file);
    const std::string_view s = kSecEfffee;
    m_bCheckEfuse = ReadInt(ini, s, "Check EFUSE", 0);
    m_bUpdateEfuse = ReadInt(ini, s, "Update EFUSE", 0);
    m_strEfuseFile = ReadText(ini, s, "EFUSE File", "");

    m_bCheckFlash = ReadInt(ini, s, "Check FLASH", 0);
    m_bUpdateFlash = ReadInt(ini, s, "Update FLASH", 0);
    m_strFlashFile = ReadText(ini, s, "FLASH File", "");
    m_strFlashSn = ReadText(ini, s, "FLASH Serial Number", "");
    m_nFlashVid = ReadWord(ini, "FF Vid");
    m_nFlashPid = ReadWord(ini, "FF Pid");
    m_nFlashSnMode = ReadInt(ini, s, "FF SNMode", 0);
    m_bFlashVendorOnly = ReadInt(ini, s, "FF VendorOnly", 0);
    m_bFlashDelEnum = ReadInt(ini, s, "FF DelEnum", 0);
    m_nDelEnumCount = ReadInt(ini, s, "DelEnum Count", 256);

    m_bCheckEeprom = ReadInt(ini, s, "Check EEPROM", 0);
    m_bUpdateEeprom = ReadInt(ini, s, "Update EEPROM", 0);
    m_strEepromFile = ReadText(ini, s, "EEPROM File", "");
    m_strEepromSn = ReadText(ini, s, "EEPROM Serial Number", "");
    m_nEepromVid = ReadWord(ini, "EE Vid");
    m_nEepromPid = ReadWord(ini, "EE Pid");
    m_nEepromSnMode = ReadInt(ini, s, "EE SNMode", 0);
    m_bEepromDelEnum = ReadInt(ini, s, "EE DelEnum", 0);

    m_bUpdateSector = ReadInt(ini, s, "Update Sector", 0);
    m_nSectorMode = ReadInt(ini, s, "Sector Mode", 0);
    m_strSectorFile = ReadText(ini, s, "Sector File", "");
    m_strSectorSn = ReadText(ini, s, "Sector Serial Number", "");
    m_nSectorVid = ReadWord(ini, "Sector Vid");
    m_nSectorPid = ReadWord(ini, "Sector Pid");
    m_nSectorSnMode = ReadInt(ini, s, "Sector SNMode", 0);
    m_bSectorDelEnum = ReadInt(ini, s, "Sector DelEnum", 0);
}

void CConfigDlg3::SaveSettings(CIniFile* file) const {
    CIniFile& ini = SettingsTarget(file);
    const std::string_view s = kSecEfffee;
    ini.SetInt(s, "Check EFUSE", m_bCheckEfuse);
    ini.SetInt(s, "Update EFUSE", m_bUpdateEfuse);
    ini.SetString(s, "EFUSE File", m_strEfuseFile);
    ini.SetInt(s, "Check FLASH", m_bCheckFlash);
    ini.SetInt(s, "Update FLASH", m_bUpdateFlash);
    ini.SetString(s, "FLASH File", m_strFlashFile);
    ini.SetString(s, "FLASH Serial Number", m_strFlashSn);
    ini.SetInt(s, "FF Vid", m_nFlashVid);
    ini.SetInt(s, "FF Pid", m_nFlashPid);
    ini.SetInt(s, "FF SNMode", m_nFlashSnMode);
    ini.SetInt(s, "FF VendorOnly", m_bFlashVendorOnly);
    ini.SetInt(s, "FF DelEnum", m_bFlashDelEnum);
    ini.SetInt(s, "DelEnum Count", m_nDelEnumCount);
    ini.SetInt(s, "Check EEPROM", m_bCheckEeprom);
    ini.SetInt(s, "Update EEPROM", m_bUpdateEeprom);
    ini.SetString(s, "EEPROM File", m_strEepromFile);
    ini.SetString(s, "EEPROM Serial Number", m_strEepromSn);
    ini.SetInt(s, "EE Vid", m_nEepromVid);
    ini.SetInt(s, "EE Pid", m_nEepromPid);
    ini.SetInt(s, "EE SNMode", m_nEepromSnMode);
    ini.SetInt(s, "EE DelEnum", m_bEepromDelEnum);
    ini.SetInt(s, "Update Sector", m_bUpdateSector);
    ini.SetString(s, "Sector File", m_strSectorFile);
    ini.SetInt(s, "Sector Mode", m_nSectorMode);
    ini.SetString(s, "Sector Serial Number", m_strSectorSn);
    ini.SetInt(s, "Sector Vid", m_nSectorVid);
    ini.SetInt(s, "Sector Pid", m_nSectorPid);
    ini.SetInt(s, "Sector SNMode", m_nSectorSnMode);
    ini.SetInt(s, "Sector DelEnum", m_bSectorDelEnum);
}

}  // namespace qmv
