#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/PostTarget.h"
#include "platform/StationClock.h"

namespace qmv::test {

// Polls until pred holds. The limit is thousands of times longer than any
// wait here needs; it only turns a lost wake-up into a failure, not a hang.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Runs a test at a given speed and puts the clock back to real time after.
class ScopedScale {
public:
    explicit ScopedScale(double scale) { StationClock::SetScale(scale); }
    ~ScopedScale() { StationClock::SetScale(1.0); }
    ScopedScale(const ScopedScale&) = delete;
    ScopedScale& operator=(const ScopedScale&) = delete;
};

// Station milliseconds from `from` to `to`, across a wrap of the tick count.
inline uint32_t TicksBetween(uint32_t from, uint32_t to) {
    return to - from;
}

// What a thread handled, in order, readable from the test thread.
class Journal {
public:
    void Add(const Msg& msg) {
        std::lock_guard lock(mu_);
        msgs_.push_back(msg);
    }
    std::vector<Msg> Get() const {
        std::lock_guard lock(mu_);
        return msgs_;
    }
    std::vector<uint32_t> Messages() const {
        std::lock_guard lock(mu_);
        std::vector<uint32_t> out;
        for (const Msg& m : msgs_) {
            out.push_back(m.message);
        }
        return out;
    }
    size_t Count(uint32_t message) const {
        std::lock_guard lock(mu_);
        size_t n = 0;
        for (const Msg& m : msgs_) {
            n += m.message == message ? 1 : 0;
        }
        return n;
    }

private:
    mutable std::mutex mu_;
    std::vector<Msg> msgs_;
};

// A view that keeps every message it is sent; posts come from any thread.
class RecordingView final : public PostTarget {
public:
    void PostMsg(Msg msg) override {
        std::lock_guard lock(mu_);
        msgs_.push_back(std::move(msg));
    }
    std::vector<Msg> All() const {
        std::lock_guard lock(mu_);
        return msgs_;
    }
    // The messages of one number, in order.
    std::vector<Msg> Of(uint32_t message) const {
        std::vector<Msg> out;
        for (const Msg& m : All()) {
            if (m.message == message) {
                out.push_back(m);
            }
        }
        return out;
    }
    size_t Count(uint32_t message) const { return Of(message).size(); }
    bool Has(uint32_t message, uintptr_t wParam, intptr_t lParam) const {
        const auto all = Of(message);
        return std::any_of(all.begin(), all.end(),
                           [&](const Msg& m) { return m.wParam == wParam && m.lParam == lParam; });
    }
    size_t Size() const {
        std::lock_guard lock(mu_);
        return msgs_.size();
    }
    void Clear() {
        std::lock_guard lock(mu_);
        msgs_.clear();
    }

private:
    mutable std::mutex mu_;
    std::vector<Msg> msgs_;
};

}  // namespace qmv::test
