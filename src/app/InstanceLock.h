#pragma once

#include <string>

namespace qmv {

// One station per station directory: an exclusive lock on "qmv.lock" there,
// held for the whole run and released by the system however the process ends.
class InstanceLock {
public:
    enum class Result { Acquired, AlreadyRunning, Failed };

    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    Result Acquire(const std::string& stationDir);
    void Release();
    // Why the lock could not be taken (Failed).
    const std::string& Error() const { return m_strError; }

private:
    int m_fd = -1;
    std::string m_strError;
};

}  // namespace qmv
