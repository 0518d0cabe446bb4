#include "config/FirmwareCheckSettings.h"

#include "config/SettingKeys.h"
#include "config/SettingsStore.h"

namespace qmv {

namespace {

using D = FirmwareCheckSettings;
constexpr std::string_view S = kSecFwInfo;

const SettingKey<D> kKeys[] = {
    {S, "Check VIDPID", &D::m_bCheckVidPid},
    {S, "VID", &D::m_strVid},
    {S, "PID", &D::m_strPid},
    {S, "CheckMaxLun", &D::m_bCheckMaxLun},
    {S, "MaxLunNum", &D::m_nMaxLunNum},
    {S, "CheckFW", &D::m_bCheckFw},
    {S, "Firmware", &D::m_strFirmware},
    {S, "CheckUsbSpeed", &D::m_bCheckUsbSpeed},
    {S, "UsbSpeed", &D::m_nUsbSpeed},
    {S, "CheckModeSel", &D::m_bCheckModeSel},
    {S, "ModeSel", &D::m_nModeSel},
};

}  // namespace

void FirmwareCheckSettings::LoadSettings(const CIniFile* file) {
    LoadSettingKeys<D>(*this, SettingsSource(file), kKeys);
}

void FirmwareCheckSettings::SaveSettings(CIniFile* file) const {
    SaveSettingKeys<D>(*this, SettingsTarget(file), kKeys);
}

}  // namespace qmv
