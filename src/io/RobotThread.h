#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "io/ComPort.h"
#include "io/Drvtool.h"
#include "platform/MsgThread.h"

namespace qmv {

class CThreadFlag;
struct CStationSettings;

// The station's input/output thread: serial-port signals, simple pass and
// fail logs, the automatic quit and the clean-up of the reader's device
// entries, all slow work that must never hold up a worker or a view. Workers
// and the controller only post to it, and it handles their messages one at a
// time in the order they were posted. It counts itself in the controller's
// thread registry (auxiliary slot 0x81) while it runs, so that a stop waits
// for it as for the workers, also while the device tool runs.
//
// Messages:
//   WM_ROBOT_CLEAR_LOGS    delete the enabled simple logs (a test begins)
//   WM_ROBOT_RESULT_LOG    wParam 1 pass, 0 fail: write that simple log, then
//                          close the station if its auto quit is on
//   WM_ROBOT_DEL_ENUM      wParam vendor ID x 65536 + product ID: count it,
//                          and run the device tool at every `DelEnum Count`-th
//   WM_ROBOT_COM_OPEN      (every restart) take the RS-232 settings, open the
//                          port when enabled, reset the removal count
//   WM_ROBOT_COM_CLOSE     (every stop) close the port
//   WM_ROBOT_COM_SIGNAL    wParam: write its low byte to the port, if open
//
// The settings are only read, and only while the station runs, when nothing
// changes them.
class CRobotThread : public MsgThread, public CDrvtool {
public:
    // Either may be null: no registry to count in; no settings (nothing is
    // enabled, every log and port message does nothing).
    explicit CRobotThread(CThreadFlag* threadFlag, const CStationSettings* settings = nullptr);
    ~CRobotThread() override;

    // Name of a robot message for the trace, "" for any other number.
    static const char* MessageName(uint32_t message);

    // Requests counted since the last WM_ROBOT_COM_OPEN (for tests, once the
    // thread has ended).
    uint32_t DelEnumRequests() const { return m_nDelEnumCounter; }

protected:
    bool InitInstance() override;
    int ExitInstance() override;
    void OnMessage(const Msg& msg) override;

private:
    void OnClearLogs();
    void OnResultLog(bool pass, int32_t resultCode);
    void OnDelEnum(uint32_t value);
    void OnComOpen();
    void OnComClose();
    void OnComSignal(uint8_t signal);

    CThreadFlag* const m_pThreadFlag;
    const CStationSettings* const m_pSettings;
    std::unique_ptr<CComPort> m_pComPort;
    int32_t m_bComEnabled = 0;
    int32_t m_nComPort = 0;
    std::string m_strComDevice;
    std::string m_strComMode;
    uint32_t m_nDelEnumCounter = 0;
};

}  // namespace qmv
