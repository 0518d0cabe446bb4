#include "app/StationApp.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "app/StationRecords.h"
#include "config/IniFile.h"
#include "config/ModeSettings.h"
#include "flow/ResultCode.h"
#include "linedb/LineConnection.h"
#include "linedb/LineForwarder.h"
#include "linedb/SerialLeases.h"
#include "log/StringTable.h"
#include "log/Trace.h"
#include "platform/BuildInfo.h"
#include "platform/FileHelpers.h"
#include "platform/FrameText.h"
#include "platform/StationTables.h"
#include "reader/VolumeMount.h"
#include "reader/ZuLib.h"
#include "records/RecordStore.h"

namespace qmv {

namespace {
constexpr uint32_t IDS_ALREADY_RUNNING = 41446;
// Test records that are not in records.db at the end (docs/running.md).
constexpr int kExitRecordsUnwritten = 3;
// A config.ini that holds a password is for its owner's eyes only.
constexpr unsigned kSecretFileMode = 0600;

// Temporary files of a config.ini save that a killed station left behind.
// Only this station saves its config.ini, and it holds the instance lock, so
// none of them is in use.
int RemoveStaleSaveFiles(const std::string& dir) {
    int removed = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        static constexpr std::string_view kPrefix = "config.ini.tmp.";
        if (name.size() == kPrefix.size() + 6 && name.rfind(kPrefix, 0) == 0 &&
            entry.is_regular_file(ec) && std::filesystem::remove(entry.path(), ec)) {
            ++removed;
        }
    }
    return removed;
}

// Shows a text of the line database on the frame; false while there is no
// frame yet (the text is offered again).
bool ShowOnFrame(const std::string& text) {
    if (!GetTarget(StationSlot::MainFrame)) {
        return false;
    }
    PostFrameTextWarning(text);
    return true;
}

bool JournalHoldsNumbers(const std::string& path) {
    const CSerialJournal::Latest latest = CSerialJournal::Read(path);
    return std::any_of(latest.begin(), latest.end(), [](const auto& n) { return n.has_value(); });
}
}  // namespace

StationApp::StationApp(CommandLine cmd) : m_cmd(std::move(cmd)) {}

StationApp::~StationApp() {
    StopLine();
}

void StationApp::StartLine() {
    ModeSettings config;
    config.LoadSettings(&SettingsStore());
    if (config.m_strLineDatabase.empty()) {
        return;
    }
    CTraceScope scope("CQMV_2010App::StartLine", LOG_CAT_APP);
    // The connection string may hold a password: only what it names is traced.
    TracePrint(scope, "line database %s, serial numbers leased %d at a time\n",
               linedb::DescribeLineDb(config.m_strLineDatabase).c_str(), config.m_nLineSerialBlock);
    linedb::SerialLeases::Options leases;
    leases.conninfo = config.m_strLineDatabase;
    leases.journalPath = GetProgramDir() + "serials.leases";
    leases.stationId = config.m_strStationId;
    leases.block = config.m_nLineSerialBlock;
    leases.announce = ShowOnFrame;
    m_leases = std::make_unique<linedb::SerialLeases>(std::move(leases));
    m_settings.m_images.SetSerialLeaseSource(m_leases.get());

    linedb::LineForwarder::Options forward;
    forward.conninfo = config.m_strLineDatabase;
    forward.recordsPath = RecordStore::DefaultPath();
    forward.announce = ShowOnFrame;
    if (linedb::HoldsPassword(config.m_strLineDatabase)) {
        // Said, never shown: the password stays where it is written.
        forward.startNotice =
            "The Line Database setting in config.ini holds a password in the "
            "clear; keep it in a password file (PGPASSFILE or ~/.pgpass) "
            "instead (docs/line-database.md)";
    }
    m_forwarder = std::make_unique<linedb::LineForwarder>(std::move(forward));
    m_forwarder->Start();
}

void StationApp::StopLine() {
    if (m_forwarder) {
        // What the line database takes now goes now; the rest waits in
        // records.db for the next start.
        m_forwarder->Stop();
        m_forwarder.reset();
    }
    m_settings.m_images.SetSerialLeaseSource(nullptr);
    m_leases.reset();
}

bool StationApp::InitInstance() {
    const std::string dir = GetProgramDir();
    switch (m_lock.Acquire(dir)) {
        case InstanceLock::Result::Acquired:
            break;
        case InstanceLock::Result::AlreadyRunning:
            m_bSecondInstance = true;
            m_strStartMessage = LoadText(IDS_ALREADY_RUNNING);
            std::printf("%s\n", m_strStartMessage.c_str());
            std::fflush(stdout);
            return false;
        case InstanceLock::Result::Failed:
            return FailStart(m_lock.Error());
    }

    const std::string configPath = dir + "config.ini";
    const int staleFiles = RemoveStaleSaveFiles(dir);
    if (!HoldConfigFile(configPath)) {
        return false;
    }
    // Settings store: a read-only config.ini is made writable first, and a
    // missing file simply leaves the defaults.
    CIniFile& store = CreateSettingsStore(configPath);
    m_bStoreCreated = true;
    store.SetSavePolicy([this](const CIniFile& ini) { return SaveOptionsFor(ini); });
    if (IsReadOnlyFile(configPath)) {
        MakeWritable(configPath);
    }
    store.Load();
    if (!store.LoadedWhole()) {
        // Settings taken in part would run the line on defaults for the rest
        // (chips programmed without their serial numbers, counters set back
        // at the exit save): the station does not start, and the file stays
        // as it is.
        const std::string why =
            store.StoppedAtLine() != 0
                ? store.StopReason() + ", so the settings from there on cannot be read"
                : store.StopReason();
        DestroySettingsStore();
        m_bStoreCreated = false;
        return FailStart("cannot use " + configPath + ": " + why +
                         "; the station does not start on settings it has not read whole, and "
                         "the file is left as it is");
    }
    // Serial numbers issued by a run that ended without its exit save.
    m_journal = std::make_unique<CSerialJournal>(CSerialJournal::DefaultPath());
    const bool restored = CSerialJournal::FoldInto(store, m_journal->Path());
    m_settings.m_images.SetSerialJournal(m_journal.get());

    TraceOpen(static_cast<uint32_t>(store.GetInt(kSecLog, "LogCategory", 0)));
    const std::string& tag = ProgramVersionTag();

    CTraceScope scope("CQMV_2010App::InitInstance", LOG_CAT_APP);
    TracePrint(scope, "Qmv(%s) started on %s \n", tag.c_str(), BuildDateText());
    if (restored) {
        TracePrint(scope, "serial numbers of an unfinished run taken from %s\n",
                   m_journal->Path().c_str());
    }
    if (staleFiles > 0) {
        TracePrint(scope, "%d unfinished config.ini save(s) of a stopped run removed\n",
                   staleFiles);
    }
    if (ModeSettings::HashStoredPassword(store)) {
        // The secret leaves the disk now, not only at the exit save (which
        // a killed station never reaches).
        const bool saved = store.Save();
        TracePrint(scope, "clear-text configuration password replaced by its hash%s\n",
                   saved ? "" : " (saved at exit)");
    }
    KeepSecretPrivate(configPath);
    SetCurrentLanguage(store.GetInt(kSecConfig, "Language ID", 0) == 1 ? Language::Chinese
                                                                       : Language::English);
    UseStandardReaderLibrary(m_cmd.readerLibrary == "std");
    if (m_cmd.settingsOnly) {
        return false;
    }
    if (m_cmd.simWorld.empty()) {
        // Cards that a killed run of this station mounted are still mounted.
        const int left = ReleaseLeftoverVolumes();
        if (left > 0) {
            TracePrint(scope, "%d card volume(s) left mounted by an earlier run unmounted\n", left);
        }
    }
    StartLine();
    return true;
}

bool StationApp::FailStart(const std::string& text) {
    m_strStartMessage = text;
    std::fprintf(stderr, "qmv: %s\n", text.c_str());
    m_bStartFailed = true;
    return false;
}

bool StationApp::HoldConfigFile(const std::string& configPath) {
    switch (m_configLock.Acquire(configPath)) {
        case ConfigLock::Result::Acquired:
            break;
        case ConfigLock::Result::HeldElsewhere: {
            const std::string& file = m_configLock.File();
            const std::string which =
                file == configPath ? configPath : configPath + " (the file " + file + ")";
            return FailStart("another running station uses " + which +
                             " as its config.ini; stations sharing one config.ini would issue "
                             "the same serial numbers, so give each station its own");
        }
        case ConfigLock::Result::Failed:
            return FailStart(m_configLock.Error());
    }
    struct stat st {};
    if (::stat(configPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1) {
        // A save renames a new file into place under one name only: the
        // other names keep the old numbers, which a station reading them
        // would issue again.
        return FailStart("cannot use " + configPath + ": the file has " +
                         std::to_string(st.st_nlink) +
                         " names (hard links), and a save would part them, leaving the other "
                         "names with serial numbers already issued; link a shared config.ini "
                         "with a symbolic link (ln -s) instead");
    }
    return true;
}

bool StationApp::HoldsSecret(const CIniFile& ini) {
    return linedb::HoldsPassword(ini.GetString(kSecConfig, "Line Database", ""));
}

ReplaceOptions StationApp::SaveOptionsFor(const CIniFile& ini) {
    ReplaceOptions options;
    if (HoldsSecret(ini)) {
        options.mode = kSecretFileMode;
    }
    // The lock on config.ini's file goes with every new file saved there.
    options.beforeRename = [this](const std::string& file) { return m_configLock.Prepare(file); };
    options.afterRename = [this](bool replaced) { m_configLock.Finish(replaced); };
    return options;
}

void StationApp::KeepSecretPrivate(const std::string& configPath) {
    struct stat st {};
    if (!HoldsSecret(SettingsStore()) || ::stat(configPath.c_str(), &st) != 0 ||
        (st.st_mode & 077) == 0) {
        return;
    }
    // Now, not only at the exit save: a station killed later leaves it so.
    CTraceScope scope("CQMV_2010App::KeepSecretPrivate", LOG_CAT_APP);
    if (::chmod(configPath.c_str(), kSecretFileMode) == 0) {
        TracePrint(scope, "config.ini holds a password: made readable by its owner only\n");
        return;
    }
    const std::string reason = std::strerror(errno);
    TracePrint(scope, "config.ini holds a password and cannot be made private: %s\n",
               reason.c_str());
    std::fprintf(stderr,
                 "qmv: %s holds the line database's password and others may read it; it cannot "
                 "be made readable by its owner only (%s)\n",
                 configPath.c_str(), reason.c_str());
}

int StationApp::ExitInstance() {
    if (m_bSecondInstance) {
        return 0;  // the running station's files are not ours to touch
    }
    if (m_bStartFailed) {
        // The station could not start: never report that as a pass, and
        // never write a config.ini it has not read.
        return 2;
    }
    // Every worker has ended; a card still mounted by the station is let go.
    ReleaseAllCardVolumes();
    StopLine();
    if (m_bStoreCreated) {
        if (SettingsStore().Save()) {
            // config.ini now holds every number issued; the journal is done.
            if (m_journal) {
                m_journal->Clear();
            }
        } else {
            m_bSaveFailed = true;
            const std::string reason = std::strerror(errno);
            std::string text = "qmv: cannot write " + SettingsStore().GetPath() + " (" + reason +
                               "); the settings of this run are lost";
            if (m_journal && JournalHoldsNumbers(m_journal->Path())) {
                text += ", the serial numbers issued stay in " + m_journal->Path() +
                        " and are taken up at the next start";
            }
            std::fprintf(stderr, "%s\n", text.c_str());
        }
        DestroySettingsStore();
        m_bStoreCreated = false;
    }
    TraceClose();
    m_lock.Release();
    if (m_bSaveFailed && m_cmd.settingsOnly) {
        // Saving was all a settings-only start had to do: it failed, as
        // standard error has said, and no result code could mean a pass.
        return 2;
    }
    const int32_t code = g_nResultCode.load(std::memory_order_relaxed);
    const std::optional<UnwrittenRecords> unwritten = UnwrittenRecordsAtEnd();
    if (unwritten) {
        std::fprintf(stderr, "%s\n", UnwrittenRecordsMessage(*unwritten).c_str());
    }
    std::fprintf(stderr, "result code %d\n", code);
    std::fflush(stderr);
    if (unwritten) {
        return kExitRecordsUnwritten;
    }
    return code == 0 ? 0 : 1;
}

}  // namespace qmv
