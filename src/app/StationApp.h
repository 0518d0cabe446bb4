#pragma once

#include <memory>
#include <string>

#include "app/CommandLine.h"
#include "app/InstanceLock.h"
#include "config/SerialJournal.h"
#include "config/StationSettings.h"
#include "platform/FileHelpers.h"

namespace qmv {

class CIniFile;

namespace linedb {
class LineForwarder;
class SerialLeases;
}  // namespace linedb

// The application: one station per station directory, the settings store
// loaded at start and saved once at exit, the trace open in between, and the
// station result code as the exit status.
class StationApp {
public:
    explicit StationApp(CommandLine cmd);
    ~StationApp();
    StationApp(const StationApp&) = delete;
    StationApp& operator=(const StationApp&) = delete;

    // Start-up. False means the station does not run (second instance,
    // settings-only start, or a failure); ExitInstance is called either way.
    bool InitInstance();
    // End: saves config.ini, closes the trace and returns the exit status:
    // 0 when the station result code is 0, else 1. The full code goes to
    // standard error as the last line ("result code 43813"), since an exit
    // status keeps only 8 bits. A settings-only start whose save failed
    // returns 2 and prints no result code.
    int ExitInstance();

    bool IsSecondInstance() const { return m_bSecondInstance; }
    // What InitInstance said when the station does not run because of a lock
    // ("QMV is already running!", another station on the same config.ini, or
    // why a lock cannot be taken) or because config.ini cannot be used;
    // empty otherwise.
    const std::string& StartMessage() const { return m_strStartMessage; }
    // Whether the exit save of config.ini failed (after ExitInstance).
    bool SaveFailed() const { return m_bSaveFailed; }
    const CommandLine& Command() const { return m_cmd; }
    // The settings objects the main window creates and everyone reads.
    CStationSettings& Settings() { return m_settings; }

private:
    // Says why on standard error and ends the start (status 2).
    bool FailStart(const std::string& text);
    // The lock on config.ini's own file; false (start failed) when another
    // station holds it or the file has other names that a save would part.
    bool HoldConfigFile(const std::string& configPath);
    // How config.ini is saved: for its owner only while it holds a secret,
    // and with the lock on its file going to each new file.
    ReplaceOptions SaveOptionsFor(const CIniFile& ini);
    static bool HoldsSecret(const CIniFile& ini);
    void KeepSecretPrivate(const std::string& configPath);
    // With `Line Database` set: the sender of the test records and the
    // serial-number leases of the line (docs/line-database.md).
    void StartLine();
    void StopLine();

    CommandLine m_cmd;
    InstanceLock m_lock;
    ConfigLock m_configLock;
    std::unique_ptr<CSerialJournal> m_journal;
    std::unique_ptr<linedb::SerialLeases> m_leases;
    std::unique_ptr<linedb::LineForwarder> m_forwarder;
    CStationSettings m_settings;
    bool m_bSecondInstance = false;
    bool m_bStartFailed = false;
    bool m_bStoreCreated = false;
    bool m_bSaveFailed = false;
    std::string m_strStartMessage;
};

}  // namespace qmv
