#include "io/RobotThread.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "config/StationSettings.h"
#include "engine/ThreadFlag.h"
#include "io/ComMode.h"
#include "io/SimpleLog.h"
#include "log/ResultText.h"
#include "log/StringTable.h"
#include "log/Trace.h"
#include "platform/FileHelpers.h"
#include "platform/FrameText.h"
#include "platform/Messages.h"
#include "platform/StationTables.h"

namespace qmv {

namespace {

constexpr uint32_t IDS_OPEN_COM_FAIL = 42235;  // "Open Com Port Fail!"

// A simple log that cannot be cleared or written leaves the line equipment a
// wrong or no verdict: traced every time, shown once per file in a run.
void WarnLogFile(const std::string& key, const std::string& what, int error) {
    const std::string text =
        what + ": " + (error != 0 ? std::strerror(error) : std::string("unknown error"));
    TraceLine("CRobotThread", LOG_CAT_STATION, "%s\n", text.c_str());
    PostFileWarningOnce(key, text);
}

// The port is opened at every restart, and a restart comes with every
// configuration change: a port that keeps failing for the same reason is
// shown once, a new reason (or the old one after the port worked) again.
// Process-wide, as every restart makes a new robot thread.
class ComFailureMemory {
public:
    // True if this failure of `device` is new.
    bool Remember(const std::string& device, ComOpenError error) {
        error.holder.clear();  // the same cause, whoever holds the port now
        std::lock_guard lock(m_mu);
        if (m_last && m_last->first == device && m_last->second == error) {
            return false;
        }
        m_last.emplace(device, std::move(error));
        return true;
    }
    void Forget() {
        std::lock_guard lock(m_mu);
        m_last.reset();
    }

private:
    std::mutex m_mu;
    std::optional<std::pair<std::string, ComOpenError>> m_last;
};

ComFailureMemory& ComFailures() {
    static ComFailureMemory memory;
    return memory;
}

}  // namespace

CRobotThread::CRobotThread(CThreadFlag* threadFlag, const CStationSettings* settings)
    : m_pThreadFlag(threadFlag), m_pSettings(settings) {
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
    if (!m_pComPort) {
        m_pComPort = std::make_unique<CComPort>();
    }
    return true;
}

int CRobotThread::ExitInstance() {
    m_pComPort.reset();  // closes the port
    if (m_pThreadFlag != nullptr) {
        m_pThreadFlag->Unregister(CThreadFlag::kRobotIndex);
    }
    TraceLine("CRobotThread::ExitInstance", LOG_CAT_STATION, "robot thread ended\n");
    return 0;
}

void CRobotThread::OnMessage(const Msg& msg) {
    const char* name = MessageName(msg.message);
    TraceLine("CRobotThread::OnMessage", LOG_CAT_STATION, "0x%X %s (%lu, %ld)\n", msg.message,
              *name != '\0' ? name : "(unknown)", static_cast<unsigned long>(msg.wParam),
              static_cast<long>(msg.lParam));
    switch (msg.message) {
        case WM_ROBOT_CLEAR_LOGS:
            OnClearLogs();
            break;
        case WM_ROBOT_RESULT_LOG:
            OnResultLog(msg.wParam == 1, static_cast<int32_t>(msg.lParam));
            break;
        case WM_ROBOT_DEL_ENUM:
            OnDelEnum(static_cast<uint32_t>(msg.wParam));
            break;
        case WM_ROBOT_COM_OPEN:
            OnComOpen();
            break;
        case WM_ROBOT_COM_CLOSE:
            OnComClose();
            break;
        case WM_ROBOT_COM_SIGNAL:
            OnComSignal(static_cast<uint8_t>(msg.wParam & 0xFF));
            break;
        default:
            break;
    }
}

// --- simple logs ------------------------------------------------------------

void CRobotThread::OnClearLogs() {
    if (m_pSettings == nullptr) {
        return;
    }
    const ModeSettings& modeSettings = m_pSettings->m_mode;
    const auto clear = [](int32_t enabled, const std::string& value) {
        if (enabled != 1 || value.empty()) {
            return;
        }
        const std::string path = AbsoluteLogPath(value);
        // Without an extension the detail logs are named like the simple log
        // (the latest sits beside it as "<path>_n", but one may just be
        // arriving at the name itself): only a verdict text is deleted.
        if (!LogPathHasExtension(path)) {
            std::string text;
            if (!ReadWholeFile(path, text) || !IsSimpleLogText(text)) {
                return;
            }
        }
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            // The old verdict would stay for the line equipment to read.
            WarnLogFile("clear:" + path, "Cannot clear the simple log " + path, errno);
        }
    };
    clear(modeSettings.m_bPassLog, modeSettings.m_strPassLogFile);
    clear(modeSettings.m_bFailLog, modeSettings.m_strFailLogFile);
}

void CRobotThread::OnResultLog(bool pass, int32_t resultCode) {
    CTraceScope scope("CRobotThread::OnResultLog", LOG_CAT_STATION);
    if (m_pSettings == nullptr) {
        return;
    }
    const std::string text = SimpleLogText(pass, resultCode);
    const ModeSettings& modeSettings = m_pSettings->m_mode;
    const int32_t enabled = pass ? modeSettings.m_bPassLog : modeSettings.m_bFailLog;
    const std::string& value = pass ? modeSettings.m_strPassLogFile : modeSettings.m_strFailLogFile;
    if (enabled != 1 || value.empty()) {
        return;
    }
    const std::string path = AbsoluteLogPath(value);
    // A directory that cannot be made is reported; the write is tried anyway
    // and fails quietly.
    CreateDirectoryTree(path, PostFrameTextWarning);
    // The worker names the detail log after the same setting; without
    // an extension both logs want the same file.
    const bool sharesDetailName = !LogPathHasExtension(path);
    errno = 0;
    if (!WriteSimpleLog(path, text, sharesDetailName)) {
        WarnLogFile("write:" + path, "Cannot write the simple log " + path, errno);
    }
    if ((pass ? modeSettings.m_bAutoPassQuit : modeSettings.m_bAutoFailQuit) == 1) {
        TracePrint(scope, "auto quit\n");
        // As if the operator closed the window: the frame's close sequence.
        PostTo(StationSlot::MainFrame, WM_CLOSE);
    }
}

// --- device entries ---------------------------------------------------------

void CRobotThread::OnDelEnum(uint32_t value) {
    if (m_pSettings == nullptr) {
        return;
    }
    const auto every = static_cast<uint32_t>(m_pSettings->m_images.m_nDelEnumCount);
    // 0 wraps to the largest count, which is never exceeded: never.
    if (++m_nDelEnumCounter > every - 1) {
        m_nDelEnumCounter = 0;
        RemoveDeviceEntries(m_pSettings->m_mode.m_nPhyType, static_cast<uint16_t>(value >> 16),
                            static_cast<uint16_t>(value & 0xFFFF));
    }
}

// --- serial port ------------------------------------------------------------

void CRobotThread::OnComOpen() {
    CTraceScope scope("CRobotThread::OnComOpen", LOG_CAT_STATION);
    if (m_pSettings != nullptr) {
        const CQmvRs232Dlg& rs232 = m_pSettings->m_rs232;
        m_bComEnabled = rs232.m_bEnableRs232;
        m_nComPort = rs232.m_nComPort;
        m_strComDevice = rs232.m_strComDevice;
        m_strComMode = BuildComMode(rs232);
        if (m_bComEnabled == 1 && m_pComPort) {
            const int32_t opened = m_strComDevice.empty()
                                       ? m_pComPort->Open(m_nComPort, m_strComMode)
                                       : m_pComPort->Open(m_strComDevice, m_strComMode);
            // The operator's name of the port: the device, with the COM
            // number it stands for.
            std::string port = m_strComDevice;
            if (port.empty()) {
                const std::string device = ComPortDevice(m_nComPort);
                port = "COM" + std::to_string(m_nComPort) +
                       (device.empty() ? "" : " (" + device + ")");
            }
            if (opened == 1) {
                TracePrint(scope, "%s %s: open\n", port.c_str(), m_strComMode.c_str());
                ComFailures().Forget();
            } else {
                const ComOpenError& error = m_pComPort->LastError();
                const std::string text = std::string(LoadText(IDS_OPEN_COM_FAIL)) + " " +
                                         DescribeComOpenError(port, error);
                const bool shown = ComFailures().Remember(port, error);
                TracePrint(scope, "%s %s: %s%s\n", port.c_str(), m_strComMode.c_str(), text.c_str(),
                           shown ? "" : " (shown before)");
                if (shown) {
                    PostFrameTextWarning(text);
                }
            }
        }
    }
    m_nDelEnumCounter = 0;
}

void CRobotThread::OnComClose() {
    if (m_bComEnabled == 1 && m_pComPort) {
        m_pComPort->Close();
    }
}

void CRobotThread::OnComSignal(uint8_t signal) {
    // While the port is closed the signal is dropped.
    if (m_pComPort && m_pComPort->IsOpen() && m_pComPort->WriteByte(signal) != 1) {
        TraceLine("CRobotThread::OnComSignal", LOG_CAT_STATION, "signal %u not written\n", signal);
    }
}

}  // namespace qmv
