#include "operator/StepOperator.h"

#include <algorithm>

#include "platform/Messages.h"

namespace qmv::op {

namespace {
constexpr int kDetectSimple = 0;
constexpr int kDetectRandom = 2;
constexpr intptr_t kMarkPass = 1;
constexpr intptr_t kMarkFail = 0;
}  // namespace

StepOperator::StepOperator(OperatorSettings settings, OperatorHands& hands,
                           OperatorScheduler& scheduler)
    : m_settings(std::move(settings)),
      m_delays(AutoOperator::DelaysOf(m_settings)),
      m_hands(hands),
      m_scheduler(scheduler) {}

void StepOperator::OnPictureMessage(int panel, const Msg& msg) {
    if (panel != 0 || m_settings.profile == OperatorProfile::None ||
        (m_settings.detectMode != kDetectSimple && m_settings.detectMode != kDetectRandom)) {
        return;
    }
    switch (msg.message) {
        case WM_PIC_CLEAR:
            m_steps.clear();
            if (m_settings.detectMode == kDetectRandom) {
                // The worker starts over when its reader is gone.
                m_cards.clear();
                m_toInsert.clear();
                m_bAwaitingMark = false;
                m_bRandomDone = false;
            }
            break;
        case WM_PIC_ADD:
            m_steps.push_back(Step{static_cast<int>(msg.wParam), Mark::None});
            break;
        case WM_PIC_MARK: {
            const size_t pos = msg.wParam & 0xFF;
            if (pos < m_steps.size()) {
                m_steps[pos].mark = msg.lParam == kMarkPass   ? Mark::Pass
                                    : msg.lParam == kMarkFail ? Mark::Fail
                                                              : Mark::None;
                if (msg.lParam == kMarkPass || msg.lParam == kMarkFail) {
                    m_bAwaitingMark = false;
                }
            }
            break;
        }
        default:
            return;
    }
    Schedule();
}

void StepOperator::Schedule() {
    if (m_bPending) {
        return;
    }
    m_bPending = true;
    m_scheduler.After(m_delays.insert, [this] {
        m_bPending = false;
        Act();
    });
}

void StepOperator::Act() {
    if (m_settings.detectMode == kDetectSimple) {
        ActSimple();
    } else {
        ActRandom();
    }
}

bool StepOperator::PlugIfNeeded() {
    if (m_reader) {
        return false;
    }
    if (m_settings.maxReaders > 0 && m_nPlugged >= m_settings.maxReaders) {
        return true;  // nothing more to do
    }
    if (const auto at = m_hands.PlugReaderAnywhere()) {
        m_reader = *at;
        m_cards.clear();
        ++m_nPlugged;
        Schedule();
    }
    return true;
}

void StepOperator::UnplugReader() {
    if (m_reader) {
        m_hands.Unplug(*m_reader);
    }
    m_reader.reset();
    m_cards.clear();
}

bool StepOperator::Remove(const Inserted& card) {
    const auto it = std::find_if(m_cards.begin(), m_cards.end(), [&](const Inserted& c) {
        return c.step == card.step && c.cardType == card.cardType;
    });
    if (it == m_cards.end()) {
        return false;
    }
    m_hands.RemoveCard(*m_reader, card.cardType);
    m_cards.erase(it);
    Schedule();
    return true;
}

void StepOperator::ActSimple() {
    if (m_steps.empty() || PlugIfNeeded()) {
        return;
    }
    const size_t cardSteps = m_settings.cardTypes.size();
    const size_t chipSteps = m_steps.size() > cardSteps ? m_steps.size() - cardSteps : 0;
    const auto current = std::find_if(m_steps.begin(), m_steps.end(),
                                      [](const Step& s) { return s.mark != Mark::Pass; });
    // A card of a step that is over comes out first.
    const size_t k = static_cast<size_t>(current - m_steps.begin());
    for (const Inserted& card : m_cards) {
        if (card.step != k || current == m_steps.end() || current->mark == Mark::Fail) {
            Remove(card);
            return;
        }
    }
    if (current == m_steps.end()) {
        // The sequence has passed. With chip steps the worker waits for the
        // reader to go; without, it starts again on the same reader.
        if (chipSteps > 0) {
            UnplugReader();
        }
        return;
    }
    if (k < chipSteps) {
        if (current->mark == Mark::Fail) {
            // The step is repeated on a reader plugged in again.
            UnplugReader();
            Schedule();
        }
        return;
    }
    if (m_cards.empty() && current->mark == Mark::None) {
        if (m_hands.InsertCard(*m_reader, current->picture)) {
            m_cards.push_back(Inserted{k, current->picture});
        }
    }
}

void StepOperator::ActRandom() {
    // The first picture appears once the worker has the start; the slots'
    // pictures once it has found the reader.
    if (m_steps.empty() || PlugIfNeeded()) {
        return;
    }
    if (m_steps.size() < 2) {
        return;  // the slots are not shown yet
    }
    if (m_bRandomDone) {
        if (!m_cards.empty()) {
            Remove(m_cards.back());
            return;
        }
        UnplugReader();
        return;
    }
    if (m_bAwaitingMark) {
        return;
    }
    if (m_cards.empty() && m_toInsert.empty()) {
        // A new reader: the card list's cards, last one first.
        m_toInsert = m_settings.cardTypes;
    }
    if (m_toInsert.empty()) {
        m_bRandomDone = true;
        Schedule();
        return;
    }
    const int card = m_toInsert.back();
    m_toInsert.pop_back();
    if (m_hands.InsertCard(*m_reader, card)) {
        m_cards.push_back(Inserted{0, card});
        m_bAwaitingMark = true;
    } else {
        Schedule();  // a card the reader cannot take: on to the next
    }
}

}  // namespace qmv::op
