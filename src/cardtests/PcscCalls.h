#pragma once

#include <winscard.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace qmv {

// Runs one worker's PC/SC calls with a bound. The client library gives its
// calls no time limit of their own: a stopped pcscd, or a card that stops
// answering behind it, holds SCardTransmit (and every later call on the
// context) for as long as that lasts, and SCardCancel ends nothing but a
// wait for a status change. So each call runs on a thread of its own while
// the worker waits for its answer, no longer than the bound and not at all
// once the station stops. A call that does not answer is left behind: it
// returns on its own thread whenever the service answers, and what it and
// the worker had open is released there. Until it has returned, every
// further call fails at once, so that a hung service holds at most one
// thread of each worker. The worker's thread only.
class PcscCalls {
public:
    enum class Outcome {
        Answered,  // the call returned; `code` is its result
        NoAnswer,  // the bound passed first
        Stopped,   // the station stopped first
        Held,      // not made: an earlier call left behind has not returned
    };
    struct Result {
        Outcome outcome = Outcome::Answered;
        LONG code = SCARD_S_SUCCESS;
    };

    // How long a call may take: far beyond what a reader and its card
    // need, in real time whatever the station's time scale.
    static constexpr std::chrono::milliseconds kDefaultBound{5000};

    explicit PcscCalls(std::chrono::milliseconds bound = kDefaultBound) : m_bound(bound) {}
    PcscCalls(const PcscCalls&) = delete;
    PcscCalls& operator=(const PcscCalls&) = delete;

    // The station's stop flag, looked at while a call is under way.
    void SetStopCheck(std::function<bool()> isStopRequested) {
        m_isStopRequested = std::move(isStopRequested);
    }
    std::chrono::milliseconds Bound() const { return m_bound; }

    // Makes `call` on a thread of its own. It may outlive this wait, so it
    // must own (or share) everything it reads and writes; `name` is the
    // call's name for the trace.
    Result Run(const char* name, std::function<LONG()> call);

    // Runs `release` (PC/SC calls that give back handles) once the call left
    // behind has returned, on its thread; at once, on a thread of its own,
    // when there is none or it has returned already.
    void AfterCallLeftBehind(std::function<void()> release);

    // An earlier call that has not returned yet: its name and how long ago
    // it was made (empty when there is none).
    std::string CallLeftBehind() const;
    bool HasCallLeftBehind() const;

    // The threads of calls (and of releases) of every worker that have not
    // ended yet.
    static int ThreadsRunning();

private:
    struct Pending;

    const std::chrono::milliseconds m_bound;
    std::function<bool()> m_isStopRequested;
    std::shared_ptr<Pending> m_left;  // the call left behind, if any
};

}  // namespace qmv
