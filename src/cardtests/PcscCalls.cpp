#include "cardtests/PcscCalls.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace qmv {

namespace {

// How often a wait for an answer looks at the stop flag.
constexpr std::chrono::milliseconds kStopLook{50};

using Clock = std::chrono::steady_clock;

std::atomic<int> g_threadsRunning{0};

// Starts `body` on a thread that nobody joins; false when no thread could be
// made.
bool Detach(std::function<void()> body) {
    g_threadsRunning.fetch_add(1);
    try {
        std::thread([body = std::move(body)]() mutable {
            body();
            body = nullptr;  // what it holds goes before the count says so
            g_threadsRunning.fetch_sub(1);
        }).detach();
        return true;
    } catch (const std::system_error&) {
        g_threadsRunning.fetch_sub(1);
        return false;
    }
}

}  // namespace

struct PcscCalls::Pending {
    std::mutex m;
    std::condition_variable answered;
    bool returned = false;
    LONG code = SCARD_S_SUCCESS;
    // Releases handed over while the call was left behind, run on its
    // thread once it returns.
    std::vector<std::function<void()>> after;
    const char* name = "";
    Clock::time_point made;
};

PcscCalls::Result PcscCalls::Run(const char* name, std::function<LONG()> call) {
    if (HasCallLeftBehind()) {
        return {Outcome::Held, static_cast<LONG>(SCARD_E_TIMEOUT)};
    }
    m_left.reset();
    auto pending = std::make_shared<Pending>();
    pending->name = name;
    pending->made = Clock::now();
    const bool started = Detach([pending, call = std::move(call)] {
        const LONG code = call();
        std::vector<std::function<void()>> after;
        {
            std::lock_guard lock(pending->m);
            pending->returned = true;
            pending->code = code;
            after.swap(pending->after);
        }
        pending->answered.notify_all();
        for (const std::function<void()>& release : after) {
            release();
        }
    });
    if (!started) {
        return {Outcome::Answered, static_cast<LONG>(SCARD_E_NO_MEMORY)};
    }
    const Clock::time_point deadline = pending->made + m_bound;
    Outcome outcome = Outcome::Answered;
    std::unique_lock lock(pending->m);
    // The call gets one look's time before the stop flag counts, so that the
    // releases at the end of a stopped test are still made.
    while (!pending->returned) {
        const Clock::time_point now = Clock::now();
        pending->answered.wait_until(lock, std::min(deadline, now + kStopLook));
        if (pending->returned) {
            break;
        }
        if (m_isStopRequested && m_isStopRequested()) {
            outcome = Outcome::Stopped;
            break;
        }
        if (Clock::now() >= deadline) {
            outcome = Outcome::NoAnswer;
            break;
        }
    }
    if (outcome == Outcome::Answered) {
        return {outcome, pending->code};
    }
    lock.unlock();
    m_left = std::move(pending);
    return {outcome,
            static_cast<LONG>(outcome == Outcome::Stopped ? SCARD_E_CANCELLED : SCARD_E_TIMEOUT)};
}

void PcscCalls::AfterCallLeftBehind(std::function<void()> release) {
    if (m_left) {
        std::lock_guard lock(m_left->m);
        if (!m_left->returned) {
            m_left->after.push_back(std::move(release));
            return;
        }
    }
    // Released on a thread of its own all the same: a service that hangs
    // again must not hold the worker here either.
    Detach(std::move(release));
}

bool PcscCalls::HasCallLeftBehind() const {
    if (!m_left) {
        return false;
    }
    std::lock_guard lock(m_left->m);
    return !m_left->returned;
}

int PcscCalls::ThreadsRunning() {
    return g_threadsRunning.load();
}

std::string PcscCalls::CallLeftBehind() const {
    if (!HasCallLeftBehind()) {
        return {};
    }
    const auto age =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - m_left->made).count();
    return std::string(m_left->name) + ", made " + std::to_string(age) + " s ago";
}

}  // namespace qmv
