#include "views/ConfigSummary.h"

#include <utility>

#include "config/CardTypes.h"
#include "config/StationSettings.h"
#include "log/StringTable.h"

namespace qmv::views {

namespace {

// The summary's words in the current language ("Check Card:", "Check ",
// "Sector: "); the chip and check names stay as they are.
constexpr uint32_t IDS_CHECK_CARD = 46314;
constexpr uint32_t IDS_CHECK = 46315;
constexpr uint32_t IDS_SECTOR = 46316;

std::string Word(uint32_t id) {
    return std::string(LoadText(id));
}

// The file name of an image path written with either separator.
std::string FileName(const std::string& path) {
    const size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

std::string BuildConfigSummary(const CStationSettings& settings) {
    std::string out;
    int n = 1;
    auto line = [&](const std::string& text) { out += std::to_string(n++) + " " + text + "\r\n"; };
    const ImageSettings& img = settings.m_images;
    if (img.m_bUpdateEfuse == 1) {
        line("EFUSE: " + FileName(img.m_strEfuseFile));
    }
    if (img.m_bUpdateFlash == 1) {
        line("FF: " + FileName(img.m_strFlashFile));
    }
    if (img.m_bUpdateEeprom == 1) {
        line("EE: " + FileName(img.m_strEepromFile));
    }
    if (img.m_bUpdateSector == 1) {
        line(Word(IDS_SECTOR) + FileName(img.m_strSectorFile));
    }

    // A flag holding anything but 0 or 1 (written by hand) suppresses the
    // whole line, as the five values are combined before they are named.
    const FirmwareCheckSettings& fw = settings.m_firmwareChecks;
    if ((fw.m_bCheckVidPid | fw.m_bCheckMaxLun | fw.m_bCheckFw | fw.m_bCheckUsbSpeed |
         fw.m_bCheckModeSel) == 1) {
        std::string names;
        const std::pair<int32_t, const char*> checks[] = {{fw.m_bCheckVidPid, "/VIDPID"},
                                                          {fw.m_bCheckMaxLun, "/MAXLUN"},
                                                          {fw.m_bCheckFw, "/FW"},
                                                          {fw.m_bCheckUsbSpeed, "/SPEED"},
                                                          {fw.m_bCheckModeSel, "/MODE"}};
        for (const auto& [flag, name] : checks) {
            if (flag == 1) {
                names += name;
            }
        }
        line(Word(IDS_CHECK) + names.substr(1));
    }

    const auto& cards = settings.m_cardTests.m_cardList;
    if (!cards.empty()) {
        line(Word(IDS_CHECK_CARD));
        for (const CardTestEntry& card : cards) {
            out += "  " + std::string(CardTypeName(card.cardType)) + "\r\n";
        }
    }
    return out;
}

void ConfigSummaryModel::Refresh(const CStationSettings& settings) {
    m_strText = m_bVisible ? BuildConfigSummary(settings) : std::string();
}

}  // namespace qmv::views
