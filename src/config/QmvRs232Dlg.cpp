#include "config/QmvRs232Dlg.h"

#include "config/SettingKeys.h"
#include "config/SettingsStore.h"

namespace qmv {

namespace {

using D = CQmvRs232Dlg;
constexpr std::string_view S = kSecRs232;

const SettingKey<D> kKeys[] = {
    {S, "Enable RS232", &D::m_bEnableRs232}, {S, "COM Port", &D::m_nComPort},
    {S, "Baudrate", &D::m_strBaudrate},      {S, "DataSize", &D::m_strDataSize},
    {S, "Parity", &D::m_strParity},          {S, "StopBit", &D::m_strStopBit},
    {S, "FlowCtrl", &D::m_nFlowCtrl},        {S, "COM Device", &D::m_strComDevice},
};

}  // namespace

void CQmvRs232Dlg::LoadSettings(const CIniFile* file) {
    LoadSettingKeys<D>(*this, SettingsSource(file), kKeys);
}

void CQmvRs232Dlg::SaveSettings(CIniFile* file) const {
    SaveSettingKeys<D>(*this, SettingsTarget(file), kKeys);
}

}  // namespace qmv
