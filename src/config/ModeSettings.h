#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qmv {

class CIniFile;

// One register patch that the station applies to every reader.
struct DevPatchItem {
    int32_t enable = 0;
    uint16_t address = 0;
    uint8_t mask = 0;
    uint8_t data = 0;
    bool operator==(const DevPatchItem&) const = default;
};

// Main settings ("QMV Config", "QMV Log", and the patch list of "Qmv DevPatch").
class ModeSettings {
public:
    static constexpr int kMaxPatches = 4;
    static constexpr int32_t kMaxLineSerialBlock = 100000;

    ModeSettings() = default;

    // From the given file, or from the settings store when it is null.
    void LoadSettings(const CIniFile* file = nullptr);
    // Into the given file, or into the settings store when it is null. An
    // old clear-text password is replaced by its hash here.
    void SaveSettings(CIniFile* file = nullptr);

    // Password: empty means none.
    bool HasPassword() const { return !m_strPassword.empty(); }
    bool CheckPassword(std::string_view typed) const;
    // False (and nothing changes) for a password that may not be set.
    bool SetPassword(std::string_view typed);
    // An old clear-text `Password` in the store is replaced by its hash
    // there; true if the store changed.
    static bool HashStoredPassword(CIniFile& ini);
    // What the file holds: a hash, or an old clear value until the next save.
    const std::string& StoredPassword() const { return m_strPassword; }

    std::string m_strLoadIni;
    int32_t m_nDetectMode = 0;  // 0 Simple, 1 Normal, 2 Random
    int32_t m_bUsb11 = 0;
    int32_t m_nPhyType = 0;  // 0 USB, 1 PCIe
    int32_t m_bAutoInstallDriver = 0;
    int32_t m_nViewNum = 1;  // 1 to 8
    int32_t m_bPictureOnly = 1;
    int32_t m_bLogEnable = 0;  // "QMV LOG": LogCategory not 0
    int32_t m_bPassLog = 0;
    std::string m_strPassLogFile;
    int32_t m_bFailLog = 0;
    std::string m_strFailLogFile;
    int32_t m_bBarCode = 0;
    uint8_t m_nBarCodeLen = 0;
    std::string m_strOperatorId;
    std::string m_strStationId;
    // The line database every station of the line writes its test records
    // to and leases serial numbers from (docs/line-database.md): a libpq
    // connection string; empty: the station works on its own. It may hold a
    // password and is never shown or traced as it is.
    std::string m_strLineDatabase;
    // Serial numbers leased from the line database at a time.
    int32_t m_nLineSerialBlock = 100;
    int32_t m_bHideConfig = 0;
    int32_t m_bAutoPassQuit = 0;
    int32_t m_bAutoFailQuit = 0;
    // Where the storage drivers' parameters are written, one file per value:
    // <root>/<service>/parameters/<value> (the module parameters of Linux).
    std::string m_strDriverParamRoot = "/sys/module";

    std::array<DevPatchItem, kMaxPatches> m_patchList{};
    int32_t m_nPatchNum = 0;

private:
    friend struct ModeSettingsKeys;
    std::string m_strPassword;
};

}  // namespace qmv
