#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "operator/AutoOperator.h"

namespace qmv::op {

// The auto operator of Simple and Random mode, where worker 0 shows no
// prompts: it follows picture panel 0 as a person follows the step
// pictures and their marks.
//
// Simple: plugs a reader, then goes through the steps in order: the chip
// steps need only the reader; for a card step it inserts the step's card
// and takes it out once the step is marked (PASS or FAIL: a failed step is
// asked again). After the last step of a sequence with chip steps it unplugs
// the reader, and plugs a new one for the next cycle.
// Random: plugs a reader and, once its slots are shown, inserts the card
// list's cards one at a time in reverse list order, each after the previous
// one is marked; then takes them all out and unplugs the reader.
// Stops plugging after `maxReaders` readers. Runs on one thread.
class StepOperator {
public:
    StepOperator(OperatorSettings settings, OperatorHands& hands, OperatorScheduler& scheduler);

    void OnPictureMessage(int panel, const Msg& msg);

    int ReadersPlugged() const { return m_nPlugged; }

private:
    enum class Mark { None, Pass, Fail };
    struct Step {
        int picture = 0;
        Mark mark = Mark::None;
    };
    struct Inserted {
        size_t step = 0;  // Simple: the step the card is for
        int cardType = 0;
    };

    void Schedule();
    void Act();
    void ActSimple();
    void ActRandom();
    bool PlugIfNeeded();
    void UnplugReader();
    bool Remove(const Inserted& card);

    OperatorSettings m_settings;
    AutoOperator::Delays m_delays;
    OperatorHands& m_hands;
    OperatorScheduler& m_scheduler;

    std::vector<Step> m_steps;
    std::optional<PortAddress> m_reader;
    std::vector<Inserted> m_cards;  // in the reader now
    bool m_bPending = false;        // an Act is scheduled
    int m_nPlugged = 0;
    // Random: the cards still to insert (next at the back), and whether the
    // last one inserted still waits for its mark.
    std::vector<int> m_toInsert;
    bool m_bAwaitingMark = false;
    bool m_bRandomDone = false;  // every card marked: out with them
};

}  // namespace qmv::op
