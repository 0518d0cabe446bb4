#include "config/ConfigDlg1.h"

#include "config/SettingKeys.h"
#include "config/SettingsStore.h"

namespace qmv {

namespace {

using D = CConfigDlg1;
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

void CConfigDlg1::LoadSettings(const CIniFile* file) {
    const CIniFile& ini = SettingsSource(file);
    BuildCardList(ini.GetString(S, kCardsKey, kDefaultCards));
    LoadSettingKeys<D>(*this, ini, kKeys);
    LoadDetailLists(ini);
}

void CConfigDlg1::SaveSettings(CIniFile* file) const {
    CIniFile& ini = SettingsTarget(file);
    ini.SetString(S, kCardsKey, CardListText());
    SaveSettingKeys<D>(*this, ini, kKeys);
    SaveDetailLists(ini);
}

}  // namespace qmv
