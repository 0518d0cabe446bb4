#pragma once

#include "platform/MsgThread.h"

namespace qmv {

class CThreadFlag;

// The station's input/output thread: serial-port signals, simple pass and
// fail logs, the automatic quit and the clean-up of the reader's device
// entries, all slow work that must never hold up a worker or a view. Workers
// and the controller only post to it. It counts itself in the controller's
// thread registry (auxiliary slot 0x81) while it runs, so that a stop waits
// for it as for the workers.
//
// For now it accepts its messages and drops them, with one trace line each.
class CRobotThread : public MsgThread {
public:
    // The registry may be null (then the thread counts itself nowhere).
    explicit CRobotThread(CThreadFlag* threadFlag);
    ~CRobotThread() override;

    // Name of a robot message for the trace, "" for any other number.
    static const char* MessageName(uint32_t message);

protected:
    bool InitInstance() override;
    int ExitInstance() override;
    void OnMessage(const Msg& msg) override;

private:
    CThreadFlag* const m_pThreadFlag;
};

}  // namespace qmv
