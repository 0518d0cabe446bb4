#include "app/StationRecords.h"

#include <mutex>

#include "log/StringTable.h"
#include "log/Trace.h"
#include "platform/FrameText.h"
#include "records/RecordDatabase.h"
#include "records/RecordNotices.h"
#include "records/RecordWriter.h"

namespace qmv {

namespace {

constexpr const char* kScope = "StationRecords";

constexpr uint32_t IDS_RECORDS_WAITING = 46220;
constexpr uint32_t IDS_RECORDS_ALL_WRITTEN = 46221;
constexpr uint32_t IDS_RECORDS_DAMAGED_MOVED = 46222;
constexpr uint32_t IDS_RECORDS_DAMAGED_STAYS = 46223;
constexpr uint32_t IDS_RECORDS_REPLACED = 46224;
constexpr uint32_t IDS_RECORDS_NOT_KEPT = 46225;
constexpr uint32_t IDS_RECORDS_JOURNAL_DAMAGED = 46226;

std::mutex g_leftMutex;
std::optional<UnwrittenRecords> g_left;

// Trace lines for every event, frame texts for the operator.
class FrameRecordNotices final : public RecordNotices {
public:
    FrameRecordNotices(std::string database, std::string journal)
        : database_(std::move(database)), journal_(std::move(journal)) {}

    void Opened(const std::string& path) override {
        TraceLine(kScope, LOG_CAT_STATION, "test records: %s\n", path.c_str());
    }
    void Waiting(const std::string& reason) override {
        TraceLine(kScope, LOG_CAT_STATION, "test records wait in %s: %s\n", journal_.c_str(),
                  reason.c_str());
        PostFrameTextWarning(
            FormatText(IDS_RECORDS_WAITING, database_.c_str(), reason.c_str(), journal_.c_str()));
    }
    void NotKept(const std::string& reason) override {
        TraceLine(kScope, LOG_CAT_STATION, "test records not kept in %s: %s\n", journal_.c_str(),
                  reason.c_str());
        PostFrameTextWarning(FormatText(IDS_RECORDS_NOT_KEPT, journal_.c_str(), reason.c_str()));
    }
    void AllWritten(size_t count) override {
        TraceLine(kScope, LOG_CAT_STATION, "the %zu test records that waited are written to %s\n",
                  count, database_.c_str());
        PostFrameTextWarning(
            FormatText(IDS_RECORDS_ALL_WRITTEN, static_cast<int>(count), database_.c_str()));
    }
    void Replayed(size_t count, size_t unreadable, const std::string& aside) override {
        TraceLine(kScope, LOG_CAT_STATION,
                  "%zu test records of an earlier run taken from %s, %zu lines unreadable%s%s\n",
                  count, journal_.c_str(), unreadable, aside.empty() ? "" : ", kept as ",
                  aside.c_str());
        if (unreadable > 0) {
            PostFrameTextWarning(FormatText(IDS_RECORDS_JOURNAL_DAMAGED,
                                            static_cast<int>(unreadable), journal_.c_str(),
                                            aside.empty() ? "-" : aside.c_str()));
        }
    }
    void Damaged(const std::string& reason, const std::string& aside,
                 const std::string& moveError) override {
        if (!aside.empty()) {
            TraceLine(kScope, LOG_CAT_STATION, "%s damaged (%s): kept as %s\n", database_.c_str(),
                      reason.c_str(), aside.c_str());
            PostFrameTextWarning(FormatText(IDS_RECORDS_DAMAGED_MOVED, database_.c_str(),
                                            reason.c_str(), aside.c_str()));
            return;
        }
        TraceLine(kScope, LOG_CAT_STATION, "%s damaged (%s), not moved aside: %s\n",
                  database_.c_str(), reason.c_str(), moveError.c_str());
        PostFrameTextWarning(FormatText(IDS_RECORDS_DAMAGED_STAYS, database_.c_str(),
                                        reason.c_str(), moveError.c_str(), journal_.c_str()));
    }
    void Replaced() override {
        TraceLine(kScope, LOG_CAT_STATION, "%s was removed or replaced: opened anew\n",
                  database_.c_str());
        // Said once: a file removed again and again says nothing new.
        PostFileWarningOnce("replaced:" + database_,
                            FormatText(IDS_RECORDS_REPLACED, database_.c_str()));
    }

private:
    const std::string database_, journal_;
};

}  // namespace

StationRecords::StationRecords(const std::string& path)
    : m_path(path.empty() ? RecordStore::DefaultPath() : path) {
    const std::string journal = RecordDatabase::SpillPathFor(m_path);
    m_notices = std::make_unique<FrameRecordNotices>(m_path, journal);
    RecordWriter::Options options;
    options.spillPath = journal;
    options.notices = m_notices.get();
    // The database is opened on the writer's thread: another program holding
    // it locked never holds up the start of the workers.
    m_writer = std::make_unique<RecordWriter>(
        std::make_unique<RecordDatabase>(m_path, m_notices.get()), options);
}

StationRecords::~StationRecords() {
    Stop();
}

void StationRecords::Stop() {
    m_writer->Stop();
    const RecordWriter::Unwritten left = m_writer->Left();
    std::lock_guard lock(g_leftMutex);
    if (left.kept + left.lost == 0) {
        g_left.reset();
        return;
    }
    UnwrittenRecords u;
    u.kept = left.kept;
    u.lost = left.lost;
    u.database = m_path;
    u.journal = m_writer->SpillPath();
    u.reason = left.reason;
    u.journalError = left.journalError;
    TraceLine(kScope, LOG_CAT_STATION, "%s\n", UnwrittenRecordsMessage(u).c_str());
    g_left = std::move(u);
}

std::optional<UnwrittenRecords> UnwrittenRecordsAtEnd() {
    std::lock_guard lock(g_leftMutex);
    return g_left;
}

std::string UnwrittenRecordsMessage(const UnwrittenRecords& left) {
    const std::string why = left.reason.empty() ? std::string() : " (" + left.reason + ")";
    std::string text = "qmv: " + std::to_string(left.kept + left.lost) +
                       " test record(s) could not be written to " + left.database + why;
    if (left.kept > 0) {
        text += "; " + std::to_string(left.kept) + " kept in " + left.journal +
                " are written at the next start";
    }
    if (left.lost > 0) {
        text += "; " + std::to_string(left.lost) + " could not be kept in " + left.journal +
                (left.journalError.empty() ? "" : " (" + left.journalError + ")") + " and are lost";
    }
    return text;
}

}  // namespace qmv
