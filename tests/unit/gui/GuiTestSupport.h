#pragma once

// Pieces shared by the window's tests.
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/Messages.h"
#include "platform/PostTarget.h"
#include "platform/StationTables.h"

namespace qmv::ui::test {

// A station thread as the window sees it (the controller): the messages it
// is posted, in order. It answers a stop as the controller does, once every
// worker would have ended.
class MessageRecorder : public PostTarget {
public:
    void PostMsg(Msg msg) override {
        {
            std::lock_guard lock(mu_);
            posts_.push_back(msg.message);
        }
        if (msg.message == WM_QMV_STOP) {
            PostTo(StationSlot::MainFrame, WM_FRAME_STOPPED);
        }
    }
    std::vector<uint32_t> Posts() {
        std::lock_guard lock(mu_);
        return posts_;
    }
    size_t Count(uint32_t message) {
        size_t n = 0;
        for (const uint32_t m : Posts()) {
            n += m == message ? 1 : 0;
        }
        return n;
    }

private:
    std::mutex mu_;
    std::vector<uint32_t> posts_;
};

}  // namespace qmv::ui::test
