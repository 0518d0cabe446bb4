#pragma once

#include <cstdint>
#include <string>

namespace qmv {

class CIniFile;

// Firmware identity checks ("QMV FW Info").
class FirmwareCheckSettings {
public:
    void LoadSettings(const CIniFile* file = nullptr);
    void SaveSettings(CIniFile* file = nullptr) const;

    int32_t m_bCheckVidPid = 0;
    std::string m_strVid = "1A2B";
    std::string m_strPid = "01C3";
    int32_t m_bCheckMaxLun = 0;
    uint8_t m_nMaxLunNum = 5;
    int32_t m_bCheckFw = 0;
    std::string m_strFirmware = "8E22";
    int32_t m_bCheckUsbSpeed = 0;
    int32_t m_nUsbSpeed = 2;  // 0 Low, 1 Full, 2 High, 3 Super
    int32_t m_bCheckModeSel = 0;
    int32_t m_nModeSel = 0;
};

}  // namespace qmv
