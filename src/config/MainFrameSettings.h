#pragma once

#include <cstdint>

namespace qmv {

class CIniFile;

// What the main window keeps in config.ini: its normal placement
// ("QMV MAIN FRAME"), and `Top Window` and `Language ID` of "QMV Config".
class CMainFrameSettings {
public:
    // Placement keys, read before the window exists; the defaults centre a
    // window of half the screen's size.
    void LoadPlacement(int32_t screenWidth, int32_t screenHeight, const CIniFile* file = nullptr);
    // Top Window and Language ID.
    void LoadOptions(const CIniFile* file = nullptr);
    // Placement first, then the two options, as the window writes them when
    // it is destroyed.
    void SaveSettings(CIniFile* file = nullptr) const;

    int32_t m_nRectX = 0;
    int32_t m_nRectY = 0;
    int32_t m_nRectCx = 0;
    int32_t m_nRectCy = 0;
    int32_t m_bTopWindow = 0;
    int32_t m_nLanguageId = 0;  // 0 English (US), 1 Chinese (Simplified)
};

}  // namespace qmv
