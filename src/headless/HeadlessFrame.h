#pragma once

#include <cstdio>

#include "platform/MsgThread.h"

namespace qmv {

class CQMV_2010App;

// The main frame of the console station: it creates the settings objects,
// shows warnings as console lines, and runs the close sequence (ask the
// controller to end, then save what the window saves and end).
class HeadlessFrame : public MsgThread {
public:
    HeadlessFrame(CQMV_2010App& app, std::FILE* out);

protected:
    bool InitInstance() override;
    int ExitInstance() override;
    void OnMessage(const Msg& msg) override;

private:
    void Print(const char* format, ...) __attribute__((format(printf, 2, 3)));

    CQMV_2010App& m_app;
    std::FILE* m_out;
    bool m_bClosing = false;
};

}  // namespace qmv
