#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace qmv {

class RecordWriter;
class RecordNotices;

// The station's test records: records.db in the station directory, the spill
// journal beside it (records.db.spill) and the one thread that writes them.
// The controller opens them when it first starts its workers and closes them
// when it ends, after the workers, so every verdict a worker committed is on
// disk (in the database, or kept in the journal) before the station is gone.
class StationRecords {
public:
    // Starts the writer for the database at `path` (empty: records.db in the
    // station directory); records an earlier run kept in the journal go
    // first. A database that cannot be opened is no reason to stop: the
    // records wait in the journal, and the trace and the frame say why.
    explicit StationRecords(const std::string& path = {});
    ~StationRecords();
    StationRecords(const StationRecords&) = delete;
    StationRecords& operator=(const StationRecords&) = delete;

    RecordWriter& Writer() { return *m_writer; }

    // Writes what is still queued and ends the writer; what it could not
    // write is noted for the exit (UnwrittenRecords). Safe to call twice.
    void Stop();

private:
    std::string m_path;
    std::unique_ptr<RecordNotices> m_notices;
    std::unique_ptr<RecordWriter> m_writer;
};

// The test records the station could not write to its database by the time
// its records were last stopped in this process; nothing when all were.
struct UnwrittenRecords {
    size_t kept = 0;  // in the spill journal, written at the next start
    size_t lost = 0;  // neither written nor kept
    std::string database, journal, reason, journalError;
};
std::optional<UnwrittenRecords> UnwrittenRecordsAtEnd();
// What standard error says about them at exit, without a line feed.
std::string UnwrittenRecordsMessage(const UnwrittenRecords& left);

}  // namespace qmv
