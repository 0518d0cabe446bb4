#pragma once

#include <span>
#include <string>
#include <vector>

#include "records/DatabaseFile.h"
#include "records/TestRecord.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qmv {

// Where records go. The record writer's thread is the only caller, so a sink
// need not be thread-safe.
class RecordSink {
public:
    // Why a record was not written.
    enum class Trouble {
        None,         // it was written
        Duplicate,    // a record with its id is there already
        Refused,      // the sink refuses this record for good (it breaks a rule)
        Unavailable,  // the sink cannot take records now (locked, full, failing, not
                      // open): the same record may go in later
        Damaged,      // the file is damaged or is not a records database
    };
    struct Answer {
        Trouble trouble = Trouble::None;
        std::string error;  // why, when not written
    };

    virtual ~RecordSink() = default;
    // Writes the records; one text per record, empty for those written, the
    // reason for those that were not. One record's failure does not keep the
    // others out.
    virtual std::vector<std::string> InsertBatch(std::span<const TestRecord* const> records) = 0;
    // The same, with why each record was not written. A sink that cannot tell
    // counts every failure as the record's own (Refused).
    virtual std::vector<Answer> Write(std::span<const TestRecord* const> records);
    // Called once by the writer's thread before its first batch.
    virtual void Prepare() {}
    virtual void Close() {}
};

// The records database (docs/records.md): a SQLite file in WAL mode. Opening
// creates or migrates the schema; a database of a newer schema is never
// written. Errors come back as text for the operator, never as exceptions.
class RecordStore final : public RecordSink {
public:
    static constexpr int kSchemaVersion = 2;
    static constexpr int kDefaultBusyTimeoutMs = 5000;

    RecordStore() = default;
    ~RecordStore() override;
    RecordStore(const RecordStore&) = delete;
    RecordStore& operator=(const RecordStore&) = delete;

    // records.db in the station directory.
    static std::string DefaultPath();

    // Opens (or creates) the database; empty on success, otherwise what is
    // wrong, and the store stays closed. Another program holding the database
    // is waited for up to `busyTimeoutMs` before that counts as an error.
    std::string Open(const std::string& path, int busyTimeoutMs = kDefaultBusyTimeoutMs);
    bool IsOpen() const { return db_ != nullptr; }
    const std::string& Path() const { return path_; }
    // Why the last Open failed, or why the store is closed.
    const Answer& OpenFailure() const { return openFailure_; }
    // True while the files at the path are the ones this store opened (not
    // removed or replaced under it).
    bool StillAtPath();

    // Writes one record with its serials, steps and cards in one transaction;
    // empty on success. Texts that are not valid UTF-8 are stored with the bad
    // bytes replaced. An empty record id is replaced by a new one.
    std::string Insert(const TestRecord& record);
    // The records in one transaction, each under a savepoint of its own.
    std::vector<std::string> InsertBatch(std::span<const TestRecord* const> records) override;
    // The same with why each record was not written: a record whose id is
    // stored already is a Duplicate and leaves the file as it was.
    std::vector<Answer> Write(std::span<const TestRecord* const> records) override;

    void Close() override;
    // Closes without letting SQLite remove the write-ahead log and shared
    // memory files: they go aside with a damaged file.
    void CloseKeepingFiles();

private:
    Answer OpenSchema();
    Answer NewerSchema(int version) const;
    // The failure, with the transaction under way (if any) rolled back.
    Answer RolledBack(const char* doing, int rc);
    Answer PrepareStatements();
    Answer InsertOne(const TestRecord& record);
    int Run(sqlite3_stmt* statement);
    std::string Error(const char* doing, int rc) const;
    Answer Failure(const char* doing, int rc) const;
    void CloseConnection(bool keepFiles);

    sqlite3* db_ = nullptr;
    std::string path_;
    DatabaseFileIdentity identity_;
    Answer openFailure_{Trouble::Unavailable, "the records database was never opened"};
    sqlite3_stmt* begin_ = nullptr;
    sqlite3_stmt* commit_ = nullptr;
    sqlite3_stmt* rollback_ = nullptr;
    sqlite3_stmt* savepoint_ = nullptr;
    sqlite3_stmt* release_ = nullptr;
    sqlite3_stmt* rollbackTo_ = nullptr;
    sqlite3_stmt* insertTest_ = nullptr;
    sqlite3_stmt* insertSerial_ = nullptr;
    sqlite3_stmt* insertStep_ = nullptr;
    sqlite3_stmt* insertCard_ = nullptr;
};

}  // namespace qmv
