/*
 * Keeps the row of pictures of one panel, each with a number and a pass or fail mark, and updates
 * it from posted messages. Pictures are addressed by their position in the list since the last
 * clear; a position past its end is ignored.
 */
#include "headless/PicturePanel.h"

#include <cstddef>

#include "platform/Messages.h"

namespace qmv::headless {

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

void CPicView::OnMessage(const Msg& msg) {
    switch (msg.message) {
        case WM_PIC_CLEAR:
            m_pictures.clear();
            break;
        case WM_PIC_ADD: {
            const int number = static_cast<int>(msg.wParam);
            // A picture left out takes no position: after 5, 42 and 6, picture 6 is at position 1.
            if (number != kIgnoredStepPicture) {
                m_pictures.push_back(CardPicture{number, Mark::None});
            }
            break;
        }
        case WM_PIC_MARK: {
            // Only the low byte is the position, so 0x102 means 2.
            const size_t pos = msg.wParam & 0xFF;
            if (pos < m_pictures.size()) {
                // 1 is a pass, 0 a fail, and any other value takes the mark away.
                m_pictures[pos].mark = msg.lParam == 1   ? Mark::Pass
                                       : msg.lParam == 0 ? Mark::Fail
                                                         : Mark::None;
            }
            break;
        }
        case WM_PIC_SET: {
            const int number = static_cast<int>(msg.wParam);
            const size_t pos = static_cast<size_t>(msg.lParam) & 0xFF;
            if (number != kIgnoredStepPicture && pos < m_pictures.size()) {
                // Only the number changes; a mark already given stays.
                m_pictures[pos].number = number;
            }
            break;
        }
        default:
            break;
    }
}

}  // namespace qmv::headless
