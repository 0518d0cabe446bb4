#include "records/RecordStore.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <exception>
#include <utility>

#include "platform/FileHelpers.h"

namespace qmv {

namespace {

// Version 1: every table the station writes. Used for a new database and as
// the target of the migration from version 0.
constexpr const char* kCreateTablesV1 = R"sql(
CREATE TABLE tests(
    id INTEGER PRIMARY KEY,
    record_id TEXT NOT NULL UNIQUE,
    station_id TEXT NOT NULL,
    operator_id TEXT NOT NULL,
    position INTEGER NOT NULL,
    topology_key INTEGER NOT NULL,
    vid INTEGER,
    pid INTEGER,
    firmware INTEGER,
    mode INTEGER NOT NULL,
    barcode TEXT NOT NULL,
    start_ms INTEGER NOT NULL,
    end_ms INTEGER NOT NULL,
    result_code INTEGER NOT NULL,
    result_text TEXT NOT NULL,
    verdict TEXT NOT NULL CHECK (verdict IN ('pass','fail','cancel')),
    detail_log TEXT NOT NULL);
CREATE INDEX tests_end_ms ON tests(end_ms);
CREATE INDEX tests_barcode ON tests(barcode);
CREATE TABLE serials(
    test_id INTEGER NOT NULL REFERENCES tests(id) ON DELETE CASCADE,
    kind TEXT NOT NULL CHECK (kind IN ('flash','eeprom','sector')),
    value TEXT NOT NULL);
CREATE INDEX serials_test_id ON serials(test_id);
CREATE TABLE steps(
    test_id INTEGER NOT NULL REFERENCES tests(id) ON DELETE CASCADE,
    seq INTEGER NOT NULL,
    text_id INTEGER NOT NULL,
    result INTEGER NOT NULL,
    duration_ms INTEGER NOT NULL,
    PRIMARY KEY (test_id, seq));
CREATE TABLE cards(
    test_id INTEGER NOT NULL REFERENCES tests(id) ON DELETE CASCADE,
    seq INTEGER NOT NULL,
    kind INTEGER NOT NULL,
    write_kbs INTEGER,
    read_kbs INTEGER,
    PRIMARY KEY (test_id, seq));
)sql";

constexpr const char* kCreateVersionTable =
    "CREATE TABLE schema_version(version INTEGER NOT NULL);"
    "INSERT INTO schema_version(version) VALUES (1);";

// Version 2: each test carries whether it has gone to the line database
// (docs/line-database.md): 0 waiting, 1 in the line database, 2 refused by
// it. Tests of version 1 wait, so a station that joins a line sends them too.
constexpr const char* kMigrateFrom1 = R"sql(
ALTER TABLE tests ADD COLUMN forwarded INTEGER NOT NULL DEFAULT 0;
CREATE INDEX tests_unforwarded ON tests(id) WHERE forwarded = 0;
UPDATE schema_version SET version = 2;
)sql";

// Version 0 kept only the tests table, without record, operator, reader or
// log columns: tests(id, station_id, position, barcode, start_ms, end_ms,
// result_code, result_text, verdict). Its rows move to the version 1 table,
// each under a new record id.
constexpr const char* kMigrateFrom0 = R"sql(
ALTER TABLE tests RENAME TO tests_v0;
DROP INDEX IF EXISTS tests_end_ms;
DROP INDEX IF EXISTS tests_barcode;
)sql";
constexpr const char* kCopyFrom0 = R"sql(
INSERT INTO tests(id, record_id, station_id, operator_id, position, topology_key, vid, pid,
                  firmware, mode, barcode, start_ms, end_ms, result_code, result_text, verdict,
                  detail_log)
SELECT id, lower(hex(randomblob(16))), coalesce(station_id, ''), '', coalesce(position, 0), 0,
       NULL, NULL, NULL, 1, coalesce(barcode, ''), coalesce(start_ms, 0),
       coalesce(end_ms, start_ms, 0), coalesce(result_code, 0), coalesce(result_text, ''),
       CASE WHEN verdict IN ('pass', 'fail', 'cancel') THEN verdict ELSE 'fail' END, ''
FROM tests_v0;
DROP TABLE tests_v0;
)sql";

const char* Explanation(int rc) {
    switch (rc & 0xff) {
        case SQLITE_NOTADB:
        case SQLITE_CORRUPT:
            return "the file is damaged or is not a records database";
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return "another program holds the database locked";
        case SQLITE_FULL:
            return "the disk is full";
        case SQLITE_IOERR:
            return "the disk failed to read or write";
        case SQLITE_CANTOPEN:
            return "the file cannot be opened: a missing directory or no permission";
        case SQLITE_READONLY:
        case SQLITE_PERM:
            return "the database cannot be written";
        case SQLITE_NOMEM:
            return "out of memory";
        case SQLITE_CONSTRAINT:
            return "the record breaks a rule of the schema";
        default:
            return nullptr;
    }
}

RecordSink::Trouble TroubleOf(int rc) {
    switch (rc & 0xff) {
        case SQLITE_NOTADB:
        case SQLITE_CORRUPT:
            return RecordSink::Trouble::Damaged;
        case SQLITE_CONSTRAINT:
            return RecordSink::Trouble::Refused;
        default:
            return RecordSink::Trouble::Unavailable;
    }
}

void Finalize(sqlite3_stmt*& statement) {
    sqlite3_finalize(statement);
    statement = nullptr;
}

int BindText(sqlite3_stmt* s, int index, std::string_view text) {
    const std::string valid = ToValidUtf8(text);
    return sqlite3_bind_text64(s, index, valid.data(), valid.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

template <typename T>
int BindOptional(sqlite3_stmt* s, int index, const std::optional<T>& value) {
    return value ? sqlite3_bind_int64(s, index, static_cast<sqlite3_int64>(*value))
                 : sqlite3_bind_null(s, index);
}

// The steps that bring a file of an older schema version to the next one,
// each in a transaction of its own, with what a failure calls the step.
struct SchemaStep {
    int from;
    const char* doing;
    std::array<const char*, 4> scripts;  // run in order, up to the first nullptr
};

constexpr SchemaStep kSchemaSteps[] = {
    {-1, "creating the tables", {kCreateTablesV1, kCreateVersionTable}},
    {0,
     "migrating from version 0",
     {kMigrateFrom0, kCreateTablesV1, kCopyFrom0, kCreateVersionTable}},
    {1, "migrating from version 1", {kMigrateFrom1}},
};

// The step from `version`; nullptr for the current version (or one that no
// step starts from).
const SchemaStep* SchemaStepFrom(int version) {
    for (const SchemaStep& step : kSchemaSteps) {
        if (step.from == version) {
            return &step;
        }
    }
    return nullptr;
}

// SQL without results; what went wrong is read from the connection.
int Exec(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

// The scripts of a step, up to the first that fails.
int RunScripts(sqlite3* db, const SchemaStep& step) {
    int rc = SQLITE_OK;
    for (const char* script : step.scripts) {
        if (script == nullptr || rc != SQLITE_OK) {
            break;
        }
        rc = Exec(db, script);
    }
    return rc;
}

// Reads the schema version of an open database: -1 for an empty file, 0 for
// the tests table without a version table.
class SchemaVersionReader {
public:
    explicit SchemaVersionReader(sqlite3* db) : db_(db) {}
    ~SchemaVersionReader() {
        Finalize(hasTable_);
        Finalize(readVersion_);
    }
    SchemaVersionReader(const SchemaVersionReader&) = delete;
    SchemaVersionReader& operator=(const SchemaVersionReader&) = delete;

    int Prepare() {
        return sqlite3_prepare_v2(
            db_, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?", -1,
            &hasTable_, nullptr);
    }

    int Read(int& version) {
        bool haveVersion = false, haveTests = false;
        int r = TableExists("schema_version", haveVersion);
        if (r == SQLITE_OK) {
            r = TableExists("tests", haveTests);
        }
        if (r != SQLITE_OK) {
            return r;
        }
        if (!haveVersion) {
            version = haveTests ? 0 : -1;
            return SQLITE_OK;
        }
        if (readVersion_ == nullptr) {
            r = sqlite3_prepare_v2(db_, "SELECT max(version) FROM schema_version", -1,
                                   &readVersion_, nullptr);
            if (r != SQLITE_OK) {
                return r;
            }
        }
        r = sqlite3_step(readVersion_);
        if (r == SQLITE_ROW && sqlite3_column_type(readVersion_, 0) == SQLITE_INTEGER) {
            version = sqlite3_column_int(readVersion_, 0);
            r = SQLITE_OK;
        } else if (r == SQLITE_ROW) {
            r = SQLITE_CORRUPT;  // a version table without a version
        }
        sqlite3_reset(readVersion_);
        return r;
    }

private:
    int TableExists(const char* name, bool& exists) {
        sqlite3_bind_text(hasTable_, 1, name, -1, SQLITE_STATIC);
        const int r = sqlite3_step(hasTable_);
        exists = r == SQLITE_ROW && sqlite3_column_int(hasTable_, 0) > 0;
        sqlite3_reset(hasTable_);
        return r == SQLITE_ROW ? SQLITE_OK : r;
    }

    sqlite3* const db_;
    sqlite3_stmt* hasTable_ = nullptr;
    sqlite3_stmt* readVersion_ = nullptr;
};

}  // namespace

std::vector<RecordSink::Answer> RecordSink::Write(std::span<const TestRecord* const> records) {
    std::vector<std::string> errors = InsertBatch(records);
    errors.resize(records.size(), "the record store gave no answer for the record");
    std::vector<Answer> answers;
    answers.reserve(errors.size());
    for (std::string& e : errors) {
        const Trouble trouble = e.empty() ? Trouble::None : Trouble::Refused;
        answers.push_back({trouble, std::move(e)});
    }
    return answers;
}

RecordStore::~RecordStore() {
    Close();
}

std::string RecordStore::DefaultPath() {
    return GetProgramDir() + "records.db";
}

std::string RecordStore::Error(const char* doing, int rc) const {
    std::string text = "records database " + path_ + ": " + doing + ": ";
    text += db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    if (const char* why = Explanation(rc)) {
        text += std::string(" (") + why + ")";
    }
    return text;
}

RecordSink::Answer RecordStore::Failure(const char* doing, int rc) const {
    return {TroubleOf(rc), Error(doing, rc)};
}

int RecordStore::Run(sqlite3_stmt* statement) {
    int rc = sqlite3_step(statement);
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) {
        rc = SQLITE_OK;
    }
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return rc;
}

std::string RecordStore::Open(const std::string& path, int busyTimeoutMs) {
    Close();
    path_ = path;
    if (!path.empty() && path.front() != ':') {
        // A new database is open to others no more than its directory is;
        // SQLite gives the -wal and -shm files the database's own bits.
        const int fd =
            ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, NewFileMode(path));
        if (fd >= 0) {
            ::close(fd);
        }
    }
    int rc =
        sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    Answer failure;
    if (rc != SQLITE_OK) {
        failure = Failure("opening", rc);
    } else {
        sqlite3_extended_result_codes(db_, 1);
        sqlite3_busy_timeout(db_, busyTimeoutMs);
        failure = OpenSchema();
        if (failure.error.empty()) {
            failure = PrepareStatements();
        }
    }
    if (!failure.error.empty()) {
        // Nothing was written through this connection: its files, whatever
        // they are, stay as they were.
        CloseConnection(true);
        openFailure_ = failure;
        return failure.error;
    }
    identity_.Take(path);
    return {};
}

bool RecordStore::StillAtPath() {
    return db_ != nullptr && identity_.StillAt(path_);
}

// Reads the schema version (-1: an empty file, 0: the tests table without a
// version), creates or migrates the tables, each step in a transaction of its
// own, and refuses a newer schema before anything is written.
RecordSink::Answer RecordStore::OpenSchema() {
    SchemaVersionReader schema(db_);
    int rc = schema.Prepare();
    if (rc != SQLITE_OK) {
        return Failure("reading the schema", rc);
    }
    int version = -1;
    rc = schema.Read(version);
    if (rc != SQLITE_OK) {
        return Failure("reading the schema version", rc);
    }
    if (version > kSchemaVersion) {
        return NewerSchema(version);
    }
    rc = Exec(db_, "PRAGMA journal_mode = WAL");
    if (rc == SQLITE_OK) {
        rc = Exec(db_, "PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON");
    }
    if (rc != SQLITE_OK) {
        return RolledBack("setting the journal mode", rc);
    }
    // Each step re-reads the version under the write lock: another station
    // program may have migrated the file meanwhile.
    for (;;) {
        rc = Exec(db_, "BEGIN IMMEDIATE");
        if (rc != SQLITE_OK) {
            return RolledBack("starting the schema update", rc);
        }
        rc = schema.Read(version);
        if (rc != SQLITE_OK) {
            return RolledBack("reading the schema version", rc);
        }
        if (version > kSchemaVersion) {
            Exec(db_, "ROLLBACK");
            return NewerSchema(version);
        }
        const SchemaStep* step = SchemaStepFrom(version);
        if (step == nullptr) {
            rc = Exec(db_, "COMMIT");
            return rc == SQLITE_OK ? Answer{} : RolledBack("reading the schema", rc);
        }
        rc = RunScripts(db_, *step);
        if (rc != SQLITE_OK) {
            return RolledBack(step->doing, rc);
        }
        rc = Exec(db_, "COMMIT");
        if (rc != SQLITE_OK) {
            return RolledBack("committing the schema update", rc);
        }
    }
}

// Not damaged: a newer station's file, which waits for that station.
RecordSink::Answer RecordStore::NewerSchema(int version) const {
    return {Trouble::Unavailable,
            "records database " + path_ + " has schema version " + std::to_string(version) +
                ", newer than version " + std::to_string(kSchemaVersion) +
                " that this station writes; it is left as it is and no records are written to "
                "it"};
}

RecordSink::Answer RecordStore::RolledBack(const char* doing, int rc) {
    Answer error = Failure(doing, rc);
    if (sqlite3_get_autocommit(db_) == 0) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    return error;
}

RecordSink::Answer RecordStore::PrepareStatements() {
    const std::array<std::pair<sqlite3_stmt**, const char*>, 10> statements{{
        {&begin_, "BEGIN IMMEDIATE"},
        {&commit_, "COMMIT"},
        {&rollback_, "ROLLBACK"},
        {&savepoint_, "SAVEPOINT record"},
        {&release_, "RELEASE record"},
        {&rollbackTo_, "ROLLBACK TO record"},
        {&insertTest_,
         "INSERT INTO tests(record_id, station_id, operator_id, position, topology_key, vid, "
         "pid, firmware, mode, barcode, start_ms, end_ms, result_code, result_text, verdict, "
         "detail_log) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, "
         "?16)"},
        {&insertSerial_, "INSERT INTO serials(test_id, kind, value) VALUES (?1, ?2, ?3)"},
        {&insertStep_,
         "INSERT INTO steps(test_id, seq, text_id, result, duration_ms) "
         "VALUES (?1, ?2, ?3, ?4, ?5)"},
        {&insertCard_,
         "INSERT INTO cards(test_id, seq, kind, write_kbs, read_kbs) VALUES (?1, ?2, ?3, ?4, ?5)"},
    }};
    for (const auto& [statement, sql] : statements) {
        const int rc =
            sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, statement, nullptr);
        if (rc != SQLITE_OK) {
            return Failure("preparing the statements", rc);
        }
    }
    return {};
}

void RecordStore::CloseConnection(bool keepFiles) {
    for (sqlite3_stmt** s : {&begin_, &commit_, &rollback_, &savepoint_, &release_, &rollbackTo_,
                             &insertTest_, &insertSerial_, &insertStep_, &insertCard_}) {
        Finalize(*s);
    }
    if (db_ != nullptr) {
        CloseDatabase(db_, identity_, path_, keepFiles);
        db_ = nullptr;
        openFailure_ = {Trouble::Unavailable, "the records database is closed"};
    }
}

void RecordStore::Close() {
    CloseConnection(false);
}

void RecordStore::CloseKeepingFiles() {
    CloseConnection(true);
}

std::string RecordStore::Insert(const TestRecord& record) {
    const TestRecord* one = &record;
    return InsertBatch(std::span<const TestRecord* const>(&one, 1)).front();
}

RecordSink::Answer RecordStore::InsertOne(const TestRecord& r) {
    sqlite3_stmt* s = insertTest_;
    std::string id = r.recordId;
    if (id.empty()) {
        try {
            id = NewRecordId();
        } catch (const std::exception& e) {
            return {Trouble::Unavailable, "records database " + path_ + ": " + e.what()};
        }
    }
    int rc = SQLITE_OK;
    const auto bind = [&rc](int result) {
        if (rc == SQLITE_OK) {
            rc = result;
        }
    };
    bind(BindText(s, 1, id));
    bind(BindText(s, 2, r.stationId));
    bind(BindText(s, 3, r.operatorId));
    bind(sqlite3_bind_int64(s, 4, r.position));
    bind(sqlite3_bind_int64(s, 5, r.topologyKey));
    bind(BindOptional(s, 6, r.vid));
    bind(BindOptional(s, 7, r.pid));
    bind(BindOptional(s, 8, r.firmware));
    bind(sqlite3_bind_int64(s, 9, r.mode));
    bind(BindText(s, 10, r.barcode));
    bind(sqlite3_bind_int64(s, 11, r.startMs));
    bind(sqlite3_bind_int64(s, 12, r.endMs));
    bind(sqlite3_bind_int64(s, 13, r.resultCode));
    bind(BindText(s, 14, r.resultText));
    bind(sqlite3_bind_text(s, 15, VerdictName(r.verdict), -1, SQLITE_STATIC));
    bind(BindText(s, 16, r.detailLog));
    if (rc != SQLITE_OK) {
        sqlite3_clear_bindings(s);
        return Failure("writing the test", rc);
    }
    rc = Run(s);
    if (rc == SQLITE_CONSTRAINT_UNIQUE) {
        // record_id is the only unique column a new test can collide on.
        return {Trouble::Duplicate, Error("writing the test", rc)};
    }
    if (rc != SQLITE_OK) {
        return Failure("writing the test", rc);
    }
    const sqlite3_int64 testId = sqlite3_last_insert_rowid(db_);

    for (const auto& serial : r.serials) {
        s = insertSerial_;
        bind(sqlite3_bind_int64(s, 1, testId));
        bind(BindText(s, 2, serial.kind));
        bind(BindText(s, 3, serial.value));
        if (rc == SQLITE_OK) {
            rc = Run(s);
        }
        if (rc != SQLITE_OK) {
            sqlite3_clear_bindings(s);
            return Failure("writing a serial number", rc);
        }
    }
    int64_t seq = 0;
    for (const auto& step : r.steps) {
        s = insertStep_;
        bind(sqlite3_bind_int64(s, 1, testId));
        bind(sqlite3_bind_int64(s, 2, ++seq));
        bind(sqlite3_bind_int64(s, 3, step.textId));
        bind(sqlite3_bind_int(s, 4, step.passed ? 1 : 0));
        bind(sqlite3_bind_int64(s, 5, step.durationMs));
        if (rc == SQLITE_OK) {
            rc = Run(s);
        }
        if (rc != SQLITE_OK) {
            sqlite3_clear_bindings(s);
            return Failure("writing a step", rc);
        }
    }
    seq = 0;
    for (const auto& card : r.cards) {
        s = insertCard_;
        bind(sqlite3_bind_int64(s, 1, testId));
        bind(sqlite3_bind_int64(s, 2, ++seq));
        bind(sqlite3_bind_int64(s, 3, card.kind));
        bind(BindOptional(s, 4, card.writeKBs));
        bind(BindOptional(s, 5, card.readKBs));
        if (rc == SQLITE_OK) {
            rc = Run(s);
        }
        if (rc != SQLITE_OK) {
            sqlite3_clear_bindings(s);
            return Failure("writing a card", rc);
        }
    }
    return {};
}

std::vector<std::string> RecordStore::InsertBatch(std::span<const TestRecord* const> records) {
    std::vector<std::string> errors;
    errors.reserve(records.size());
    for (Answer& a : Write(records)) {
        errors.push_back(std::move(a.error));
    }
    return errors;
}

std::vector<RecordSink::Answer> RecordStore::Write(std::span<const TestRecord* const> records) {
    std::vector<Answer> answers(records.size());
    const auto failAll = [&](const Answer& failure) {
        for (Answer& a : answers) {
            if (a.error.empty()) {
                a = failure;
            }
        }
        return answers;
    };
    if (db_ == nullptr) {
        return failAll(openFailure_);
    }
    if (records.empty()) {
        return answers;
    }
    int rc = Run(begin_);
    if (rc != SQLITE_OK) {
        return failAll(Failure("starting a transaction", rc));
    }
    for (size_t i = 0; i < records.size(); ++i) {
        rc = Run(savepoint_);
        Answer answer =
            rc == SQLITE_OK ? InsertOne(*records[i]) : Failure("starting a savepoint", rc);
        if (answer.error.empty()) {
            rc = Run(release_);
            if (rc != SQLITE_OK) {
                answer = Failure("releasing a savepoint", rc);
            }
        }
        if (answer.error.empty()) {
            continue;
        }
        if (sqlite3_get_autocommit(db_) != 0) {
            // The failure (a full disk, a failed write) ended the whole
            // transaction: the records before this one are gone with it.
            return failAll(answer);
        }
        answers[i] = answer;
        if (Run(rollbackTo_) != SQLITE_OK || Run(release_) != SQLITE_OK) {
            Run(rollback_);
            return failAll(answer);
        }
    }
    rc = Run(commit_);
    if (rc != SQLITE_OK) {
        const Answer failure = Failure("committing", rc);
        if (sqlite3_get_autocommit(db_) == 0) {
            Run(rollback_);
        }
        return failAll(failure);
    }
    return answers;
}

}  // namespace qmv
