/*
 * Runs RecordStore against real SQLite files and reads the results back through a separate Db
 * connection, so the checks rest on what is in the file and not on what the store reports. Open
 * and Insert both return an error text, and an empty string means success. PassRecord, FailRecord
 * and CancelRecord build records with contrasting values, which ExpectStored turns into the
 * strings the database should give back. The later tests first prepare a file or hold a lock (an
 * older or newer schema, garbage bytes, a second connection) and then check what Open and Insert
 * report and what remains in the file.
 */
#include "records/RecordStore.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "RecordsTestUtil.h"
#include "platform/FileHelpers.h"

namespace qmv {
namespace {

using records_test::Db;
using records_test::SampleRecord;
using records_test::TempDir;
using Row = std::vector<std::string>;

// Binary mode keeps the bytes free of line ending translation, so the result can be compared
// exactly with what was written. A file that cannot be opened gives an empty string.
std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The fully filled record: vid, pid and firmware are set and all three child lists have rows.
// Other tests rely on its three serials and on its fixed record id, which lets them insert the
// same record twice.
TestRecord PassRecord() {
    TestRecord r;
    r.recordId = "0123456789abcdef0123456789abcdef";
    r.stationId = "LINE2-ST07";
    r.operatorId = "K. Ostrander";
    r.position = 7;
    // Above the signed 32-bit range: it must read back as 4275878552, and would come out negative
    // if it were narrowed to int on the way.
    r.topologyKey = 0xfedcba98u;
    r.vid = 0x1d6b;
    r.pid = 0x0204;
    r.firmware = 0x1234;
    r.mode = 0;
    r.barcode = "QMV-000123";
    // Both times need more than 32 bits, so a truncated bind or column read would show up here.
    r.startMs = 1'780'000'000'123;
    r.endMs = 1'780'000'012'456;
    r.resultCode = 0;
    r.resultText = "Test passed";
    r.verdict = TestRecord::Verdict::Pass;
    r.detailLog = "EFUSE ok\nFLASH ok\n";
    r.serials = {{"flash", "SN-F-1"}, {"eeprom", "SN-E-1"}, {"sector", "SN-S-1"}};
    r.steps = {{501, true, 120}, {502, true, 3400}};
    // The second card has a read speed but no write speed, so NULL and a number must keep their
    // own columns within one row.
    r.cards = {{1, 21000, 30500}, {4, std::nullopt, 9000}};
    return r;
}

// The record of edge values: a zero position and key, a negative start time, the lowest result
// code and an empty log. The pid and firmware are left unset beside a vid of zero, which tells a
// stored 0 from a NULL.
TestRecord FailRecord() {
    TestRecord r;
    r.recordId = "ffffffffffffffffffffffffffffffff";
    r.stationId = "LINE2-ST07";
    r.operatorId = "op2";
    r.position = 0;
    r.topologyKey = 0;
    r.vid = 0;  // present, and zero: not NULL
    r.mode = 2;
    r.barcode = "QMV-000124";
    r.startMs = -5;
    r.endMs = 0;
    // The lowest int32_t, written as a subtraction because 2147483648 does not fit an int and the
    // minus sign is applied only after the literal is read.
    r.resultCode = -2147483647 - 1;
    r.resultText = "Write speed too low";
    r.verdict = TestRecord::Verdict::Fail;
    r.detailLog = "";
    // The second duration is beyond 32 bits (the unsigned limit is 4294967295), so step durations
    // must be carried as 64-bit values.
    r.steps = {{501, true, 100}, {777, false, 9'000'000'000}};
    r.cards = {{2, std::nullopt, std::nullopt}};
    return r;
}

// Has one serial and no steps or cards, so ExpectStored must find empty results for those two
// tables. The operator and barcode are empty strings, which have to come back as empty text, and
// the 100000 character log checks that long text is not cut.
TestRecord CancelRecord() {
    TestRecord r;
    r.recordId = "00000000000000000000000000000001";
    r.stationId = "S";
    r.operatorId = "";
    r.position = 3;
    r.topologyKey = 42;
    r.mode = 1;
    r.barcode = "";
    r.startMs = 1;
    r.endMs = 2;
    r.resultCode = 4711;
    r.resultText = "Cancelled by the operator";
    r.verdict = TestRecord::Verdict::Cancel;
    r.detailLog = std::string(100000, 'x');
    r.serials = {{"eeprom", "E9"}};
    return r;
}

// Gives an unset value as the word NULL, the form in which Db::Rows hands back an SQL NULL. This
// overload serves the 16-bit device fields, the next one the card speeds.
std::string Opt(const std::optional<uint16_t>& v) {
    return v ? std::to_string(*v) : "NULL";
}
std::string Opt(const std::optional<int32_t>& v) {
    return v ? std::to_string(*v) : "NULL";
}

// Everything the database holds for the record, checked column by column.
void ExpectStored(Db& db, const TestRecord& r) {
    // Adds the record id to each failure message below, since callers run this in a loop over
    // several records.
    SCOPED_TRACE(r.recordId);
    const auto tests = db.Rows(
        "SELECT station_id, operator_id, position, topology_key, vid, pid, firmware, mode, "
        "barcode, start_ms, end_ms, result_code, result_text, verdict, detail_log, id "
        "FROM tests WHERE record_id = ?",
        r.recordId);
    // Protects the access to tests[0]. ASSERT leaves only this function, so the calling test goes
    // on with its next check.
    ASSERT_EQ(tests.size(), 1u);
    const Row& t = tests[0];
    EXPECT_EQ(t[0], r.stationId);
    EXPECT_EQ(t[1], r.operatorId);
    EXPECT_EQ(t[2], std::to_string(r.position));
    EXPECT_EQ(t[3], std::to_string(r.topologyKey));
    EXPECT_EQ(t[4], Opt(r.vid));
    EXPECT_EQ(t[5], Opt(r.pid));
    EXPECT_EQ(t[6], Opt(r.firmware));
    EXPECT_EQ(t[7], std::to_string(r.mode));
    EXPECT_EQ(t[8], r.barcode);
    EXPECT_EQ(t[9], std::to_string(r.startMs));
    EXPECT_EQ(t[10], std::to_string(r.endMs));
    EXPECT_EQ(t[11], std::to_string(r.resultCode));
    EXPECT_EQ(t[12], r.resultText);
    EXPECT_EQ(t[13], VerdictName(r.verdict));
    EXPECT_EQ(t[14], r.detailLog);
    // The row id is assigned by the database, so it is read back here and then used to find the
    // child rows.
    const std::string& id = t[15];

    // Serials are read without a sequence column, so rowid order stands in for the order in which
    // they were inserted.
    std::vector<Row> serials;
    for (const auto& s : r.serials) {
        serials.push_back({s.kind, s.value});
    }
    EXPECT_EQ(db.Rows("SELECT kind, value FROM serials WHERE test_id = ? ORDER BY rowid", id),
              serials);
    // The stored seq counts from 1, not 0. The failed step of FailRecord, at index 1, is expected
    // as 2, 777, 0, 9000000000.
    std::vector<Row> steps;
    for (size_t i = 0; i < r.steps.size(); ++i) {
        const auto& s = r.steps[i];
        steps.push_back({std::to_string(i + 1), std::to_string(s.textId), s.passed ? "1" : "0",
                         std::to_string(s.durationMs)});
    }
    EXPECT_EQ(db.Rows("SELECT seq, text_id, result, duration_ms FROM steps WHERE test_id = ? "
                      "ORDER BY seq",
                      id),
              steps);
    // Numbered from 1 like the steps. The second card of PassRecord is expected as 2, 4, NULL,
    // 9000.
    std::vector<Row> cards;
    for (size_t i = 0; i < r.cards.size(); ++i) {
        const auto& c = r.cards[i];
        cards.push_back(
            {std::to_string(i + 1), std::to_string(c.kind), Opt(c.writeKBs), Opt(c.readKBs)});
    }
    EXPECT_EQ(db.Rows("SELECT seq, kind, write_kbs, read_kbs FROM cards WHERE test_id = ? "
                      "ORDER BY seq",
                      id),
              cards);
}

// Gives each test a fresh directory and a database path inside it. Stores and connections are
// locals of the test body, so they are closed before dir_ is destroyed.
class RecordStoreTest : public ::testing::Test {
protected:
    TempDir dir_;
    // Must stay below dir_: members are initialised in the order of declaration, and this one
    // calls dir_.File.
    std::string path_ = dir_.File("records.db");
};

// Stores three contrasting records and closes the store before a second connection reads them, so
// the values come from the file. It also pins the journal mode, the schema version and the indexes
// of a newly created database.
TEST_F(RecordStoreTest, VerdictsReadBackFieldByField) {
    const std::vector<TestRecord> records = {PassRecord(), FailRecord(), CancelRecord()};
    {
        RecordStore store;
        ASSERT_EQ(store.Open(path_), "");
        for (const auto& r : records) {
            EXPECT_EQ(store.Insert(r), "") << r.recordId;
        }
        store.Close();
    }
    Db db(path_);
    EXPECT_EQ(db.One("SELECT count(*) FROM tests"), "3");
    for (const auto& r : records) {
        ExpectStored(db, r);
    }
    // WAL mode is recorded in the database file itself, so a new connection sees what the store
    // chose.
    EXPECT_EQ(db.One("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(db.One("SELECT version FROM schema_version"), "2");
    // Every new record waits for the line database.
    EXPECT_EQ(db.One("SELECT count(*) FROM tests WHERE forwarded = 0"), "3");
    EXPECT_EQ(db.One("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND "
                     "name IN ('tests_end_ms', 'tests_barcode')"),
              "2");
}

TEST_F(RecordStoreTest, DefaultPathIsInTheStationDirectory) {
    // The two parts are joined without a separator, so the directory has to end with one for this
    // to name a file inside it.
    EXPECT_EQ(RecordStore::DefaultPath(), GetProgramDir() + "records.db");
}

// Checks that the child tables are tied to tests by cascading foreign keys. PassRecord brings 3
// serials, 2 steps and 2 cards, and the sum of 7 rows has to drop to 0.
TEST_F(RecordStoreTest, DeletingATestDeletesItsRows) {
    RecordStore store;
    ASSERT_EQ(store.Open(path_), "");
    ASSERT_EQ(store.Insert(PassRecord()), "");
    store.Close();
    Db db(path_);
    // SQLite sets foreign key enforcement per connection and normally leaves it off, so this
    // connection turns it on itself. Without it the delete could leave the child rows behind.
    db.Exec("PRAGMA foreign_keys = ON; DELETE FROM tests");
    EXPECT_EQ(db.One("SELECT (SELECT count(*) FROM serials) + (SELECT count(*) FROM steps) + "
                     "(SELECT count(*) FROM cards)"),
              "0");
}

// Inserts the same record twice with its id cleared. Were the empty id stored as it is, the second
// insert would break the unique record_id; instead each insert gets an id of its own.
TEST_F(RecordStoreTest, EmptyRecordIdGetsANewOne) {
    RecordStore store;
    ASSERT_EQ(store.Open(path_), "");
    TestRecord r = SampleRecord(1);
    r.recordId.clear();
    ASSERT_EQ(store.Insert(r), "");
    ASSERT_EQ(store.Insert(r), "");
    Db db(path_);
    const auto ids = db.Rows("SELECT record_id FROM tests");
    // Two rows are needed before ids[0] and ids[1] may be read.
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_NE(ids[0][0], ids[1][0]);
    for (const auto& id : ids) {
        EXPECT_EQ(id[0].find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(id[0].size(), 32u);
    }
}

// Each id must be 32 lowercase hex digits. The set drops repeats, so a final size of 1000 means
// that no id came twice.
TEST(NewRecordIdTest, HexAndUnique) {
    std::set<std::string> ids;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = NewRecordId();
        ASSERT_EQ(id.size(), 32u);
        ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 1000u);
}

// Pins the rule that each bad byte gets its own replacement character, not one for each bad
// sequence: a three-byte surrogate becomes three of them. Valid sequences of two, three and four
// bytes pass unchanged.
TEST(ToValidUtf8Test, ReplacesOnlyBadBytes) {
    // The UTF-8 form of U+FFFD, the replacement character.
    const std::string r = "\xef\xbf\xbd";
    // The literal after \xff is split because a hex escape takes in all hex digits that follow,
    // and b is one. The last case gives its length of 3 explicitly, as a string built from a bare
    // literal would end at the NUL.
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"a\xff"
         "b",
         "a" + r + "b"},
        {"\xc0\xaf", r + r},                  // overlong '/'
        {"\xe0\x80\xaf", r + r + r},          // overlong, three bytes
        {"\xed\xa0\x80", r + r + r},          // surrogate
        {"\xf4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        {"\xe2\x82", r + r},                  // cut short at the end
        {"\xe2\x82x", r + r + "x"},           // cut short before ASCII
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ToValidUtf8(c.in), c.out);
    }
}

// Text with quotes and SQL in it must be stored as plain data, character for character, while
// bytes that are not valid UTF-8 are replaced. The serial value is covered as well as the columns
// of tests.
TEST_F(RecordStoreTest, HostileAndInvalidTextIsStoredSafely) {
    TestRecord r = SampleRecord(7);
    r.barcode = "'); DROP TABLE tests;--";
    r.operatorId = "O'Brien \"Q\" \\ %";
    r.resultText = "bad \xff\xfe bytes \xc3";
    r.detailLog = "line1\n'); DELETE FROM serials;--\x80";
    r.stationId = "\"; DROP TABLE steps; --";
    r.serials = {{"flash", "'); DROP TABLE cards;--"}};
    {
        RecordStore store;
        ASSERT_EQ(store.Open(path_), "");
        ASSERT_EQ(store.Insert(r), "");
        // A second, ordinary record shows that the tables can still be written after the first
        // one.
        ASSERT_EQ(store.Insert(SampleRecord(8)), "");
    }
    Db db(path_);
    EXPECT_EQ(db.One("SELECT count(*) FROM tests"), "2");
    EXPECT_EQ(db.One("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                     "('tests', 'serials', 'steps', 'cards')"),
              "4");
    const std::string bad = "\xef\xbf\xbd";
    const auto row = db.Rows(
        "SELECT barcode, operator_id, result_text, detail_log, station_id FROM tests "
        "WHERE record_id = ?",
        r.recordId);
    ASSERT_EQ(row.size(), 1u);
    // The result text has three bad bytes, two side by side and one at the end where a sequence is
    // cut short, hence three replacements. The barcode, operator and station are valid text and
    // come back unchanged.
    EXPECT_EQ(row[0], (Row{r.barcode, r.operatorId, "bad " + bad + bad + " bytes " + bad,
                           "line1\n'); DELETE FROM serials;--" + bad, r.stationId}));
    // One serial from the record above and one from SampleRecord(8). The count also shows that the
    // DELETE inside the log text was not run.
    EXPECT_EQ(db.One("SELECT count(*) FROM serials"), "2");
    EXPECT_EQ(db.One("SELECT value FROM serials WHERE kind = 'flash' ORDER BY rowid LIMIT 1"),
              "'); DROP TABLE cards;--");
    // Every stored text is valid UTF-8 to SQLite's own reading as well.
    EXPECT_EQ(db.One("SELECT count(*) FROM tests WHERE result_text LIKE '%' || char(65533) || "
                     "'%'"),
              "1");
}

// The invalid serial is the fourth, after three valid ones, so a failed insert has to take back
// the whole record. Inserting the same id again proves it: a leftover row in tests would make that
// fail as a duplicate.
TEST_F(RecordStoreTest, ARecordBreakingTheSchemaLeavesNothingBehind) {
    RecordStore store;
    ASSERT_EQ(store.Open(path_), "");
    TestRecord bad = PassRecord();
    bad.serials.push_back({"badge", "x"});  // not a serial kind
    const std::string error = store.Insert(bad);
    EXPECT_NE(error.find("CHECK constraint"), std::string::npos) << error;
    TestRecord again = PassRecord();  // the same record id, this time valid
    EXPECT_EQ(store.Insert(again), "");
    const std::string duplicate = store.Insert(again);
    EXPECT_NE(duplicate.find("UNIQUE"), std::string::npos) << duplicate;
    Db db(path_);
    EXPECT_EQ(db.One("SELECT count(*) FROM tests"), "1");
    // The three serials of the one successful insert. Neither the refused record nor the duplicate
    // added any.
    EXPECT_EQ(db.One("SELECT count(*) FROM serials"), "3");
}

// The second record reuses the id of the first and must be refused alone. The returned errors
// match the input by index, with an empty string for each record that was stored.
TEST_F(RecordStoreTest, BatchKeepsGoodRecordsBesideABadOne) {
    RecordStore store;
    ASSERT_EQ(store.Open(path_), "");
    TestRecord a = SampleRecord(1), b = SampleRecord(2), c = SampleRecord(3);
    b.recordId = a.recordId;
    const TestRecord* batch[] = {&a, &b, &c};
    const auto errors = store.InsertBatch(batch);
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0], "");
    EXPECT_NE(errors[1], "");
    EXPECT_EQ(errors[2], "");
    Db db(path_);
    // The inner SELECT sorts by id so that the barcodes are joined in insertion order.
    EXPECT_EQ(db.One("SELECT group_concat(barcode, ',') FROM (SELECT barcode FROM tests "
                     "ORDER BY id)"),
              a.barcode + "," + c.barcode);
    // Two steps for each of the two stored records, so none came from the refused one.
    EXPECT_EQ(db.One("SELECT count(*) FROM steps"), "4");
}

// A version 0 file has only a tests table with fewer columns, no schema_version table, and NULL
// where later versions want a value. Row 5 is complete and row 9 has the gaps, so together they
// show which defaults the migration fills in.
TEST_F(RecordStoreTest, VersionZeroIsMigrated) {
    {
        // The inner block closes this connection before the store opens the file.
        Db old(path_);
        old.Exec(
            "CREATE TABLE tests(id INTEGER PRIMARY KEY, station_id TEXT, position INTEGER, "
            "barcode TEXT, start_ms INTEGER, end_ms INTEGER, result_code INTEGER, "
            "result_text TEXT, verdict TEXT);"
            "INSERT INTO tests VALUES (5, 'OLD-1', 2, 'B-5', 1000, 2000, 0, 'ok', 'pass');"
            "INSERT INTO tests VALUES (9, NULL, 4, 'B-9', 3000, NULL, 17, NULL, 'aborted');");
    }
    RecordStore store;
    ASSERT_EQ(store.Open(path_), "");
    ASSERT_EQ(store.Insert(PassRecord()), "");
    store.Close();

    Db db(path_);
    EXPECT_EQ(db.One("SELECT version FROM schema_version"), "2");
    // A second row would leave it open which version counts, so the migration must end with
    // exactly one.
    EXPECT_EQ(db.One("SELECT count(*) FROM schema_version"), "1");
    // In row 9 the NULL station and result text become empty strings, the missing end time takes
    // the start time 3000, and the verdict aborted becomes fail. Both rows get key 0, mode 1 and a
    // NULL vid, as the old table had no such columns.
    EXPECT_EQ(
        db.Rows("SELECT id, station_id, operator_id, position, topology_key, vid, mode, "
                "barcode, start_ms, end_ms, result_code, result_text, verdict, detail_log "
                "FROM tests WHERE id IN (5, 9) ORDER BY id"),
        (std::vector<Row>{
            {"5", "OLD-1", "", "2", "0", "NULL", "1", "B-5", "1000", "2000", "0", "ok", "pass", ""},
            {"9", "", "", "4", "0", "NULL", "1", "B-9", "3000", "3000", "17", "", "fail", ""},
        }));
    // Two ids made up for the old rows plus the one PassRecord brings, all different.
    EXPECT_EQ(db.One("SELECT count(DISTINCT record_id) FROM tests WHERE length(record_id) = 32"),
              "3");
    ExpectStored(db, PassRecord());
    EXPECT_EQ(db.One("SELECT count(*) FROM sqlite_master WHERE name = 'tests_v0'"), "0");
}

// A version 1 file already has the child tables but no forwarded column. The old row must keep id
// 4, because its serial refers to it by that number.
TEST_F(RecordStoreTest, VersionOneIsMigrated) {
    {
        Db old(path_);
        old.Exec(
            "CREATE TABLE tests(id INTEGER PRIMARY KEY, record_id TEXT NOT NULL UNIQUE, "
            "station_id TEXT NOT NULL, operator_id TEXT NOT NULL, position INTEGER NOT NULL, "
            "topology_key INTEGER NOT NULL, vid INTEGER, pid INTEGER, firmware INTEGER, "
            "mode INTEGER NOT NULL, barcode TEXT NOT NULL, start_ms INTEGER NOT NULL, "
            "end_ms INTEGER NOT NULL, result_code INTEGER NOT NULL, result_text TEXT NOT NULL, "
            "verdict TEXT NOT NULL, detail_log TEXT NOT NULL);"
            "CREATE TABLE serials(test_id INTEGER NOT NULL, kind TEXT NOT NULL, "
            "value TEXT NOT NULL);"
            "CREATE TABLE steps(test_id INTEGER NOT NULL, seq INTEGER NOT NULL, "
            "text_id INTEGER NOT NULL, result INTEGER NOT NULL, duration_ms INTEGER NOT NULL, "
            "PRIMARY KEY (test_id, seq));"
            "CREATE TABLE cards(test_id INTEGER NOT NULL, seq INTEGER NOT NULL, "
            "kind INTEGER NOT NULL, write_kbs INTEGER, read_kbs INTEGER, "
            "PRIMARY KEY (test_id, seq));"
            "CREATE TABLE schema_version(version INTEGER NOT NULL);"
            "INSERT INTO schema_version VALUES (1);"
            "INSERT INTO tests VALUES (4, 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', 'S1', 'op', 1, 0, "
            "NULL, NULL, NULL, 1, 'B-4', 10, 20, 0, 'ok', 'pass', '');"
            "INSERT INTO serials VALUES (4, 'flash', 'F4');");
    }
    RecordStore store;
    ASSERT_EQ(store.Open(path_), "");
    ASSERT_EQ(store.Insert(PassRecord()), "");
    store.Close();

    Db db(path_);
    EXPECT_EQ(db.One("SELECT version FROM schema_version"), "2");
    EXPECT_EQ(db.One("SELECT count(*) FROM schema_version"), "1");
    // The old test keeps its id and rows, and waits for the line database
    // like the new one.
    EXPECT_EQ(db.Rows("SELECT id, barcode, forwarded FROM tests ORDER BY id"),
              (std::vector<Row>{{"4", "B-4", "0"}, {"5", "QMV-000123", "0"}}));
    EXPECT_EQ(db.One("SELECT value FROM serials WHERE test_id = 4"), "F4");
    EXPECT_EQ(db.One("SELECT count(*) FROM sqlite_master WHERE name = 'tests_unforwarded'"), "1");
    ExpectStored(db, PassRecord());
}

TEST_F(RecordStoreTest, AFailedMigrationLeavesVersionOne) {
    {
        Db old(path_);
        // A version 1 file that already has a column of the new name: the
        // step cannot run, and nothing of it stays.
        old.Exec(
            "CREATE TABLE tests(id INTEGER PRIMARY KEY, forwarded TEXT);"
            "CREATE TABLE schema_version(version INTEGER NOT NULL);"
            "INSERT INTO schema_version VALUES (1);");
    }
    RecordStore store;
    const std::string error = store.Open(path_);
    EXPECT_NE(error.find("migrating from version 1"), std::string::npos) << error;
    EXPECT_FALSE(store.IsOpen());
    Db db(path_);
    // Both the version row and the schema are checked, because a half-applied step could have
    // changed one without the other.
    EXPECT_EQ(db.One("SELECT version FROM schema_version"), "1");
    EXPECT_EQ(db.One("SELECT count(*) FROM sqlite_master WHERE name = 'tests_unforwarded'"), "0");
}

// A file one version above the current 2 must be refused, not written with an older idea of its
// schema. The first block makes a valid file with one record and the second raises its version.
TEST_F(RecordStoreTest, NewerVersionIsNotWritten) {
    {
        RecordStore store;
        ASSERT_EQ(store.Open(path_), "");
        ASSERT_EQ(store.Insert(SampleRecord(1)), "");
    }
    {
        Db db(path_);
        db.Exec("UPDATE schema_version SET version = 3");
    }
    RecordStore store;
    const std::string error = store.Open(path_);
    EXPECT_NE(error.find("schema version 3"), std::string::npos) << error;
    EXPECT_NE(error.find("no records are written"), std::string::npos) << error;
    EXPECT_FALSE(store.IsOpen());
    // After a failed Open, Insert returns an error, so the caller learns that the record was not
    // stored.
    EXPECT_NE(store.Insert(SampleRecord(2)), "");
    Db db(path_);
    EXPECT_EQ(db.One("SELECT version FROM schema_version"), "3");
    EXPECT_EQ(db.One("SELECT count(*) FROM tests"), "1");
}

// A file that is not a database must be reported by path and must keep its content.
TEST_F(RecordStoreTest, GarbageFileIsReportedAndLeftAlone) {
    std::string garbage;
    for (int i = 0; i < 8192; ++i) {
        // As 131 is odd, the pattern runs through all 256 byte values before it repeats. It starts
        // 7, 138, 13, which is not the header of an SQLite file.
        garbage.push_back(static_cast<char>((i * 131 + 7) & 0xff));
    }
    ASSERT_TRUE(ReplaceFileAtomically(path_, garbage));
    RecordStore store;
    const std::string error = store.Open(path_);
    EXPECT_NE(error.find("damaged or is not a records database"), std::string::npos) << error;
    EXPECT_NE(error.find(path_), std::string::npos) << error;
    EXPECT_FALSE(store.IsOpen());
    // The insert gives the reason why Open failed, not just that the store is closed.
    const std::string insert = store.Insert(SampleRecord(1));
    EXPECT_NE(insert.find("damaged"), std::string::npos) << insert;
    EXPECT_EQ(ReadBytes(path_), garbage);
}

// SQLite can create a missing file but not the directories above it, so Open has to fail here.
TEST_F(RecordStoreTest, MissingDirectoryIsReported) {
    RecordStore store;
    const std::string error = store.Open(dir_.File("no/such/dir/records.db"));
    EXPECT_NE(error.find("cannot be opened"), std::string::npos) << error;
}

// Another connection takes the write lock after the store is open. The insert fails while the lock
// is held, and the same store works again after the commit without being reopened.
TEST_F(RecordStoreTest, LockedDatabaseIsReportedAndRecovers) {
    RecordStore store;
    ASSERT_EQ(store.Open(path_, 20), "");
    Db other(path_);
    other.Exec("BEGIN EXCLUSIVE; DELETE FROM tests");
    const std::string error = store.Insert(SampleRecord(1));
    EXPECT_NE(error.find("locked"), std::string::npos) << error;
    other.Exec("COMMIT");
    EXPECT_EQ(store.Insert(SampleRecord(2)), "");
    // Only the second record is there: the one refused during the lock is not kept for a later
    // try.
    EXPECT_EQ(other.One("SELECT count(*) FROM tests"), "1");
}

// Here the lock is held before the store opens the file. The failed Open leaves the store closed
// but usable, so a second Open on the same object succeeds, even beside a table that is not the
// store's own.
TEST_F(RecordStoreTest, DatabaseLockedAtOpenIsReported) {
    Db other(path_);
    other.Exec("CREATE TABLE unrelated(a); BEGIN EXCLUSIVE; INSERT INTO unrelated VALUES (1)");
    RecordStore store;
    const std::string error = store.Open(path_, 20);
    EXPECT_NE(error.find("locked"), std::string::npos) << error;
    EXPECT_FALSE(store.IsOpen());
    other.Exec("COMMIT");
    EXPECT_EQ(store.Open(path_, 20), "");
    EXPECT_EQ(store.Insert(SampleRecord(1)), "");
}

}  // namespace
}  // namespace qmv
