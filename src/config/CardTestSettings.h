#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/DetailCardConfig.h"

namespace qmv {

class CIniFile;

// Card test settings ("QMV Device", then the detail lists of "QMV Device Detail").
class CardTestSettings : public CDetailCardConfig {
public:
    void LoadSettings(const CIniFile* file = nullptr);
    void SaveSettings(CIniFile* file = nullptr) const;

    int32_t m_bWaitRemoveCard = 0;
    uint8_t m_nWaitTime = 20;  // seconds; 255 waits without limit
    int32_t m_bDetailCardType = 1;
    int32_t m_bBurningTest = 0;
    int32_t m_nBurnInCount = 80;
    int32_t m_nErrorNum = 5;
    int32_t m_bQuickFormat = 0;
    std::string m_strFormatLabel;
    int32_t m_bCopyFileFlag = 0;
    int32_t m_bCopyDirFlag = 0;
    std::string m_strCopyFilePath;
    // The three-byte security code of the line's SLE4442/SLE4428 cards, six
    // hexadecimal digits (a card's code as it leaves its maker).
    std::string m_strSlePsc = "FFFFFF";
};

// The longest volume label a quick format can give.
inline constexpr size_t kMaxFormatLabelLength = 11;

// Whether `label` can be the volume label of a quick format (`FormatLabel`):
// what FAT file systems take, at most 11 characters, printable ASCII without
// * ? . , ; : / \ | + = < > [ ] ", not beginning with a blank. Empty is
// valid (no label). The format tools refuse anything else, which would fail
// every card.
bool IsValidFormatLabel(std::string_view label);

}  // namespace qmv
