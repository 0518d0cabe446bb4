#pragma once

// A records database of known content, written with plain SQL as the record
// store lays it out, in a temporary station directory.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "reports/Report.h"

namespace qmv::reports::test {

inline constexpr const char* kSchemaSql =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE schema_version(version INTEGER NOT NULL);"
    "CREATE TABLE tests(id INTEGER PRIMARY KEY, record_id TEXT NOT NULL UNIQUE,"
    " station_id TEXT NOT NULL, operator_id TEXT NOT NULL, position INTEGER NOT NULL,"
    " topology_key INTEGER NOT NULL, vid INTEGER, pid INTEGER, firmware INTEGER,"
    " mode INTEGER NOT NULL, barcode TEXT NOT NULL, start_ms INTEGER NOT NULL,"
    " end_ms INTEGER NOT NULL, result_code INTEGER NOT NULL, result_text TEXT NOT NULL,"
    " verdict TEXT NOT NULL CHECK (verdict IN ('pass','fail','cancel')),"
    " detail_log TEXT NOT NULL);"
    "CREATE TABLE serials(test_id INTEGER NOT NULL REFERENCES tests(id), kind TEXT NOT NULL,"
    " value TEXT NOT NULL);"
    "CREATE TABLE steps(test_id INTEGER NOT NULL REFERENCES tests(id), seq INTEGER NOT NULL,"
    " text_id INTEGER NOT NULL, result INTEGER NOT NULL, duration_ms INTEGER NOT NULL,"
    " PRIMARY KEY (test_id, seq));"
    "CREATE TABLE cards(test_id INTEGER NOT NULL REFERENCES tests(id), seq INTEGER NOT NULL,"
    " kind INTEGER NOT NULL, write_kbs INTEGER, read_kbs INTEGER,"
    " PRIMARY KEY (test_id, seq));";

// The failure text of code 42604, as a station would record it, with every
// character HTML and CSV treat specially.
inline constexpr const char* kBadParamText = "Bad <param> & \"quote\", again";

inline int64_t At(const std::string& localTime) {
    const auto ms = ParseLocalTime(localTime);
    EXPECT_TRUE(ms.has_value()) << localTime;
    return ms.value_or(0);
}

class ReportDb : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qmv-reports-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string DbPath() const { return dir_ + "/records.db"; }

    void Exec(sqlite3* db, const std::string& sql) {
        char* msg = nullptr;
        const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
        ASSERT_EQ(rc, SQLITE_OK) << (msg != nullptr ? msg : "") << "\n" << sql;
    }

    // Creates the database with the schema and `version`, then runs `sql`.
    void MakeDb(int version, const std::string& sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(DbPath().c_str(), &db), SQLITE_OK);
        Exec(db, kSchemaSql);
        Exec(db, "INSERT INTO schema_version VALUES (" + std::to_string(version) + ");");
        Exec(db, sql);
        sqlite3_close(db);
    }

    static std::string Test(int id, int position, const std::string& barcode,
                            const std::string& start, const std::string& end, int code,
                            const std::string& text, const std::string& verdict) {
        std::string quoted;
        for (const char c : text) {
            quoted += c;
            if (c == '\'') {
                quoted += '\'';
            }
        }
        return "INSERT INTO tests VALUES (" + std::to_string(id) + ", 'rec-" + std::to_string(id) +
               "', 'ST-1', 'op7', " + std::to_string(position) + ", 17, 4660, 22136, 256, 1, '" +
               barcode + "', " + std::to_string(At(start)) + ", " + std::to_string(At(end)) + ", " +
               std::to_string(code) + ", '" + quoted + "', '" + verdict + "', 'log');";
    }

    // The day 2024-05-06: ten tests ending in the hours 08, 09 and 10 at
    // positions 0 and 1; one test the day before and one at midnight after.
    void MakeFixture() {
        std::string sql = "BEGIN;";
        sql += Test(1, 0, "B1", "2024-05-06T08:00", "2024-05-06T08:10", 0, "", "pass");
        sql +=
            Test(2, 1, "B2", "2024-05-06T08:05", "2024-05-06T08:20", 42604, kBadParamText, "fail");
        // The reader of test 2 again: same FLASH serial number.
        sql += Test(3, 0, "B2", "2024-05-06T08:30", "2024-05-06T08:40", 0, "", "pass");
        sql += Test(4, 1, "B4", "2024-05-06T09:00", "2024-05-06T09:15", 42610, "Timeout", "fail");
        sql +=
            Test(5, 0, "B5", "2024-05-06T09:20", "2024-05-06T09:30", 42604, kBadParamText, "fail");
        sql += Test(6, 1, "B6", "2024-05-06T09:40", "2024-05-06T09:50", 0, "", "cancel");
        // The reader of test 4 again: no serial number, the same barcode.
        sql += Test(7, 0, "B4", "2024-05-06T10:00", "2024-05-06T10:10", 0, "", "pass");
        sql += Test(8, 1, "", "2024-05-06T10:05", "2024-05-06T10:20", 0, "", "pass");
        sql += Test(9, 1, "", "2024-05-06T10:15", "2024-05-06T10:25", 0, "", "pass");
        sql +=
            Test(10, 1, "", "2024-05-06T10:30", "2024-05-06T10:45", 42604, kBadParamText, "fail");
        sql += Test(11, 0, "B11", "2024-05-05T23:00", "2024-05-05T23:30", 42610, "Timeout", "fail");
        sql += Test(12, 0, "B12", "2024-05-06T23:50", "2024-05-07T00:00", 0, "", "pass");
        sql +=
            "INSERT INTO serials VALUES (1, 'flash', 'F001'), (2, 'flash', 'F002'),"
            " (2, 'sector', 'S9'), (3, 'flash', 'F002'), (5, 'eeprom', 'E005'),"
            " (8, 'flash', 'F008'), (11, 'flash', 'F011');";
        // 32771 and 41734 are step texts of the string table.
        sql +=
            "INSERT INTO steps VALUES (2, 1, 41734, 1, 500), (2, 2, 32771, 0, 700),"
            " (4, 1, 41734, 0, 300), (5, 1, 41734, 1, 400), (5, 2, 32771, 0, 600),"
            " (10, 1, 32771, 0, 100), (11, 1, 41734, 0, 100);";
        // Card kinds 2 (SD) and 9 (Micro SD); NULL: not measured.
        sql +=
            "INSERT INTO cards VALUES (1, 1, 2, 1000, 2000), (1, 2, 9, 500, NULL),"
            " (3, 1, 2, 3000, 4000), (8, 1, 2, NULL, 2500), (8, 2, 9, 700, NULL),"
            " (9, 1, 2, 2000, 3000), (11, 1, 2, 9000, 9000);";
        sql += "COMMIT;";
        MakeDb(1, sql);
    }

    void WriteFile(const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }

    std::string dir_;
};

}  // namespace qmv::reports::test
