#include "views/PicturePanel.h"

#include <algorithm>
#include <cstddef>

#include "config/CardTypes.h"
#include "platform/Messages.h"

namespace qmv::views {

namespace {
// 42 is the remove picture of CF; as a step picture it is never wanted.
constexpr int kIgnoredStepPicture = 42;
}  // namespace

bool HasGuidancePicture(int number) {
    if (number >= 0 && number <= 25) {
        return true;  // insert a card
    }
    if (number >= 42 && number <= 67) {
        return true;  // remove a card
    }
    switch (number) {
        case 28:
        case 29:
        case 34:
        case 35:
        case 36:
        case 37:
        case 38:
        case 39:
        case 40:
        case 41:
        case 70:
        case 71:
        case 85:
            return true;
        default:
            return false;
    }
}

std::string StepPictureName(int number) {
    switch (number) {
        case 34:
            return "USB Device";
        case 35:
            return "EFUSE";
        case 36:
            return "FLASH";
        case 37:
            return "EEPROM";
        case 38:
            return "NAND";
        case 39:
            return "Combo";
        case 40:
            return "USB 2.0";
        case 41:
            return "USB 3.0";
        default:
            return std::string(CardTypeName(number));
    }
}

bool PicturePanelModel::EndsReader(int32_t detectMode, const Msg& msg) const {
    if (msg.message != WM_PIC_CLEAR) {
        return false;
    }
    if (detectMode == 0) {
        return !m_pictures.empty() &&
               std::all_of(m_pictures.begin(), m_pictures.end(),
                           [](const CardPicture& p) { return p.mark == Mark::Pass; });
    }
    return detectMode == 2 && m_bMarked;
}

std::string PicturePanelModel::OnMessage(const Msg& msg) {
    const auto step = [this](size_t pos) {
        return "step " + std::to_string(pos + 1) + " (" + StepPictureName(m_pictures[pos].number) +
               ")";
    };
    switch (msg.message) {
        case WM_PIC_CLEAR:
            m_bMarked = false;
            if (m_pictures.empty()) {
                return {};
            }
            m_pictures.clear();
            return "cleared";
        case WM_PIC_ADD: {
            const int number = static_cast<int>(msg.wParam);
            if (number == kIgnoredStepPicture) {
                return {};
            }
            m_pictures.push_back(CardPicture{number, Mark::None});
            return step(m_pictures.size() - 1);
        }
        case WM_PIC_MARK: {
            const size_t pos = msg.wParam & 0xFF;
            if (pos >= m_pictures.size()) {
                return {};
            }
            const Mark mark = msg.lParam == 1   ? Mark::Pass
                              : msg.lParam == 0 ? Mark::Fail
                                                : Mark::None;
            m_pictures[pos].mark = mark;
            m_bMarked = m_bMarked || mark != Mark::None;
            return step(pos) + (mark == Mark::Pass   ? " PASS"
                                : mark == Mark::Fail ? " FAIL"
                                                     : " mark cleared");
        }
        case WM_PIC_SET: {
            const int number = static_cast<int>(msg.wParam);
            const size_t pos = static_cast<size_t>(msg.lParam) & 0xFF;
            if (number == kIgnoredStepPicture || pos >= m_pictures.size()) {
                return {};
            }
            m_pictures[pos].number = number;
            return step(pos) + " now shows " + StepPictureName(number);
        }
        default:
            return {};
    }
}

}  // namespace qmv::views
