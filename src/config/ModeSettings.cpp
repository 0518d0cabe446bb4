#include "config/ModeSettings.h"

#include <cstdio>

#include "config/IniFile.h"
#include "config/Password.h"
#include "config/SettingKeys.h"
#include "config/SettingsStore.h"

namespace qmv {

struct ModeSettingsKeys {
    using D = ModeSettings;
    static constexpr std::string_view S = kSecConfig;

    // Save order: IniVersion, these, LogCategory of "QMV Log", then kAfterLog.
    static inline const SettingKey<D> kBeforeLog[] = {
        {S, "LoadIni", &D::m_strLoadIni},      {S, "Password", &D::m_strPassword},
        {S, "Detect Mode", &D::m_nDetectMode}, {S, "USB11", &D::m_bUsb11},
        {S, "Phy Type", &D::m_nPhyType},       {S, "Auto Install Driver", &D::m_bAutoInstallDriver},
        {S, "View Num", &D::m_nViewNum},       {S, "Picture Only", &D::m_bPictureOnly},
    };
    static inline const SettingKey<D> kAfterLog[] = {
        {S, "Pass Log", &D::m_bPassLog},
        {S, "Pass LogFile", &D::m_strPassLogFile},
        {S, "Fail Log", &D::m_bFailLog},
        {S, "Fail LogFile", &D::m_strFailLogFile},
        {S, "Bar Code", &D::m_bBarCode},
        {S, "Bar Code Len", &D::m_nBarCodeLen},
        {S, "Operator ID", &D::m_strOperatorId},
        {S, "Station ID", &D::m_strStationId},
        {S, "Line Database", &D::m_strLineDatabase},
        {S, "Line Serial Block", &D::m_nLineSerialBlock},
        {S, "Hide Config", &D::m_bHideConfig},
        {S, "Auto Pass Quit", &D::m_bAutoPassQuit},
        {S, "Auto Fail Quit", &D::m_bAutoFailQuit},
        {S, "Driver Parameter Root", &D::m_strDriverParamRoot},
    };
};

namespace {

constexpr std::string_view kLogCategory = "LogCategory";

std::string PatchKey(int item, const char* what) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%s%02X_%s", "Item", item, what);
    return buf;
}

uint32_t PatchValue(const CIniFile& ini, int item, const char* what) {
    return static_cast<uint32_t>(ini.GetInt(kSecDevPatch, PatchKey(item, what), 0));
}

}  // namespace

void ModeSettings::LoadSettings(const CIniFile* file) {
    const CIniFile& ini = SettingsSource(file);
    LoadSettingKeys<ModeSettings>(*this, ini, ModeSettingsKeys::kBeforeLog);
    LoadSettingKeys<ModeSettings>(*this, ini, ModeSettingsKeys::kAfterLog);
    if (m_nViewNum >= 8) {
        m_nViewNum = 8;
    } else if (m_nViewNum < 2) {
        m_nViewNum = 1;
    }
    m_bLogEnable = ini.GetInt(kSecLog, kLogCategory, 0) != 0 ? 1 : 0;
    if (m_nLineSerialBlock < 1 || m_nLineSerialBlock > kMaxLineSerialBlock) {
        m_nLineSerialBlock = ModeSettings{}.m_nLineSerialBlock;
    }

    // The patch list is rebuilt from scratch: an item counts only when its
    // Enable key reads exactly 1.
    m_patchList = {};
    m_nPatchNum = 0;
    for (int i = 0; i < kMaxPatches; ++i) {
        if (ini.GetInt(kSecDevPatch, PatchKey(i, "Enable"), 0) != 1) {
            continue;
        }
        DevPatchItem& item = m_patchList[static_cast<size_t>(m_nPatchNum++)];
        item.enable = 1;
        item.address = static_cast<uint16_t>(PatchValue(ini, i, "Address"));
        item.mask = static_cast<uint8_t>(PatchValue(ini, i, "Mask"));
        item.data = static_cast<uint8_t>(PatchValue(ini, i, "Data"));
    }
}

void ModeSettings::SaveSettings(CIniFile* file) {
    CIniFile& ini = SettingsTarget(file);
    if (!m_strPassword.empty() && !IsPasswordHash(m_strPassword)) {
        // An old clear-text password: from now on only its hash is kept. Should
        // hashing fail (no memory), the value stays as the file already had it.
        std::string hash = HashPassword(m_strPassword);
        if (!hash.empty()) {
            m_strPassword = std::move(hash);
        }
    }
    ini.SetString(kSecConfig, "IniVersion", ProgramVersionTag());
    SaveSettingKeys<ModeSettings>(*this, ini, ModeSettingsKeys::kBeforeLog);
    ini.SetInt(kSecLog, kLogCategory, m_bLogEnable != 0 ? 255 : 0);
    SaveSettingKeys<ModeSettings>(*this, ini, ModeSettingsKeys::kAfterLog);
}

bool ModeSettings::HashStoredPassword(CIniFile& ini) {
    const std::string stored = ini.GetString(kSecConfig, "Password", "");
    if (stored.empty() || IsPasswordHash(stored)) {
        return false;
    }
    const std::string hash = HashPassword(stored);
    return !hash.empty() && ini.SetString(kSecConfig, "Password", hash);
}

bool ModeSettings::CheckPassword(std::string_view typed) const {
    return VerifyPassword(m_strPassword, typed);
}

bool ModeSettings::SetPassword(std::string_view typed) {
    if (!IsAcceptablePassword(typed)) {
        return false;
    }
    if (typed.empty()) {
        m_strPassword.clear();
        return true;
    }
    std::string hash = HashPassword(typed);
    if (hash.empty()) {
        return false;
    }
    m_strPassword = std::move(hash);
    return true;
}

}  // namespace qmv
