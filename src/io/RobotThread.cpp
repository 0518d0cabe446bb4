#include "io/RobotThread.h"

#include "engine/ThreadFlag.h"
#include "log/Trace.h"
#include "platform/Messages.h"

namespace qmv {

CRobotThread::CRobotThread(CThreadFlag* threadFlag) : m_pThreadFlag(threadFlag) {
    SetName("qmv-robot");
}

CRobotThread::~CRobotThread() {
    QuitAndJoin();
}

const char* CRobotThread::MessageName(uint32_t message) {
    switch (message) {
        case WM_ROBOT_CLEAR_LOGS:
            return "WM_ROBOT_CLEAR_LOGS";
        case WM_ROBOT_RESULT_LOG:
            return "WM_ROBOT_RESULT_LOG";
        case WM_ROBOT_DEL_ENUM:
            return "WM_ROBOT_DEL_ENUM";
        case WM_ROBOT_COM_OPEN:
            return "WM_ROBOT_COM_OPEN";
        case WM_ROBOT_COM_CLOSE:
            return "WM_ROBOT_COM_CLOSE";
        case WM_ROBOT_COM_SIGNAL:
            return "WM_ROBOT_COM_SIGNAL";
        default:
            return "";
    }
}

bool CRobotThread::InitInstance() {
    if (m_pThreadFlag != nullptr) {
        m_pThreadFlag->Register(CThreadFlag::kRobotIndex);
    }
    return true;
}

int CRobotThread::ExitInstance() {
    if (m_pThreadFlag != nullptr) {
        m_pThreadFlag->Unregister(CThreadFlag::kRobotIndex);
    }
    TraceLine("CRobotThread::ExitInstance", LOG_CAT_STATION, "robot thread ended\n");
    return 0;
}

void CRobotThread::OnMessage(const Msg& msg) {
    // Serial signals, simple logs and driver work are not done yet: the
    // message is only noted, so that its sender can be followed in the trace.
    const char* name = MessageName(msg.message);
    TraceLine("CRobotThread::OnMessage", LOG_CAT_STATION, "0x%X %s (%lu, %ld) dropped\n",
              msg.message, *name != '\0' ? name : "(unknown)",
              static_cast<unsigned long>(msg.wParam), static_cast<long>(msg.lParam));
}

}  // namespace qmv
