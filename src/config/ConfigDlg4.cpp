#include "config/ConfigDlg4.h"

#include "config/IniFile.h"
#include "config/SettingsStore.h"

namespace qmv {

void CConfigDlg4::LoadSettings(const CIniFile* file) {
    const CIniFile& ini = SettingsSource(file);
    const std::string_view s = kSecFwInfo;
    m_bCheckVidPid = ReadInt(ini, s, "Check VIDPID", 0);
    m_strVid = ReadText(ini, s, "VID", "1A2B");
    m_strPid = ReadText(ini, s, "PID", "01C3");
    m_bCheckMaxLun = ReadInt(ini, s, "CheckMaxLun", 0);
    m_nMaxLunNum = ReadByte(ini, s, "MaxLunNum", 5);
    m_bCheckFw = ReadInt(ini, s, "CheckFW", 0);
    m_strFirmware = ReadText(ini, s, "Firmware", "8E22");
    m_bCheckUsbSpeed = ReadInt(ini, s, "CheckUsbSpeed", 0);
    m_nUsbSpeed = ReadInt(ini, s, "UsbSpeed", 2);
    m_bCheckModeSel = ReadInt(ini, s, "CheckModeSel", 0);
    m_nModeSel = ReadInt(ini, s, "ModeSel", 0);
}

void CConfigDlg4::SaveSettings(CIniFile* file) const {
    CIniFile& ini = SettingsTarget(file);
    const std::string_view s = kSecFwInfo;
    ini.SetInt(s, "Check VIDPID", m_bCheckVidPid);
    ini.SetString(s, "VID", m_strVid);
    ini.SetString(s, "PID", m_strPid);
    ini.SetInt(s, "CheckMaxLun", m_bCheckMaxLun);
    ini.SetInt(s, "MaxLunNum", m_nMaxLunNum);
    ini.SetInt(s, "CheckFW", m_bCheckFw);
    ini.SetString(s, "Firmware", m_strFirmware);
    ini.SetInt(s, "CheckUsbSpeed", m_bCheckUsbSpeed);
    ini.SetInt(s, "UsbSpeed", m_nUsbSpeed);
    ini.SetInt(s, "CheckModeSel", m_bCheckModeSel);
    ini.SetInt(s, "ModeSel", m_nModeSel);
}

}  // namespace qmv
