#pragma once

#include <cstdint>
#include <memory>

#include "platform/MsgThread.h"
#include "platform/PostTarget.h"
#include "views/ViewIds.h"

namespace qmv::headless {

// Private messages of the console frame, above every station message.
constexpr uint32_t WM_HEADLESS_DURATION = 0x8001;  // the run time of --duration is over
constexpr uint32_t WM_HEADLESS_KEY = 0x8003;       // a key typed on standard input

// Every view of the console station runs on the one user-interface thread.
// A view's messages travel in that thread's queue with the view's number in
// the high half of the message number, so that messages to different views
// keep the order in which they were posted.
using namespace views;  // the view numbers and WM_CHAR

// The station-table entry of one view: posts go into the user-interface
// thread, marked with the view's number. Views never quit, so WM_QUIT is
// dropped.
class ViewTarget final : public PostTarget {
public:
    ViewTarget(std::shared_ptr<MsgThread> ui, uint32_t view) : m_ui(std::move(ui)), m_nView(view) {}

    void PostMsg(Msg msg) override {
        if (msg.message == WM_QUIT) {
            return;
        }
        msg.message = ToViewMessage(m_nView, msg.message);
        m_ui->PostMsg(std::move(msg));
    }
    uint32_t View() const { return m_nView; }

private:
    std::shared_ptr<MsgThread> m_ui;
    uint32_t m_nView;
};

}  // namespace qmv::headless
