#include "linedb/LineConnection.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace qmv::linedb::test
