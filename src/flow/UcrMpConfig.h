#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "config/CardTypes.h"
#include "config/ModeSettings.h"
#include "config/StationSettings.h"
#include "reader/WaitTime.h"

namespace qmv {

// A worker's private copy of the test settings and data images for one
// reader, taken by the controller when it hands the reader over: the worker
// reads nothing else while it tests. Settings reach a run only through a
// restart (docs/threads.md).
class CUcrMpConfig {
public:
    using Buffer = std::vector<uint8_t>;

    // Clear, wait time, station options, chip data, device checks, cards:
    // from the run's settings, the chip data and the next serial numbers of
    // the update steps from `issuer`, which issues them. 0 when a data image
    // is missing (the frame gets the warning); 1 when the snapshot is
    // complete.
    int GetMpConfig(const CStationSettings& settings, ImageSettings& issuer);
    // The same with the settings' own chip settings issuing the numbers.
    int GetMpConfig(CStationSettings& settings) { return GetMpConfig(settings, settings.m_images); }
    void ClearMpConfig();
    int GetStationOptions(const CStationSettings& settings);
    int GetChipData(ImageSettings& dlg);
    int GetDeviceChecks(const CStationSettings& settings);
    int GetCardConfig(const CStationSettings& settings);
    // The snapshot in the trace (category station).
    int DumpMpConfig() const;

    // EFUSE
    int32_t m_bCheckEfuse = 0;
    int32_t m_bUpdateEfuse = 0;
    Buffer m_efuseData;

    // FLASH
    int32_t m_bCheckFF = 0;
    int32_t m_bUpdateFF = 0;
    Buffer m_flashData;
    Buffer m_flashBlank;  // 0xFF, as long as the FLASH data (made by the update copy)
    std::string m_strFlashSn;
    uint16_t m_nFlashVid = 0xFFFF;
    uint16_t m_nFlashPid = 0xFFFF;
    int32_t m_bFlashDelEnum = 0;
    int32_t m_bFlashVendorOnly = 0;

    // EEPROM
    int32_t m_bCheckEE = 0;
    int32_t m_bUpdateEE = 0;
    Buffer m_eepromData;
    std::string m_strEepromSn;
    uint16_t m_nEepromVid = 0xFFFF;
    uint16_t m_nEepromPid = 0xFFFF;
    int32_t m_bEepromDelEnum = 0;

    // Media sector
    int32_t m_bUpdateSector = 0;
    Buffer m_sectorData;
    std::string m_strSectorSn;
    uint16_t m_nSectorVid = 0xFFFF;
    uint16_t m_nSectorPid = 0xFFFF;
    int32_t m_bSectorDelEnum = 0;

    // An update whose serial number could not be issued (the line's lease is
    // used up and none is leased, or the number cannot be recorded): its step
    // fails on the reader with "No Serial Number Available!". Once one number
    // is refused, no later one is issued for the same reader.
    int32_t m_bNoFlashSerial = 0;
    int32_t m_bNoEepromSerial = 0;
    int32_t m_bNoSectorSerial = 0;

    // Device checks
    int32_t m_bCheckVidPid = 0;
    std::string m_strVid;
    std::string m_strPid;
    int32_t m_bCheckMaxLun = 0;
    uint8_t m_nMaxLun = 5;
    int32_t m_bCheckFw = 0;
    std::string m_strFirmware;
    int32_t m_bCheckUsbSpeed = 0;
    uint8_t m_nUsbSpeed = 2;
    int32_t m_bCheckModeSel = 0;
    uint8_t m_nModeSel = 0;

    // Cards
    std::vector<CardTestEntry> m_cardList;
    int32_t m_bBurningTest = 0;
    int32_t m_nBurnInCount = 80;
    int32_t m_nErrorNum = 5;
    int32_t m_bQuickFormat = 0;
    std::string m_strFormatLabel;
    int32_t m_bCopyFile = 0;
    int32_t m_bCopyDir = 0;
    std::string m_strCopyPath;
    int32_t m_bRemove = 0;
    // The SLE cards' security code (from `SLE PSC`; FF FF FF when that is
    // not six hexadecimal digits).
    std::array<uint8_t, 3> m_slePsc{0xFF, 0xFF, 0xFF};
    int32_t m_bDetailCardType = 1;

    // Station options
    int32_t m_bComPort = 0;
    // For the test records: who tests where, and whether a pass or fail log
    // is on (the verdict text then names them).
    std::string m_strStationId;
    std::string m_strOperatorId;
    int32_t m_bVerdictLogs = 0;
    // The verdicts' logs: whether each is on, and the path of its simple log
    // (as set; the detail log of a pass or a fail is named after it).
    int32_t m_bPassLog = 0;
    std::string m_strPassLogFile;
    int32_t m_bFailLog = 0;
    std::string m_strFailLogFile;
    int32_t m_bBarCode = 0;
    uint8_t m_nBarCodeLen = 0;
    uint8_t m_nPatchNum = 0;
    std::array<DevPatchItem, ModeSettings::kMaxPatches> m_patchList{};
};

}  // namespace qmv
