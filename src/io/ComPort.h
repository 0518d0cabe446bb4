#pragma once

#include <cstdint>
#include <string>

#include "io/ComMode.h"

namespace qmv {

// Why a port could not be opened, for the operator: the device names the
// port, the cause says what to do about it.
struct ComOpenError {
    enum class Cause {
        None,
        NoDevice,       // no port is configured (COM Port below 1)
        Missing,        // the device does not exist
        NotCharDevice,  // a file, directory or pipe, never opened
        NoPermission,   // the station may not open it
        InUse,          // another station or program holds it
        NotTerminal,    // a character device that is no serial port
        ModeRefused,    // the port does not take the mode
        BadMode,        // the mode text is not understood
        OpenFailed,     // any other error of the open
    };
    Cause cause = Cause::None;
    int error = 0;         // errno of the failing call
    std::string mode;      // ModeRefused, BadMode: the mode text
    std::string group;     // NoPermission: the group that owns the device
    bool inGroup = false;  // NoPermission: whether the station runs in that group
    std::string holder;    // InUse: "process 1234 (qmv)", empty when unknown

    bool operator==(const ComOpenError&) const = default;
};

// The operator's text of a failure of `device`, in the current language.
std::string DescribeComOpenError(const std::string& device, const ComOpenError& e);

// A serial terminal device opened for signalling: exclusive, raw, never the
// controlling terminal, non-blocking, with writes that give up after a
// time-out. Used only by the robot thread.
class CHalUart {
public:
    CHalUart() = default;
    virtual ~CHalUart();
    CHalUart(const CHalUart&) = delete;
    CHalUart& operator=(const CHalUart&) = delete;

    // Opens the device at `path` and applies the mode; an open port is closed
    // first. The path comes from the settings file, so it is opened only if
    // it names a character device, and kept only if that device is a
    // terminal. Nobody else may hold the port meanwhile: the open takes an
    // exclusive lock on it (and the terminal's exclusive mode), so a second
    // station or terminal program on the same port fails. False on any
    // failure, with the port closed.
    bool OpenTty(const std::string& path, const ComMode& mode);
    void CloseTty();
    // Why the last open failed (cause None after a success).
    const ComOpenError& LastError() const { return m_lastError; }
    bool IsOpen() const { return m_hPort >= 0; }

    // Writes the bytes, waiting at most `timeoutMs` of station time for the
    // port to take them (a port held back by flow control). Returns how many
    // were written.
    uint32_t WriteWithTimeout(const uint8_t* data, uint32_t length, uint32_t timeoutMs);

    // The open port's descriptor, -1 when closed.
    int Handle() const { return m_hPort; }

protected:
    int m_hPort = -1;
    ComOpenError m_lastError;
};

// The COM port of the RS-232 settings.
class CComPort : public CHalUart {
public:
    static constexpr uint32_t kWriteTimeoutMs = 2000;

    // COMn, that is /dev/ttyS(n-1); returns 1 when the port is open and set
    // to the mode text, 0 otherwise.
    int32_t Open(int32_t nPort, const std::string& mode);
    // The same for a device path (`COM Device`).
    int32_t Open(const std::string& device, const std::string& mode);
    // Writes one byte; 1, or 0 when the port is closed, fails or does not take
    // the byte within 2000 ms.
    uint32_t WriteByte(uint8_t value);
    void Close() { CloseTty(); }
};

// The device of COMn: "/dev/ttyS(n-1)"; empty for n below 1.
std::string ComPortDevice(int32_t nPort);

}  // namespace qmv
