#pragma once

#include <memory>
#include <string>

namespace qmv {

class RecordWriter;

// The station's test records: records.db in the station directory and the
// one thread that writes to it. The controller opens them when it first
// starts its workers and closes them when it ends, after the workers, so
// every verdict a worker committed is on disk before the station is gone.
class StationRecords {
public:
    // Opens the database at `path` (empty: records.db in the station
    // directory) and starts the writer. A database that cannot be opened is
    // no reason to stop: the trace and the frame say why (once), and every
    // record is reported to its worker as not written.
    explicit StationRecords(const std::string& path = {});
    ~StationRecords();
    StationRecords(const StationRecords&) = delete;
    StationRecords& operator=(const StationRecords&) = delete;

    RecordWriter& Writer() { return *m_writer; }

    // Writes what is still queued and ends the writer. Safe to call twice.
    void Stop();

private:
    std::unique_ptr<RecordWriter> m_writer;
};

}  // namespace qmv
