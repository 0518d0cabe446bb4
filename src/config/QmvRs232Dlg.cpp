#include "config/QmvRs232Dlg.h"

#include "config/IniFile.h"
#include "config/SettingsStore.h"

namespace qmv {

void CQmvRs232Dlg::LoadSettings(const CIniFile* file) {
    const CIniFile& ini = SettingsSource(file);
    const std::string_view s = kSecRs232;
    m_bEnableRs232 = ReadInt(ini, s, "Enable RS232", 0);
    m_nComPort = ReadInt(ini, s, "COM Port", 1);
    m_strBaudrate = ReadText(ini, s, "Baudrate", "9600");
    m_strDataSize = ReadText(ini, s, "DataSize", "8");
    m_strParity = ReadText(ini, s, "Parity", "No Parity");
    m_strStopBit = ReadText(ini, s, "StopBit", "1");
    m_nFlowCtrl = ReadInt(ini, s, "FlowCtrl", 0);
}

void CQmvRs232Dlg::SaveSettings(CIniFile* file) const {
    CIniFile& ini = SettingsTarget(file);
    const std::string_view s = kSecRs232;
    ini.SetInt(s, "Enable RS232", m_bEnableRs232);
    ini.SetInt(s, "COM Port", m_nComPort);
    ini.SetString(s, "Baudrate", m_strBaudrate);
    ini.SetString(s, "DataSize", m_strDataSize);
    ini.SetString(s, "Parity", m_strParity);
    ini.SetString(s, "StopBit", m_strStopBit);
    ini.SetInt(s, "FlowCtrl", m_nFlowCtrl);
}

}  // namespace qmv
