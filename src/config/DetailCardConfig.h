#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/CardTypes.h"

namespace qmv {

class CIniFile;

// The card test list: which cards and devices are tested, in which order,
// with the per-card details of "QMV Device Detail".
class CDetailCardConfig {
public:
    // A code token of CardsToBeTested is at most this long; a longer one is
    // refused and gives an entry of code -1 ("Unknown"), which fails visibly
    // at test time instead of testing some other card.
    static constexpr size_t kMaxCodeToken = 3;
    // A detail token is at most this long; a longer one is refused and its
    // entry keeps the value it has.
    static constexpr size_t kMaxDetailToken = 15;
    static constexpr int32_t kRefusedCode = -1;

    // Fields of the detail lists, in the order they are written.
    enum class Detail {
        Lun,
        CheckWp,
        BusWidth,
        CardMode,
        UsbPort,
        UsbVid,
        UsbPid,
        ReadSpeed,
        WriteSpeed,
        HidMode,
    };
    static constexpr int kDetailCount = 10;
    static std::string_view DetailKey(Detail d);

    // CardsToBeTested -> list (the list is emptied first).
    void BuildCardList(std::string_view text);
    // List -> CardsToBeTested.
    std::string CardListText() const;
    // One detail list into the entries: numbers in order, each cut to the
    // field's width; entries beyond the list keep their values, numbers
    // beyond the last entry are ignored.
    void ApplyDetailList(Detail d, std::string_view text);
    std::string DetailListText(Detail d) const;

    void LoadDetailLists(const CIniFile& ini);
    void SaveDetailLists(CIniFile& ini) const;

    std::vector<CardTestEntry> m_cardList;
};

// Splits a list at every "," (the end closes the last token as well, so a
// trailing "," yields an empty last token). An empty text has no token.
std::vector<std::string_view> SplitListTokens(std::string_view text);

}  // namespace qmv
