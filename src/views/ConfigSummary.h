#pragma once

#include <string>

namespace qmv {
struct CStationSettings;
}

namespace qmv::views {

// The configuration summary as numbered lines ("1 FF: fw_a.bin\r\n"): the
// images the station programs, the firmware checks it makes and the cards it
// tests, in that order, read from the settings objects.
std::string BuildConfigSummary(const CStationSettings& settings);

// The configuration summary view without a window: it rebuilds its text at
// every refresh; a hidden view stays empty.
class ConfigSummaryModel {
public:
    void SetVisible(bool visible) { m_bVisible = visible; }
    bool IsVisible() const { return m_bVisible; }
    void Refresh(const CStationSettings& settings);
    const std::string& Text() const { return m_strText; }

private:
    bool m_bVisible = true;
    std::string m_strText;
};

}  // namespace qmv::views
