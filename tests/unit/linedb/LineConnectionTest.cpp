#include "linedb/LineConnection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "LineDbTestUtil.h"

namespace qmv::linedb::test {
namespace {

TEST(DescribeLineDb, NamesTheDatabaseAndNeverThePassword) {
    const struct {
        std::string conninfo, shown;
    } cases[] = {
        {"postgresql://qmv@linehost/line", "qmv@linehost/line"},
        {"postgresql://qmv:Secr3t%21@linehost:6543/line", "qmv@linehost:6543/line"},
        {"postgresql://qmv@linehost/line?password=Secr3t%21", "qmv@linehost/line"},
        {"host=linehost dbname=line user=qmv password=Secr3t!", "qmv@linehost/line"},
        {"host=linehost dbname=line user=qmv password='Secr3t! x'", "qmv@linehost/line"},
        {"postgresql:///line?host=/run/pg", "/run/pg/line"},
        {"dbname=line", "(local socket)/line"},
        {"postgresql://", "(local socket)/(default database)"},
        // Strings libpq cannot read are not repeated: they may hold anything.
        {"postgresql://qmv:Secr3t%zz@linehost/line", "(a connection string that cannot be read)"},
        {"host=linehost password", "(a connection string that cannot be read)"},
    };
    for (const auto& c : cases) {
        const std::string shown = DescribeLineDb(c.conninfo);
        EXPECT_EQ(shown, c.shown) << c.conninfo;
        EXPECT_EQ(shown.find("Secr3t"), std::string::npos) << shown;
    }
}

TEST(HoldsPassword, OnlyAPasswordWrittenIntoTheString) {
    EXPECT_TRUE(HoldsPassword("postgresql://qmv:Secr3t@linehost/line"));
    EXPECT_TRUE(HoldsPassword("postgresql://qmv@linehost/line?password=Secr3t"));
    EXPECT_TRUE(HoldsPassword("host=linehost password=Secr3t"));
    EXPECT_FALSE(HoldsPassword("postgresql://qmv@linehost/line"));
    EXPECT_FALSE(HoldsPassword("host=linehost passfile=/etc/qmv/pgpass"));
    EXPECT_FALSE(HoldsPassword("host=linehost password"));  // cannot be read
}

TEST(LineText, ValidUtf8WithoutNulBytes) {
    const std::string r = "\xef\xbf\xbd";
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"\xe4\xb8\xad\xe6\x96\x87", "\xe4\xb8\xad\xe6\x96\x87"},
        {std::string("a\0b", 3), "a" + r + "b"},
        {"bad \xff", "bad " + r},
        {"'); DROP TABLE tests;--", "'); DROP TABLE tests;--"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LineText(c.in), c.out);
    }
}

TEST(FailureOf, SqlStateClasses) {
    const struct {
        const char* state;
        Failure failure;
    } cases[] = {
        {"", Failure::Connection},      {"08006", Failure::Connection},
        {"57P01", Failure::Connection}, {"23505", Failure::Refused},
        {"23514", Failure::Refused},    {"22021", Failure::Refused},
        {"42501", Failure::Transient},  {"42P01", Failure::Transient},
        {"40001", Failure::Transient},  {"57014", Failure::Transient},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FailureOf(c.state), c.failure) << c.state;
    }
}

TEST(LineConnection, AnUnreadableStringIsRefusedWithoutBeingRepeated) {
    LineConnection conn;
    const std::string error = conn.Connect("postgresql://qmv:Secr3t%zz@linehost/line", 2);
    EXPECT_NE(error.find("cannot be read"), std::string::npos) << error;
    EXPECT_EQ(error.find("Secr3t"), std::string::npos) << error;
    EXPECT_FALSE(conn.IsOpen());
}

class LineConnectionDb : public ::testing::Test {
protected:
    void SetUp() override {
        error_ = db_.Create(false);
        QMV_NEED_PG(error_);
    }
    TestDatabase db_;
    std::string error_;
};

TEST_F(LineConnectionDb, ADatabaseWithoutTheTablesIsNamedAsSuch) {
    LineConnection conn;
    const std::string error = conn.Connect(db_.Conninfo(), 5);
    EXPECT_NE(error.find("has no station tables"), std::string::npos) << error;
    EXPECT_NE(error.find("docs/line-database.md"), std::string::npos) << error;
    EXPECT_FALSE(conn.IsOpen());

    Pg pg(db_.Conninfo());
    ASSERT_EQ(pg.Exec(kLineSchemaSql), "");
    EXPECT_EQ(conn.Connect(db_.Conninfo(), 5), "");
    EXPECT_TRUE(conn.IsOpen());
    // Values go as parameters: a quote in a text is a quote.
    PgResult r = conn.Exec("SELECT $1::text || $2::text", {std::string("O'Brien"), std::nullopt});
    ASSERT_TRUE(r.Ok()) << conn.ErrorOf(r);
    EXPECT_TRUE(r.IsNull(0, 0));
    r = conn.Exec("SELECT $1::text", {std::string("'); DROP TABLE tests;--")});
    EXPECT_EQ(r.Text(0, 0), "'); DROP TABLE tests;--");
    EXPECT_EQ(pg.One("SELECT count(*) FROM tests"), "0");
}

TEST_F(LineConnectionDb, AnotherSchemaVersionIsNotWritten) {
    Pg pg(db_.Conninfo());
    ASSERT_EQ(pg.Exec(kLineSchemaSql), "");
    ASSERT_EQ(pg.Exec("UPDATE line_schema SET version = 3"), "");
    LineConnection conn;
    const std::string error = conn.Connect(db_.Conninfo(), 5);
    EXPECT_NE(error.find("schema version 3"), std::string::npos) << error;
    EXPECT_FALSE(conn.IsOpen());
}

TEST_F(LineConnectionDb, ADatabaseNotInUtf8IsRefused) {
    Pg pg(db_.Conninfo());
    const std::string latin = db_.Name() + "_latin";
    ASSERT_EQ(pg.Exec("CREATE DATABASE " + latin +
                      " ENCODING 'LATIN1' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0"),
              "");
    LineConnection conn;
    const std::string error = conn.Connect(db_.Conninfo() + " dbname=" + latin, 5);
    pg.Exec("DROP DATABASE " + latin);
    EXPECT_NE(error.find("LATIN1"), std::string::npos) << error;
    EXPECT_NE(error.find("UTF8"), std::string::npos) << error;
}

// A wrong password: the message says so, and holds the password in no form.
// (A private server: roles belong to the whole server.)
TEST(LineConnectionPassword, AWrongPasswordIsReportedWithoutThePassword) {
    PgServer server;
    const std::string started = server.Start();
    QMV_NEED_PG(started);
    // The test servers ask the role qmv_pw for its password.
    Pg pg(server.Conninfo());
    ASSERT_EQ(pg.Exec(kLineSchemaSql), "");
    ASSERT_EQ(pg.Exec("CREATE ROLE qmv_pw LOGIN PASSWORD 'Right-0ne'; "
                      "GRANT SELECT ON line_schema TO qmv_pw"),
              "");
    LineConnection conn;
    const std::string error =
        conn.Connect(server.Conninfo("postgres", "qmv_pw") + " password='Wr0ng-Secret'", 5);
    EXPECT_NE(error.find("password authentication failed"), std::string::npos) << error;
    EXPECT_NE(error.find("qmv_pw@"), std::string::npos) << error;
    EXPECT_EQ(error.find("Wr0ng"), std::string::npos) << error;
    EXPECT_FALSE(conn.IsOpen());
    // The right one gets in.
    EXPECT_EQ(conn.Connect(server.Conninfo("postgres", "qmv_pw") + " password='Right-0ne'", 5), "");
}

TEST(LineConnectionDown, AnUnreachableServerIsNamedWithoutThePassword) {
    PgServer server;
    const std::string started = server.Start();
    QMV_NEED_PG(started);
    ASSERT_TRUE(server.Stop());
    LineConnection conn;
    const std::string error = conn.Connect(server.Conninfo() + " password='Secr3t!'", 2);
    EXPECT_NE(error.find("cannot be reached"), std::string::npos) << error;
    EXPECT_NE(error.find("postgres@" + server.Dir()), std::string::npos) << error;
    EXPECT_EQ(error.find("Secr3t"), std::string::npos) << error;
}

// A server that takes connections into its queue and never answers (a hung
// machine, a stalled server): on a Unix socket in a directory of its own,
// as libpq names it, or on a TCP port of the loopback.
class SilentServer {
public:
    explicit SilentServer(bool tcp) {
        fd_ = ::socket(tcp ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (tcp) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t n = sizeof(a);
            EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), n), 0);
            EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n), 0);
            conninfo_ = "host=127.0.0.1 port=" + std::to_string(ntohs(a.sin_port)) +
                        " dbname=line user=qmv";
        } else {
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            const std::string path = dir_.File(".s.PGSQL.5432");
            std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
            EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
            conninfo_ = "host=" + dir_.File("") + " port=5432 dbname=line user=qmv";
        }
        EXPECT_EQ(::listen(fd_, 16), 0);
    }
    ~SilentServer() { ::close(fd_); }
    const std::string& Conninfo() const { return conninfo_; }

private:
    ScratchDir dir_;
    int fd_ = -1;
    std::string conninfo_;
};

// A server that never answers is given up at the connection's time-out,
// named as one that does not answer, whichever way it is reached.
TEST(LineConnectionBounds, AServerThatNeverAnswersIsGivenUpAtTheTimeOut) {
    for (const bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "TCP" : "Unix socket");
        SilentServer server(tcp);
        LineConnection conn;
        const std::string error = conn.Connect(server.Conninfo(), 1);
        EXPECT_NE(error.find("line database qmv@"), std::string::npos) << error;
        EXPECT_NE(error.find(" does not answer"), std::string::npos) << error;
        EXPECT_TRUE(conn.TimedOut());
        EXPECT_FALSE(conn.IsOpen());
    }
}

// A stop cuts a wait short from another thread, long before its bound.
TEST(LineConnectionBounds, AStopCutsAWaitShort) {
    SilentServer server(false);
    const auto cut = std::make_shared<WaitCut>();
    LineConnection conn;
    conn.SetWaitCut(cut);
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cut->Cut(std::chrono::milliseconds(0));
    });
    const auto start = std::chrono::steady_clock::now();
    const std::string error = conn.Connect(server.Conninfo(), 600);
    const auto took = std::chrono::steady_clock::now() - start;
    stopper.join();
    EXPECT_NE(error.find(" does not answer"), std::string::npos) << error;
    // Far below the time-out of ten minutes, however slow the machine.
    EXPECT_LT(took, std::chrono::minutes(5));
    // Once cut, later waits end at once too.
    EXPECT_NE(conn.Connect(server.Conninfo(), 600).find(" does not answer"), std::string::npos);
}

// A server that stops answering in the middle of a session (its processes
// stopped where they stand): a statement is given up at the answer bound
// and the connection closed, and a pipeline likewise.
TEST(LineConnectionBounds, AStatementOfAServerThatStoppedIsGivenUp) {
    PgServer server;
    const std::string started = StartLineServer(server);
    QMV_NEED_PG(started);
    LineConnection conn;
    conn.SetAnswerBound(std::chrono::milliseconds(1500));
    ASSERT_EQ(conn.Connect(server.Conninfo(), 5), "");
    ASSERT_TRUE(conn.Exec("SELECT 1").Ok());
    ASSERT_TRUE(server.Freeze(true));
    PgResult r = conn.Exec("SELECT 1");
    EXPECT_FALSE(r.Ok());
    EXPECT_TRUE(conn.TimedOut());
    EXPECT_FALSE(conn.IsOpen());
    EXPECT_NE(conn.ErrorOf(r).find("does not answer"), std::string::npos) << conn.ErrorOf(r);
    server.Freeze(false);
    ASSERT_EQ(conn.Connect(server.Conninfo(), 5), "");
    ASSERT_TRUE(server.Freeze(true));
    EXPECT_TRUE(conn.ExecPipeline({{"SELECT 1", nullptr, {}}, {"SELECT 2", nullptr, {}}}).empty());
    EXPECT_TRUE(conn.TimedOut());
    server.Freeze(false);
    // The server answers again: a new connection works.
    ASSERT_EQ(conn.Connect(server.Conninfo(), 5), "");
    const std::vector<PgResult> both =
        conn.ExecPipeline({{"SELECT 1", nullptr, {}}, {"SELECT $1::int + 1", nullptr, {"2"}}});
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[1].Int(0, 0), 3);
}

}  // namespace
}  // namespace qmv::linedb::test
