#pragma once

#include <span>
#include <string>
#include <vector>

#include "records/TestRecord.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qmv {

// Where records go. The record writer's thread is the only caller, so a sink
// need not be thread-safe.
class RecordSink {
public:
    virtual ~RecordSink() = default;
    // Writes the records; one text per record, empty for those written, the
    // reason for those that were not. One record's failure does not keep the
    // others out.
    virtual std::vector<std::string> InsertBatch(std::span<const TestRecord* const> records) = 0;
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

    // Writes one record with its serials, steps and cards in one transaction;
    // empty on success. Texts that are not valid UTF-8 are stored with the bad
    // bytes replaced. An empty record id is replaced by a new one.
    std::string Insert(const TestRecord& record);
    // The records in one transaction, each under a savepoint of its own.
    std::vector<std::string> InsertBatch(std::span<const TestRecord* const> records) override;

    void Close() override;

private:
    std::string OpenSchema();
    std::string Prepare();
    std::string InsertOne(const TestRecord& record);
    int Run(sqlite3_stmt* statement);
    std::string Error(const char* doing, int rc) const;

    sqlite3* db_ = nullptr;
    std::string path_;
    std::string openError_ = "the records database was never opened";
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
