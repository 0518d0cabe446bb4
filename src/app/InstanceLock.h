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

// One station per settings file: an exclusive lock on the file config.ini
// names, whichever names lead to it (a symbolic link into another station's
// directory or to a file the line manages centrally). Two stations counting
// serial numbers from one file would issue the same numbers. The lock is on
// the file itself, so a save that puts a new file in its place takes the
// lock onto the new file before it appears there (Prepare, Finish).
class ConfigLock {
public:
    enum class Result { Acquired, HeldElsewhere, Failed };

    ConfigLock() = default;
    ~ConfigLock();
    ConfigLock(const ConfigLock&) = delete;
    ConfigLock& operator=(const ConfigLock&) = delete;

    // Locks the file at `path` (links followed). No file there yet: nothing
    // is held until a save creates one.
    Result Acquire(const std::string& path);
    // A save is about to rename `newFile` over the locked file: lock it now,
    // so that nobody can take it between the rename and us.
    bool Prepare(const std::string& newFile);
    // The save renamed it (the old file's lock goes) or did not (the new
    // file's lock goes).
    void Finish(bool replaced);
    void Release();
    // Why the lock could not be taken (Failed).
    const std::string& Error() const { return m_strError; }
    // The file the last Acquire was about, links followed.
    const std::string& File() const { return m_strFile; }

private:
    int m_fd = -1;
    int m_nextFd = -1;
    std::string m_strFile;
    std::string m_strError;
};

}  // namespace qmv
