#include "linedb/LineForwarder.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LineDbTestUtil.h"
#include "records/RecordDatabase.h"
#include "records/RecordStore.h"

namespace qmv::linedb::test {
namespace {

using Row = std::vector<std::string>;

// A bound on waiting for the forwarder, far beyond what it needs.
constexpr auto kBound = std::chrono::seconds(60);

// The station's side: records.db and what it says of the tests.
class LocalRecords {
public:
    explicit LocalRecords(std::string path) : path_(std::move(path)) {
        EXPECT_EQ(store_.Open(path_), "");
    }
    TestRecord Add(int n) {
        TestRecord r = MakeRecord(n);
        EXPECT_EQ(store_.Insert(r), "");
        ids_.push_back(r.recordId);
        return r;
    }
    // The tests with the mark (0 waiting, 1 sent, 2 refused).
    int Marked(int mark) { return CountForwardMarked(path_, mark); }
    // The record ids in the order the station committed them.
    std::vector<Row> Order() const {
        std::vector<Row> rows;
        for (const auto& id : ids_) {
            rows.push_back({id});
        }
        return rows;
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    RecordStore store_;
    std::vector<std::string> ids_;
};

// Waits until `done` holds, at most the bound; whether it did.
template <typename Done>
bool WaitFor(Done done) {
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

LineForwarder::Options QuickOptions(const std::string& conninfo, const std::string& records,
                                    Told& told) {
    LineForwarder::Options o;
    o.conninfo = conninfo;
    o.recordsPath = records;
    o.batch = 16;
    o.pollMs = 20;
    o.backoffMinMs = 20;
    o.backoffMaxMs = 200;
    o.connectTimeoutSeconds = 2;
    o.announce = told.Callback();
    return o;
}

class LineForwarderTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string error = db_.Create();
        QMV_NEED_PG(error);
    }
    TestDatabase db_;
    ScratchDir dir_;
    Told told_;
};

// Every record exactly once, in the order the station committed them, with
// its rows; records.db marks each one sent.
TEST_F(LineForwarderTest, RecordsGoExactlyOnceAndInOrder) {
    LocalRecords local(dir_.File("records.db"));
    for (int n = 0; n < 40; ++n) {
        local.Add(n);
    }
    LineForwarder forwarder(QuickOptions(db_.Conninfo(), local.Path(), told_));
    forwarder.Start();
    // More arrive while it runs.
    for (int n = 40; n < 100; ++n) {
        local.Add(n);
        if (n % 10 == 0) {
            forwarder.Wake();
        }
    }
    Pg pg(db_.Conninfo());
    EXPECT_TRUE(WaitFor([&] { return local.Marked(1) == 100; })) << local.Marked(0);
    forwarder.Stop();
    EXPECT_EQ(pg.Rows("SELECT record_id FROM tests ORDER BY id"), local.Order());
    EXPECT_EQ(pg.One("SELECT count(*) FROM serials"), "200");
    EXPECT_EQ(pg.One("SELECT count(*) FROM steps"), "200");
    EXPECT_EQ(pg.One("SELECT count(*) FROM cards"), "200");
    const auto status = forwarder.GetStatus();
    EXPECT_EQ(status.sent, 100u);
    EXPECT_EQ(status.alreadyThere, 0u);
    EXPECT_TRUE(status.ended);
    // Nothing went wrong, so the operator heard nothing.
    EXPECT_EQ(told_.Texts(), std::vector<std::string>{});
}

// A crash after the line database's commit and before records.db's mark:
// the next start sends the batch again and the line database keeps it once.
TEST_F(LineForwarderTest, ACrashBetweenTheCommitAndTheMarkSendsNothingTwice) {
    LocalRecords local(dir_.File("records.db"));
    for (int n = 0; n < 10; ++n) {
        local.Add(n);
    }
    Pg pg(db_.Conninfo());
    {
        auto options = QuickOptions(db_.Conninfo(), local.Path(), told_);
        options.afterRemoteCommit = [] { return false; };  // dies right there
        LineForwarder dying(options);
        dying.Start();
        ASSERT_TRUE(WaitFor([&] { return dying.GetStatus().ended; }));
    }
    EXPECT_EQ(pg.One("SELECT count(*) FROM tests"), "10");
    EXPECT_EQ(local.Marked(0), 10);
    for (int n = 10; n < 15; ++n) {
        local.Add(n);
    }
    LineForwarder forwarder(QuickOptions(db_.Conninfo(), local.Path(), told_));
    forwarder.Start();
    EXPECT_TRUE(WaitFor([&] { return local.Marked(1) == 15; })) << local.Marked(0);
    forwarder.Stop();
    EXPECT_EQ(pg.Rows("SELECT record_id FROM tests ORDER BY id"), local.Order());
    EXPECT_EQ(pg.One("SELECT count(*) FROM serials"), "30");
    EXPECT_EQ(pg.One("SELECT count(*) FROM steps"), "30");
    const auto status = forwarder.GetStatus();
    EXPECT_EQ(status.alreadyThere, 10u);
    EXPECT_EQ(status.sent, 5u);
}

// A record the line database refuses stays in records.db only, marked so;
// the others go on, and the operator hears of it.
TEST_F(LineForwarderTest, ARefusedRecordIsMarkedAndTheOthersGoOn) {
    LocalRecords local(dir_.File("records.db"));
    local.Add(1);
    local.Add(2);
    // The line database takes no station named REFUSED (a rule of its own).
    Pg pg(db_.Conninfo());
    ASSERT_EQ(pg.Exec("ALTER TABLE tests ADD CONSTRAINT no_refused CHECK (station_id <> "
                      "'REFUSED')"),
              "");
    {
        RecordStore store;
        ASSERT_EQ(store.Open(local.Path()), "");
        TestRecord r = MakeRecord(3, "REFUSED");
        ASSERT_EQ(store.Insert(r), "");
    }
    local.Add(4);
    LineForwarder forwarder(QuickOptions(db_.Conninfo(), local.Path(), told_));
    forwarder.Start();
    EXPECT_TRUE(WaitFor([&] { return local.Marked(0) == 0; }));
    forwarder.Stop();
    EXPECT_EQ(local.Marked(1), 3);
    EXPECT_EQ(local.Marked(2), 1);
    EXPECT_EQ(pg.Rows("SELECT record_id FROM tests ORDER BY id"), local.Order());
    EXPECT_EQ(told_.Count("stays in records.db only"), 1u)
        << ::testing::PrintToString(told_.Texts());
    EXPECT_EQ(told_.Count("no_refused"), 1u);
}

// A line database that refuses for now (here: the station's role lost its
// rights) keeps the records waiting, not refused; they go once it takes them.
TEST_F(LineForwarderTest, ADatabaseThatRefusesForNowKeepsTheRecordsWaiting) {
    LocalRecords local(dir_.File("records.db"));
    local.Add(1);
    Pg pg(db_.Conninfo());
    const std::string role = "qmv_st_" + db_.Name();
    ASSERT_EQ(pg.Exec("CREATE ROLE " + role + " LOGIN; GRANT SELECT ON line_schema TO " + role),
              "");
    LineForwarder forwarder(QuickOptions(db_.Conninfo(role), local.Path(), told_));
    forwarder.Start();
    EXPECT_TRUE(WaitFor([&] { return forwarder.GetStatus().failures >= 3; }));
    EXPECT_EQ(local.Marked(0), 1);
    ASSERT_EQ(pg.Exec("GRANT INSERT ON tests, serials, steps, cards TO " + role +
                      "; GRANT USAGE ON SEQUENCE tests_id_seq TO " + role),
              "");
    EXPECT_TRUE(WaitFor([&] { return local.Marked(1) == 1; }));
    forwarder.Stop();
    EXPECT_EQ(told_.Count("permission denied"), 1u) << ::testing::PrintToString(told_.Texts());
    EXPECT_EQ(told_.Count("is back;"), 1u) << ::testing::PrintToString(told_.Texts());
    pg.Exec("DROP OWNED BY " + role + "; DROP ROLE " + role);
}

// The line database stopped and started again while records keep coming:
// afterwards every record is there exactly once and in order, and the
// operator heard once that it was unreachable and once that it was back.
TEST(LineForwarderServer, TheDatabaseStoppedAndStartedMidRunLosesAndDoublesNothing) {
    PgServer server;
    const std::string started = StartLineServer(server);
    QMV_NEED_PG(started);
    ScratchDir dir;
    Told told;
    LocalRecords local(dir.File("records.db"));
    LineForwarder forwarder(QuickOptions(server.Conninfo(), local.Path(), told));
    forwarder.Start();
    int n = 0;
    for (; n < 30; ++n) {
        local.Add(n);
    }
    ASSERT_TRUE(WaitFor([&] { return local.Marked(1) == 30; }));
    // Down hard, as a crash of its host, while a batch may be on its way.
    for (; n < 40; ++n) {
        local.Add(n);
    }
    ASSERT_TRUE(server.Stop(true));
    for (; n < 70; ++n) {
        local.Add(n);
    }
    EXPECT_TRUE(WaitFor([&] { return forwarder.GetStatus().failures >= 3; }));
    EXPECT_GE(local.Marked(0), 30);
    ASSERT_EQ(server.Start(), "") << server.Log();
    for (; n < 80; ++n) {
        local.Add(n);
    }
    EXPECT_TRUE(WaitFor([&] { return local.Marked(1) == 80; })) << local.Marked(0);
    forwarder.Stop();
    Pg pg(server.Conninfo());
    EXPECT_EQ(pg.Rows("SELECT record_id FROM tests ORDER BY id"), local.Order());
    EXPECT_EQ(pg.One("SELECT count(*) FROM steps"), "160");
    EXPECT_EQ(told.Count("wait in records.db"), 1u) << ::testing::PrintToString(told.Texts());
    EXPECT_EQ(told.Count("is back;"), 1u);
    EXPECT_EQ(told.Texts().size(), 2u);
}

// Unreachable from the start (and with a password in the string): the
// records wait, the operator is told once, without the password, and the
// records go as soon as the database is there.
TEST(LineForwarderServer, UnreachableAtStartTheRecordsWaitAndGoLater) {
    PgServer server;
    const std::string started = StartLineServer(server);
    QMV_NEED_PG(started);
    ASSERT_TRUE(server.Stop());
    ScratchDir dir;
    Told told;
    LocalRecords local(dir.File("records.db"));
    for (int n = 0; n < 5; ++n) {
        local.Add(n);
    }
    LineForwarder forwarder(
        QuickOptions(server.Conninfo() + " password='Secr3t!'", local.Path(), told));
    forwarder.Start();
    EXPECT_TRUE(WaitFor([&] { return forwarder.GetStatus().failures >= 5; }));
    EXPECT_EQ(local.Marked(0), 5);
    ASSERT_EQ(server.Start(), "");
    EXPECT_TRUE(WaitFor([&] { return local.Marked(1) == 5; }));
    forwarder.Stop();
    EXPECT_EQ(told.Count("cannot be reached"), 1u) << ::testing::PrintToString(told.Texts());
    EXPECT_EQ(told.Count("is back;"), 1u);
    for (const auto& text : told.Texts()) {
        EXPECT_EQ(text.find("Secr3t"), std::string::npos) << text;
    }
}

// A wrong password: nothing goes, the operator hears why once, the records
// wait in records.db.
TEST(LineForwarderServer, AWrongPasswordKeepsTheRecordsWaiting) {
    PgServer server;
    const std::string started = StartLineServer(server);
    QMV_NEED_PG(started);
    {
        Pg pg(server.Conninfo());
        ASSERT_EQ(pg.Exec("CREATE ROLE qmv_pw LOGIN PASSWORD 'Right-0ne'"), "");
    }
    ScratchDir dir;
    Told told;
    LocalRecords local(dir.File("records.db"));
    local.Add(1);
    LineForwarder forwarder(QuickOptions(
        server.Conninfo("postgres", "qmv_pw") + " password='Wr0ng-Secret'", local.Path(), told));
    forwarder.Start();
    EXPECT_TRUE(WaitFor([&] { return forwarder.GetStatus().failures >= 3; }));
    forwarder.Stop();
    EXPECT_EQ(local.Marked(0), 1);
    EXPECT_EQ(told.Count("password authentication failed"), 1u)
        << ::testing::PrintToString(told.Texts());
    for (const auto& text : told.Texts()) {
        EXPECT_EQ(text.find("Wr0ng"), std::string::npos) << text;
    }
}

// The line database stops answering (its processes stopped where they
// stand): the records wait, the operator is told once, a stop is obeyed at
// once, and once the server answers again everything goes, once.
TEST(LineForwarderServer, AServerThatDoesNotAnswerHoldsUpNeitherRecordsNorTheStop) {
    PgServer server;
    const std::string started = StartLineServer(server);
    QMV_NEED_PG(started);
    ScratchDir dir;
    Told told;
    LocalRecords local(dir.File("records.db"));
    auto options = QuickOptions(server.Conninfo(), local.Path(), told);
    options.answerBoundMs = 1000;
    options.stopAnswerMs = 300;
    options.connectTimeoutSeconds = 1;
    int n = 0;
    {
        LineForwarder forwarder(options);
        forwarder.Start();
        for (; n < 10; ++n) {
            local.Add(n);
        }
        ASSERT_TRUE(WaitFor([&] { return local.Marked(1) == 10; }));
        ASSERT_TRUE(server.Freeze(true));
        for (; n < 20; ++n) {
            local.Add(n);
        }
        EXPECT_TRUE(WaitFor([&] { return forwarder.GetStatus().failures >= 3; }));
        const auto start = std::chrono::steady_clock::now();
        forwarder.Stop();
        // Far below any wait for the server, however slow the machine.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        EXPECT_TRUE(forwarder.GetStatus().ended);
    }
    EXPECT_EQ(local.Marked(0), 10);
    EXPECT_EQ(told.Count("does not answer; the test records wait in records.db"), 1u)
        << ::testing::PrintToString(told.Texts());
    server.Freeze(false);
    LineForwarder again(options);
    again.Start();
    EXPECT_TRUE(WaitFor([&] { return local.Marked(1) == 20; })) << local.Marked(0);
    again.Stop();
    Pg pg(server.Conninfo());
    EXPECT_EQ(pg.Rows("SELECT record_id FROM tests ORDER BY id"), local.Order());
}

// Stop sends what waits while the line database takes it.
TEST_F(LineForwarderTest, StopSendsWhatWaits) {
    LocalRecords local(dir_.File("records.db"));
    auto options = QuickOptions(db_.Conninfo(), local.Path(), told_);
    options.pollMs = 600000;  // it would not look again by itself
    LineForwarder forwarder(options);
    forwarder.Start();
    for (int n = 0; n < 50; ++n) {
        local.Add(n);
    }
    forwarder.Stop();
    EXPECT_EQ(local.Marked(1), 50);
    Pg pg(db_.Conninfo());
    EXPECT_EQ(pg.Rows("SELECT record_id FROM tests ORDER BY id"), local.Order());
}

// A records.db of version 1 (a station that had no line) is brought to
// version 2, and its tests go to the line database too.
TEST_F(LineForwarderTest, TheTestsOfAnOlderRecordsDatabaseGoToo) {
    const std::string path = dir_.File("records.db");
    {
        LocalRecords local(path);
        local.Add(1);
    }
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        // Back to version 1: without the column and its index.
        ASSERT_EQ(sqlite3_exec(db,
                               "DROP INDEX tests_unforwarded; ALTER TABLE tests DROP COLUMN "
                               "forwarded; UPDATE schema_version SET version = 1",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    LineForwarder forwarder(QuickOptions(db_.Conninfo(), path, told_));
    forwarder.Start();
    Pg pg(db_.Conninfo());
    EXPECT_TRUE(WaitFor([&] { return pg.One("SELECT count(*) FROM tests") == "1"; }));
    forwarder.Stop();
    EXPECT_EQ(forwarder.GetStatus().sent, 1u);
}

// records.db removed under the station, which starts a new one in its place:
// the forwarder follows it to the new file, whose records go as well.
TEST_F(LineForwarderTest, ARecordsDatabaseStartedAnewIsFollowed) {
    const std::string path = dir_.File("records.db");
    RecordDatabase station(path);
    ASSERT_EQ(station.Open(), "");
    const auto add = [&](int n) {
        const TestRecord r = MakeRecord(n);
        const TestRecord* one[] = {&r};
        EXPECT_EQ(station.InsertBatch(one).front(), "");
    };
    for (int n = 0; n < 10; ++n) {
        add(n);
    }
    LineForwarder forwarder(QuickOptions(db_.Conninfo(), path, told_));
    forwarder.Start();
    Pg pg(db_.Conninfo());
    ASSERT_TRUE(WaitFor([&] { return CountForwardMarked(path, 1) == 10; }));
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::filesystem::remove(path + suffix);
    }
    for (int n = 10; n < 20; ++n) {
        add(n);
    }
    forwarder.Wake();
    EXPECT_TRUE(WaitFor([&] { return CountForwardMarked(path, 1) == 10; }))
        << CountForwardMarked(path, 0);
    forwarder.Stop();
    EXPECT_EQ(pg.One("SELECT count(*) FROM tests"), "20");
    EXPECT_EQ(forwarder.GetStatus().sent, 20u);
}

}  // namespace
}  // namespace qmv::linedb::test
