#pragma once

#include <cstdint>
#include <string>

namespace qmv {

class CIniFile;

// Chip programming and serial numbers ("QMV EFFFEE").
class CConfigDlg3 {
public:
    void LoadSettings(const CIniFile* file = nullptr);
    void SaveSettings(CIniFile* file = nullptr) const;

    int32_t m_bCheckEfuse = 0;
    int32_t m_bUpdateEfuse = 0;
    std::string m_strEfuseFile;

    int32_t m_bCheckFlash = 0;
    int32_t m_bUpdateFlash = 0;
    int32_t m_bFlashVendorOnly = 0;
    std::string m_strFlashFile;
    std::string m_strFlashSn;
    uint16_t m_nFlashVid = 0xFFFF;
    uint16_t m_nFlashPid = 0xFFFF;
    int32_t m_nFlashSnMode = 0;
    int32_t m_bFlashDelEnum = 0;
    int32_t m_nDelEnumCount = 256;

    int32_t m_bCheckEeprom = 0;
    int32_t m_bUpdateEeprom = 0;
    std::string m_strEepromFile;
    std::string m_strEepromSn;
    uint16_t m_nEepromVid = 0xFFFF;
    uint16_t m_nEepromPid = 0xFFFF;
    int32_t m_nEepromSnMode = 0;
    int32_t m_bEepromDelEnum = 0;

    int32_t m_bUpdateSector = 0;
    std::string m_strSectorFile;
    int32_t m_nSectorMode = 0;
    std::string m_strSectorSn;
    uint16_t m_nSectorVid = 0xFFFF;
    uint16_t m_nSectorPid = 0xFFFF;
    int32_t m_nSectorSnMode = 0;
    int32_t m_bSectorDelEnum = 0;
};

}  // namespace qmv
