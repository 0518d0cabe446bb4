#include "config/CardTestSettings.h"

#include "config/SettingKeys.h"
#include "config/SettingsStore.h"

namespace qmv {

namespace {

using D = CardTestSettings;
constexpr std::string_view S = kSecDevice;
constexpr std::string_view kCardsKey = "CardsToBeTested";
constexpr std::string_view kDefaultCards = "2,4,6";

// The keys after CardsToBeTested, in table order.
const SettingKey<D> kKeys[] = {
    {S, "WaitRemoveCard", &D::m_bWaitRemoveCard}, {S, "WaitTime", &D::m_nWaitTime},
    {S, "DetailCardType", &D::m_bDetailCardType}, {S, "BurningTest", &D::m_bBurningTest},
    {S, "BurnInCount", &D::m_nBurnInCount},       {S, "ErrorNum", &D::m_nErrorNum},
    {S, "QuickFormat", &D::m_bQuickFormat},       {S, "FormatLabel", &D::m_strFormatLabel},
    {S, "CopyFileFlag", &D::m_bCopyFileFlag},     {S, "CopyDirFlag", &D::m_bCopyDirFlag},
    {S, "CopyFilePath", &D::m_strCopyFilePath},   {S, "SLE PSC", &D::m_strSlePsc},
};

}  // namespace

void CardTestSettings::LoadSettings(const CIniFile* file) {
    const CIniFile& ini = SettingsSource(file);
    BuildCardList(ini.GetString(S, kCardsKey, kDefaultCards));
    LoadSettingKeys<D>(*this, ini, kKeys);
    LoadDetailLists(ini);
}

void CardTestSettings::SaveSettings(CIniFile* file) const {
    CIniFile& ini = SettingsTarget(file);
    ini.SetString(S, kCardsKey, CardListText());
    SaveSettingKeys<D>(*this, ini, kKeys);
    SaveDetailLists(ini);
}

bool IsValidFormatLabel(std::string_view label) {
    if (label.size() > kMaxFormatLabelLength || (!label.empty() && label.front() == ' ')) {
        return false;
    }
    static constexpr std::string_view kRefused = "*?.,;:/\\|+=<>[]\"";
    for (const char c : label) {
        const auto u = static_cast<unsigned char>(c);
        // Beyond ASCII the label would depend on the tools' code page.
        if (u < 0x20 || u > 0x7E || kRefused.find(c) != std::string_view::npos) {
            return false;
        }
    }
    return true;
}

}  // namespace qmv
