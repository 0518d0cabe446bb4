#include "flow/UcrMpConfig.h"

#include <string>

#include "config/StationSettings.h"
#include "log/Trace.h"
#include "platform/FrameText.h"
#include "platform/Messages.h"
#include "platform/StationTables.h"

namespace qmv {

namespace {

constexpr uint32_t IDS_LOAD_EFUSE_FAIL = 42801;
constexpr uint32_t IDS_LOAD_FLASH_FAIL = 42811;
constexpr uint32_t IDS_LOAD_EEPROM_FAIL = 42821;
constexpr uint32_t IDS_LOAD_SECTOR_FAIL = 42841;

int Warn(uint32_t textId) {
    PostTo(StationSlot::MainFrame, WM_FRAME_WARNING, textId, 0);
    return 0;
}

// The image a step needs. One that could not be read before is read again,
// so that a file put in place while the station runs is taken up at the next
// reader; without it the frame hears which file and why.
bool HaveImage(ImageSettings& dlg, const ImageSettings::Image& image, bool (ImageSettings::*load)(),
               uint32_t failTextId) {
    if (!image.empty() || (dlg.*load)()) {
        return true;
    }
    Warn(failTextId);
    PostFrameTextWarning(dlg.LastImageError());
    return false;
}

bool On(int32_t flag) {
    return flag == 1;
}

}  // namespace

void CUcrMpConfig::ClearMpConfig() {
    // Every field back to its default, buffers freed.
    *this = CUcrMpConfig{};
}

int CUcrMpConfig::GetMpConfig(const CStationSettings& settings, ImageSettings& issuer) {
    ClearMpConfig();
    g_nWaitTime.store(settings.m_cardTests.m_nWaitTime, std::memory_order_relaxed);
    return GetStationOptions(settings) && GetChipData(issuer) && GetDeviceChecks(settings) &&
                   GetCardConfig(settings)
               ? 1
               : 0;
}

int CUcrMpConfig::GetStationOptions(const CStationSettings& settings) {
    const ModeSettings& modeSettings = settings.m_mode;
    m_strStationId = modeSettings.m_strStationId;
    m_strOperatorId = modeSettings.m_strOperatorId;
    m_bVerdictLogs = On(modeSettings.m_bPassLog) || On(modeSettings.m_bFailLog) ? 1 : 0;
    m_bPassLog = On(modeSettings.m_bPassLog) ? 1 : 0;
    m_strPassLogFile = modeSettings.m_strPassLogFile;
    m_bFailLog = On(modeSettings.m_bFailLog) ? 1 : 0;
    m_strFailLogFile = modeSettings.m_strFailLogFile;
    if (On(modeSettings.m_bBarCode)) {
        m_bBarCode = 1;
        m_nBarCodeLen = modeSettings.m_nBarCodeLen;
    }
    if (On(settings.m_rs232.m_bEnableRs232)) {
        m_bComPort = 1;
    }
    if (modeSettings.m_nPatchNum > 0) {
        const int32_t n = std::min<int32_t>(modeSettings.m_nPatchNum, ModeSettings::kMaxPatches);
        for (int32_t i = 0; i < n; ++i) {
            m_patchList[static_cast<size_t>(i)] = modeSettings.m_patchList[static_cast<size_t>(i)];
        }
        m_nPatchNum = static_cast<uint8_t>(n);
    }
    return 1;
}

int CUcrMpConfig::GetChipData(ImageSettings& dlg) {
    const auto efuse = [&dlg] {
        return HaveImage(dlg, dlg.m_efuseImage, &ImageSettings::LoadEfuseImage,
                         IDS_LOAD_EFUSE_FAIL);
    };
    const auto flash = [&dlg] {
        return HaveImage(dlg, dlg.m_flashImage, &ImageSettings::LoadFlashImage,
                         IDS_LOAD_FLASH_FAIL);
    };
    const auto eeprom = [&dlg] {
        return HaveImage(dlg, dlg.m_eepromImage, &ImageSettings::LoadEepromImage,
                         IDS_LOAD_EEPROM_FAIL);
    };
    const auto sector = [&dlg] {
        return HaveImage(dlg, dlg.m_sectorImage, &ImageSettings::LoadSectorImage,
                         IDS_LOAD_SECTOR_FAIL);
    };
    if (On(dlg.m_bCheckEfuse)) {
        if (!efuse()) {
            return 0;
        }
        m_efuseData = dlg.m_efuseImage;
        m_bCheckEfuse = 1;
    }
    if (On(dlg.m_bUpdateEfuse)) {
        if (!efuse()) {
            return 0;
        }
        m_efuseData = dlg.m_efuseImage;
        m_bUpdateEfuse = 1;
    }
    if (On(dlg.m_bCheckFlash)) {
        if (!flash()) {
            return 0;
        }
        m_flashData = dlg.m_flashImage;
        m_bCheckFF = 1;
    }
    // Every image is there before a number is issued: a missing image
    // refuses the reader without using one up.
    if ((On(dlg.m_bUpdateFlash) && !flash()) ||
        ((On(dlg.m_bCheckEeprom) || On(dlg.m_bUpdateEeprom)) && !eeprom()) ||
        (On(dlg.m_bUpdateSector) && !sector())) {
        return 0;
    }
    // An update whose number cannot be issued fails on the reader; a fault
    // of the image refuses the hand-over. After one refusal no later number
    // is issued for this reader.
    bool noSerial = false;
    const auto issue = [&](const ImageSettings::Image* (ImageSettings::*take)(),
                           int32_t& noSerialFlag) -> const ImageSettings::Image* {
        const ImageSettings::Image* image = noSerial ? nullptr : (dlg.*take)();
        if (image == nullptr && (noSerial || dlg.NoSerialIssued())) {
            noSerial = true;
            noSerialFlag = 1;
        }
        return image;
    };
    if (On(dlg.m_bUpdateFlash)) {
        m_bUpdateFF = 1;
        const ImageSettings::Image* image =
            issue(&ImageSettings::IssueFlashSerial, m_bNoFlashSerial);
        if (image != nullptr) {
            m_flashData = *image;
            m_flashBlank.assign(m_flashData.size(), 0xFF);
            m_strFlashSn = dlg.m_strFlashSn;
            m_nFlashVid = dlg.m_nFlashVid;
            m_nFlashPid = dlg.m_nFlashPid;
            m_bFlashDelEnum = dlg.m_bFlashDelEnum;
            m_bFlashVendorOnly = dlg.m_bFlashVendorOnly;
        } else if (m_bNoFlashSerial == 0) {
            return Warn(IDS_LOAD_FLASH_FAIL);
        }
    }
    if (On(dlg.m_bCheckEeprom)) {
        m_eepromData = dlg.m_eepromImage;
        m_bCheckEE = 1;
    }
    if (On(dlg.m_bUpdateEeprom)) {
        m_bUpdateEE = 1;
        const ImageSettings::Image* image =
            issue(&ImageSettings::IssueEepromSerial, m_bNoEepromSerial);
        if (image != nullptr) {
            m_eepromData = *image;  // replaces the check copy
            m_strEepromSn = dlg.m_strEepromSn;
            m_nEepromVid = dlg.m_nEepromVid;
            m_nEepromPid = dlg.m_nEepromPid;
            m_bEepromDelEnum = dlg.m_bEepromDelEnum;
        } else if (m_bNoEepromSerial == 0) {
            return Warn(IDS_LOAD_EEPROM_FAIL);
        }
    }
    if (On(dlg.m_bUpdateSector)) {
        m_bUpdateSector = 1;
        const ImageSettings::Image* image =
            issue(&ImageSettings::IssueSectorSerial, m_bNoSectorSerial);
        if (image != nullptr) {
            m_sectorData = *image;
            m_strSectorSn = dlg.m_strSectorSn;
            m_nSectorVid = dlg.m_nSectorVid;
            m_nSectorPid = dlg.m_nSectorPid;
            m_bSectorDelEnum = dlg.m_bSectorDelEnum;
        } else if (m_bNoSectorSerial == 0) {
            return Warn(IDS_LOAD_SECTOR_FAIL);
        }
    }
    return 1;
}

int CUcrMpConfig::GetDeviceChecks(const CStationSettings& settings) {
    const FirmwareCheckSettings& fw = settings.m_firmwareChecks;
    if (On(fw.m_bCheckVidPid)) {
        m_bCheckVidPid = 1;
        m_strVid = fw.m_strVid;
        m_strPid = fw.m_strPid;
    }
    if (On(fw.m_bCheckMaxLun)) {
        m_bCheckMaxLun = 1;
        m_nMaxLun = fw.m_nMaxLunNum;
    }
    if (On(fw.m_bCheckFw)) {
        m_bCheckFw = 1;
        m_strFirmware = fw.m_strFirmware;
    }
    // The bus speed is a property of USB readers only.
    if (On(fw.m_bCheckUsbSpeed) && settings.m_mode.m_nPhyType == 0) {
        m_bCheckUsbSpeed = 1;
        m_nUsbSpeed = static_cast<uint8_t>(fw.m_nUsbSpeed);
    }
    if (On(fw.m_bCheckModeSel)) {
        m_bCheckModeSel = 1;
        m_nModeSel = static_cast<uint8_t>(fw.m_nModeSel);
    }
    return 1;
}

int CUcrMpConfig::GetCardConfig(const CStationSettings& settings) {
    const CardTestSettings& dlg = settings.m_cardTests;
    m_cardList = dlg.m_cardList;
    if (On(dlg.m_bBurningTest) && settings.m_mode.m_nPhyType == 0) {
        m_bBurningTest = 1;
        m_nBurnInCount = dlg.m_nBurnInCount;
        m_nErrorNum = dlg.m_nErrorNum;
    }
    if (On(dlg.m_bQuickFormat)) {
        m_bQuickFormat = 1;
        m_strFormatLabel = dlg.m_strFormatLabel;
    }
    // The two copy tests exclude each other; the file copy wins.
    if (On(dlg.m_bCopyFileFlag)) {
        m_bCopyFile = 1;
        m_strCopyPath = dlg.m_strCopyFilePath;
    } else if (On(dlg.m_bCopyDirFlag)) {
        m_bCopyDir = 1;
        m_strCopyPath = dlg.m_strCopyFilePath;
    }
    m_bRemove = dlg.m_bWaitRemoveCard;
    m_slePsc = {0xFF, 0xFF, 0xFF};
    if (dlg.m_strSlePsc.size() == 6 &&
        dlg.m_strSlePsc.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
        for (size_t i = 0; i < 3; ++i) {
            m_slePsc[i] =
                static_cast<uint8_t>(std::stoul(dlg.m_strSlePsc.substr(2 * i, 2), nullptr, 16));
        }
    }
    m_bDetailCardType = dlg.m_bDetailCardType;
    return 1;
}

int CUcrMpConfig::DumpMpConfig() const {
    CTraceScope scope("CUcrMpConfig::DumpMpConfig", LOG_CAT_STATION);
    if (!TraceEnabled(LOG_CAT_STATION)) {
        return 1;
    }
    TracePrint(scope, "m_bCheckEfuse : %d , m_bUpdateEfuse : %d\n", m_bCheckEfuse, m_bUpdateEfuse);
    TracePrint(scope, "m_bCheckFF : %d , m_bUpdateFF : %d\n", m_bCheckFF, m_bUpdateFF);
    TracePrint(scope, "m_bCheckEE : %d , m_bUpdateEE : %d\n", m_bCheckEE, m_bUpdateEE);
    if (m_bNoFlashSerial + m_bNoEepromSerial + m_bNoSectorSerial != 0) {
        TracePrint(scope, "no serial number for FLASH %d , EEPROM %d , sector %d\n",
                   m_bNoFlashSerial, m_bNoEepromSerial, m_bNoSectorSerial);
    }
    TracePrint(scope, "m_bCheckVidPid : %d  %s %s\n", m_bCheckVidPid, m_strVid.c_str(),
               m_strPid.c_str());
    TracePrint(scope, "m_bCheckMaxLun : %d , %d\n", m_bCheckMaxLun, m_nMaxLun);
    TracePrint(scope, "m_bCheckFw : %d  %s\n", m_bCheckFw, m_strFirmware.c_str());
    TracePrint(scope, "m_bCheckUsbSpeed : %d , %d\n", m_bCheckUsbSpeed, m_nUsbSpeed);
    TracePrint(scope, "m_bCheckModeSel : %d , %d\n", m_bCheckModeSel, m_nModeSel);
    TracePrint(scope, "m_bBurningTest : %d , %d %d\n", m_bBurningTest, m_nBurnInCount, m_nErrorNum);
    TracePrint(scope, "m_bQuickFormat : %d\n", m_bQuickFormat);
    TracePrint(scope, "m_bCopyFile : %d  %s\n", m_bCopyFile, m_strCopyPath.c_str());
    TracePrint(scope, "m_bCopyDir : %d  %s\n", m_bCopyDir, m_strCopyPath.c_str());
    TracePrint(scope, "m_bRemove : %d\n", m_bRemove);
    TracePrint(scope, "m_bDetailCardType : %d\n", m_bDetailCardType);
    TracePrint(scope, "m_bComPort : %d\n", m_bComPort);
    TracePrint(scope, "m_bBarCode : %d , m_nBarCodeLen : %d\n", m_bBarCode, m_nBarCodeLen);
    TracePrint(scope, "m_nPatchNum : %d\n", m_nPatchNum);
    return 1;
}

}  // namespace qmv
