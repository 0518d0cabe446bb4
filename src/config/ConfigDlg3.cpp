#include "config/ConfigDlg3.h"

#include "config/SettingKeys.h"
#include "config/SettingsStore.h"

namespace qmv {

namespace {

using D = CConfigDlg3;
constexpr std::string_view S = kSecEfffee;

// In the order a save writes them.
const SettingKey<D> kKeys[] = {
    {S, "Check EFUSE", &D::m_bCheckEfuse},
    {S, "Update EFUSE", &D::m_bUpdateEfuse},
    {S, "EFUSE File", &D::m_strEfuseFile},
    {S, "Check FLASH", &D::m_bCheckFlash},
    {S, "Update FLASH", &D::m_bUpdateFlash},
    {S, "FLASH File", &D::m_strFlashFile},
    {S, "FLASH Serial Number", &D::m_strFlashSn},
    {S, "FF Vid", &D::m_nFlashVid},
    {S, "FF Pid", &D::m_nFlashPid},
    {S, "FF SNMode", &D::m_nFlashSnMode},
    {S, "FF VendorOnly", &D::m_bFlashVendorOnly},
    {S, "FF DelEnum", &D::m_bFlashDelEnum},
    {S, "DelEnum Count", &D::m_nDelEnumCount},
    {S, "Check EEPROM", &D::m_bCheckEeprom},
    {S, "Update EEPROM", &D::m_bUpdateEeprom},
    {S, "EEPROM File", &D::m_strEepromFile},
    {S, "EEPROM Serial Number", &D::m_strEepromSn},
    {S, "EE Vid", &D::m_nEepromVid},
    {S, "EE Pid", &D::m_nEepromPid},
    {S, "EE SNMode", &D::m_nEepromSnMode},
    {S, "EE DelEnum", &D::m_bEepromDelEnum},
    {S, "Update Sector", &D::m_bUpdateSector},
    {S, "Sector File", &D::m_strSectorFile},
    {S, "Sector Mode", &D::m_nSectorMode},
    {S, "Sector Serial Number", &D::m_strSectorSn},
    {S, "Sector Vid", &D::m_nSectorVid},
    {S, "Sector Pid", &D::m_nSectorPid},
    {S, "Sector SNMode", &D::m_nSectorSnMode},
    {S, "Sector DelEnum", &D::m_bSectorDelEnum},
};

}  // namespace

void CConfigDlg3::LoadSettings(const CIniFile* file) {
    LoadSettingKeys<D>(*this, SettingsSource(file), kKeys);
}

void CConfigDlg3::SaveSettings(CIniFile* file) const {
    SaveSettingKeys<D>(*this, SettingsTarget(file), kKeys);
}

}  // namespace qmv
