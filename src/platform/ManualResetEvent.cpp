#include "platform/ManualResetEvent.h"

#include <chrono>

namespace qmv {

ManualResetEvent::ManualResetEvent(bool initiallySet) : set_(initiallySet) {}

void ManualResetEvent::Set() {
    std::lock_guard lock(mu_);
    set_ = true;
    // Notified under the lock: a waiter that returns may destroy the event
    // at once, and must not find Set still touching it.
    cv_.notify_all();
}

void ManualResetEvent::Reset() {
    std::lock_guard lock(mu_);
    set_ = false;
}

bool ManualResetEvent::IsSet() const {
    std::lock_guard lock(mu_);
    return set_;
}

bool ManualResetEvent::Wait(uint32_t stationMs) {
    std::unique_lock lock(mu_);
    if (stationMs == kInfinite) {
        cv_.wait(lock, [this] { return set_; });
        return true;
    }
    if (stationMs == 0) {
        return set_;
    }
    const auto deadline = std::chrono::steady_clock::now() + StationClock::ToReal(stationMs);
    return cv_.wait_until(lock, deadline, [this] { return set_; });
}

}  // namespace qmv
