#pragma once

// Line databases for the tests: a database of its own for each test, on the
// server that scripts/test.sh started (QMV_TEST_PG), else on a private server
// of the test's own. Tests that stop and start the server always have a
// private one. Without a server the tests are skipped, except in CI (CI set),
// where they fail.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../../tools/PgServer.h"
#include "../records/RecordsTestUtil.h"
#include "linedb/LineSchema.h"
#include "records/TestRecord.h"

namespace qmv::linedb::test {

using qmv::test::PgServer;

// How many tests of a station's records.db carry the forwarding mark (0
// waiting, 1 sent, 2 refused), read with SQLite itself; -1 when unreadable.
inline int CountForwardMarked(const std::string& path, int mark) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM tests WHERE forwarded = ?1", -1, &s, nullptr);
    sqlite3_bind_int(s, 1, mark);
    int n = -1;
    if (sqlite3_step(s) == SQLITE_ROW) {
        n = sqlite3_column_int(s, 0);
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return n;
}

// Fails the test in CI, skips it elsewhere, when no server could be had.
#define QMV_NEED_PG(error)                                                           \
    do {                                                                             \
        if (!(error).empty()) {                                                      \
            if (std::getenv("CI") != nullptr) {                                      \
                FAIL() << "PostgreSQL is needed and cannot be started: " << (error); \
            }                                                                        \
            GTEST_SKIP() << "no PostgreSQL for this test: " << (error);              \
        }                                                                            \
    } while (0)

// What the forwarder or the leases told the operator.
class Told {
public:
    std::function<bool(const std::string&)> Callback() {
        return [this](const std::string& text) {
            std::lock_guard lock(mutex_);
            texts_.push_back(text);
            return true;
        };
    }
    std::vector<std::string> Texts() const {
        std::lock_guard lock(mutex_);
        return texts_;
    }
    size_t Count(const std::string& part) const {
        size_t n = 0;
        for (const auto& t : Texts()) {
            n += t.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
};

// One libpq connection for the test's own looks into a database.
class Pg {
public:
    explicit Pg(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {}
    ~Pg() { PQfinish(conn_); }
    Pg(const Pg&) = delete;
    Pg& operator=(const Pg&) = delete;

    bool Ok() const { return PQstatus(conn_) == CONNECTION_OK; }
    std::string Error() const { return PQerrorMessage(conn_); }

    // Runs SQL text (several statements allowed); "" or the error.
    std::string Exec(const std::string& sql) {
        PGresult* r = PQexec(conn_, sql.c_str());
        const ExecStatusType st = PQresultStatus(r);
        std::string error = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK
                                ? std::string()
                                : std::string(PQresultErrorMessage(r));
        PQclear(r);
        return error;
    }
    // Every row, each column as text ("NULL" for a null).
    std::vector<std::vector<std::string>> Rows(const std::string& sql) {
        std::vector<std::vector<std::string>> rows;
        PGresult* r = PQexec(conn_, sql.c_str());
        EXPECT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << sql << ": " << PQresultErrorMessage(r);
        for (int i = 0; i < PQntuples(r); ++i) {
            std::vector<std::string> row;
            for (int c = 0; c < PQnfields(r); ++c) {
                row.emplace_back(PQgetisnull(r, i, c) ? "NULL" : PQgetvalue(r, i, c));
            }
            rows.push_back(std::move(row));
        }
        PQclear(r);
        return rows;
    }
    std::string One(const std::string& sql) {
        const auto rows = Rows(sql);
        return rows.size() == 1 && rows[0].size() == 1 ? rows[0][0] : "<" + sql + ": no value>";
    }

private:
    PGconn* conn_;
};

// A value for a key=value connection string.
inline std::string Quote(const std::string& v) {
    std::string out = "'";
    for (const char c : v) {
        if (c == '\'' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "'";
}

// A connection string (a URI or key=value pairs) as key=value pairs, so
// that keys may be added to it.
inline std::string KeyValueOf(const std::string& conninfo) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
    PQfreemem(error);
    std::string out;
    for (PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr; ++o) {
        if (o->val != nullptr && *o->val != '\0') {
            out += std::string(out.empty() ? "" : " ") + o->keyword + "=" + Quote(o->val);
        }
    }
    PQconninfoFree(options);
    return out;
}

// A database of its own for one test, dropped at the end.
// Starts a private server (for tests that stop and start it) and gives it
// the line schema; empty, or why the server could not be started (for
// QMV_NEED_PG). A schema that cannot be made fails the test.
inline std::string StartLineServer(PgServer& server) {
    std::string error = server.Start();
    if (error.empty()) {
        Pg pg(server.Conninfo());
        EXPECT_EQ(pg.Exec(kLineSchemaSql), "");
    }
    return error;
}

class TestDatabase {
public:
    // Empty on success, otherwise why there is none.
    std::string Create(bool withSchema = true) {
        const char* shared = std::getenv("QMV_TEST_PG");
        if (shared != nullptr && *shared != '\0') {
            admin_ = KeyValueOf(shared);
        } else {
            server_ = std::make_unique<PgServer>();
            if (std::string error = server_->Start(); !error.empty()) {
                return error;
            }
            admin_ = server_->Conninfo();
        }
        static std::atomic<int> n{0};
        name_ = "qmv_t_" + std::to_string(::getpid()) + "_" + std::to_string(++n);
        Pg admin(admin_);
        if (!admin.Ok()) {
            return "cannot connect to the test server: " + admin.Error();
        }
        if (std::string error =
                admin.Exec("CREATE DATABASE " + name_ + " ENCODING 'UTF8' TEMPLATE template0");
            !error.empty()) {
            return error;
        }
        created_ = true;
        if (withSchema) {
            Pg db(Conninfo());
            if (std::string error = db.Exec(kLineSchemaSql); !error.empty()) {
                return "the schema: " + error;
            }
        }
        return {};
    }
    ~TestDatabase() {
        if (created_) {
            Pg admin(admin_);
            admin.Exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
        }
    }

    // The test database on the same server (as its superuser, or as `user`
    // with `password`).
    std::string Conninfo(const std::string& user = "", const std::string& password = "") const {
        std::string c = admin_ + " dbname=" + Quote(name_);
        if (!user.empty()) {
            c += " user=" + Quote(user);
        }
        if (!password.empty()) {
            c += " password=" + Quote(password);
        }
        return c;
    }
    const std::string& Name() const { return name_; }
    PgServer* Server() { return server_.get(); }

private:
    std::unique_ptr<PgServer> server_;
    std::string admin_;
    std::string name_;
    bool created_ = false;
};

// A scratch directory for records.db and the journals.
using ScratchDir = records_test::TempDir;

// A record of a test with every kind of row.
inline TestRecord MakeRecord(int n, const std::string& station = "ST-1") {
    TestRecord r;
    r.recordId = NewRecordId();
    r.stationId = station;
    r.operatorId = "op" + std::to_string(n % 3);
    r.position = n % 8;
    r.topologyKey = 0x10203u + static_cast<uint32_t>(n);
    r.vid = 0x1a2b;
    r.pid = static_cast<uint16_t>(0x100 + n % 50);
    if (n % 2 == 0) {
        r.firmware = 0x8e22;
    }
    r.mode = 1;
    r.barcode = "BC" + std::to_string(100000 + n);
    r.startMs = 1'780'000'000'000 + n * 1000;
    r.endMs = r.startMs + 4321;
    r.verdict = n % 5 == 4 ? TestRecord::Verdict::Fail : TestRecord::Verdict::Pass;
    r.resultCode = r.verdict == TestRecord::Verdict::Fail ? 42604 : 0;
    r.resultText = r.verdict == TestRecord::Verdict::Fail ? "Bad parameter" : "";
    r.detailLog = "step 1 ok\nstep 2 ok\n";
    r.serials = {{"flash", "F" + std::to_string(n)}, {"eeprom", "E" + std::to_string(n)}};
    r.steps = {{41734, true, 250}, {32771, r.verdict == TestRecord::Verdict::Pass, 1200}};
    r.cards = {{2, 18000 + n, 24000}, {9, std::nullopt, 9000}};
    return r;
}

}  // namespace qmv::linedb::test
