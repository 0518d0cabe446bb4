#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "records/TestRecord.h"

namespace qmv::records_test {

// A directory of its own for each test, removed afterwards.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qmv-records-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A second connection to the database, as a report or another program has.
class Db {
public:
    explicit Db(const std::string& path) {
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                  nullptr),
                  SQLITE_OK);
    }
    ~Db() { sqlite3_close(db_); }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    void Exec(const std::string& sql) {
        char* message = nullptr;
        const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
        EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (message ? message : "");
        sqlite3_free(message);
    }

    // Every row of the query, each column as text ("NULL" for a null).
    std::vector<std::vector<std::string>> Rows(const std::string& sql,
                                               const std::string& param = {}) {
        std::vector<std::vector<std::string>> rows;
        sqlite3_stmt* s = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr), SQLITE_OK)
            << sql << ": " << sqlite3_errmsg(db_);
        if (s == nullptr) {
            return rows;
        }
        if (sqlite3_bind_parameter_count(s) > 0) {
            sqlite3_bind_text(s, 1, param.data(), static_cast<int>(param.size()), SQLITE_TRANSIENT);
        }
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(s); ++i) {
                if (sqlite3_column_type(s, i) == SQLITE_NULL) {
                    row.emplace_back("NULL");
                } else {
                    const auto* text = sqlite3_column_text(s, i);
                    row.emplace_back(reinterpret_cast<const char*>(text),
                                     static_cast<size_t>(sqlite3_column_bytes(s, i)));
                }
            }
            rows.push_back(std::move(row));
        }
        EXPECT_EQ(rc, SQLITE_DONE) << sql << ": " << sqlite3_errmsg(db_);
        sqlite3_finalize(s);
        return rows;
    }

    std::string One(const std::string& sql, const std::string& param = {}) {
        const auto rows = Rows(sql, param);
        return rows.size() == 1 && rows[0].size() == 1 ? rows[0][0] : "<" + sql + ": no value>";
    }

    sqlite3* handle() { return db_; }

private:
    sqlite3* db_ = nullptr;
};

inline TestRecord SampleRecord(int n) {
    TestRecord r;
    r.recordId = NewRecordId();
    r.stationId = "ST-" + std::to_string(n % 3);
    r.operatorId = "op" + std::to_string(n);
    r.position = n % 8;
    r.topologyKey = 0x10203u + static_cast<uint32_t>(n);
    r.vid = 0x1d6b;
    r.pid = static_cast<uint16_t>(0x100 + n % 50);
    r.mode = 1;
    r.barcode = "BC" + std::to_string(100000 + n);
    r.startMs = 1'780'000'000'000 + n * 1000;
    r.endMs = r.startMs + 4321;
    r.resultCode = 0;
    r.resultText = "OK";
    r.verdict = TestRecord::Verdict::Pass;
    r.detailLog = "step 1 ok\nstep 2 ok\n";
    r.serials = {{"flash", "F" + std::to_string(n)}};
    r.steps = {{101, true, 250}, {102, true, 1200}};
    r.cards = {{3, 18000, 24000}};
    return r;
}

}  // namespace qmv::records_test
