#pragma once

#include <span>
#include <string>
#include <vector>

#include "records/RecordNotices.h"
#include "records/RecordStore.h"

namespace qmv {

// The station's records database as the record writer's sink: the store at
// a path, looked after. Before each batch it makes sure the file it writes to
// is the one at the path (a file removed or replaced under the station is
// opened anew, and what was written into the old one is written again); a
// file found damaged is moved aside ("records.db.damaged-<time>", with its
// -wal and -shm) and a new one started. Only the writer's thread calls it.
class RecordDatabase final : public RecordSink {
public:
    explicit RecordDatabase(std::string path, RecordNotices* notices = nullptr,
                            int busyTimeoutMs = RecordStore::kDefaultBusyTimeoutMs);
    ~RecordDatabase() override;
    RecordDatabase(const RecordDatabase&) = delete;
    RecordDatabase& operator=(const RecordDatabase&) = delete;

    const std::string& Path() const { return path_; }
    // Where records that wait for this database are kept.
    static std::string SpillPathFor(const std::string& path) { return path + ".spill"; }

    // Opens the database, moving a damaged file aside first; empty on
    // success, else why not (the next batch tries again).
    std::string Open();
    bool IsOpen() const { return store_.IsOpen(); }

    void Prepare() override;
    std::vector<std::string> InsertBatch(std::span<const TestRecord* const> records) override;
    std::vector<Answer> Write(std::span<const TestRecord* const> records) override;
    void Close() override;

private:
    Answer OpenHere();
    bool MoveAside(const std::string& reason);
    Answer Reopen();

    const std::string path_;
    RecordNotices* const notices_;
    const int busyTimeoutMs_;
    RecordStore store_;
    std::string moveErrorTold_;  // the last failure to move a damaged file aside
};

}  // namespace qmv
