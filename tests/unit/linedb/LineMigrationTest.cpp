// A line database of version 1 (before the dashboard's indexes): stations
// still write it, and qmv-line migrate brings it to version 2 once.
#include <gtest/gtest.h>

#include <regex>

#include "LineDbTestUtil.h"
#include "linedb/LineConnection.h"
#include "linedb/LineMigration.h"
#include "linedb/LineRecordSink.h"

namespace qmv::linedb::test {
namespace {

// The tables as version 1 made them.
std::string VersionOneSql() {
    std::string sql =
        std::regex_replace(kLineSchemaSql, std::regex("VALUES \\(2\\)"), "VALUES (1)");
    return std::regex_replace(
        sql, std::regex("CREATE INDEX tests_(station_end|received_at)[^\n]*\n"), "");
}

class LineMigration : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string error = db_.Create(false);
        QMV_NEED_PG(error);
        Pg pg(db_.Conninfo());
        ASSERT_EQ(pg.Exec(VersionOneSql()), "");
    }
    TestDatabase db_;
};

TEST_F(LineMigration, VersionOneIsWrittenAndMigratedOnce) {
    Pg pg(db_.Conninfo());
    const std::string indexes =
        "SELECT count(*) FROM pg_indexes WHERE indexname IN ('tests_station_end', "
        "'tests_received_at')";
    ASSERT_EQ(pg.One(indexes), "0");
    {
        LineRecordSink sink(db_.Conninfo());
        const TestRecord r = MakeRecord(1);
        const TestRecord* one = &r;
        EXPECT_EQ(sink.Send({&one, 1}).outcomes.at(0), LineRecordSink::Outcome::Sent);
    }
    int from = 0;
    EXPECT_EQ(MigrateLineSchema(db_.Conninfo(), from), "");
    EXPECT_EQ(from, 1);
    EXPECT_EQ(pg.One("SELECT max(version) FROM line_schema"), "2");
    EXPECT_EQ(pg.One("SELECT count(*) FROM line_schema"), "1");
    EXPECT_EQ(pg.One(indexes), "2");
    // Again: nothing to do.
    EXPECT_EQ(MigrateLineSchema(db_.Conninfo(), from), "");
    EXPECT_EQ(from, 2);
    LineConnection conn;
    EXPECT_EQ(conn.Connect(db_.Conninfo(), 5), "");
}

TEST_F(LineMigration, ARoleThatOwnsNothingCannotMigrate) {
    Pg pg(db_.Conninfo());
    const std::string role = "qmv_rd_" + db_.Name();
    ASSERT_EQ(pg.Exec("CREATE ROLE " + role +
                      " LOGIN; GRANT SELECT ON ALL TABLES IN SCHEMA public TO " + role),
              "");
    int from = 0;
    const std::string error = MigrateLineSchema(db_.Conninfo(role), from);
    EXPECT_NE(error.find("cannot be migrated"), std::string::npos) << error;
    EXPECT_EQ(pg.One("SELECT max(version) FROM line_schema"), "1");
    pg.Exec("DROP OWNED BY " + role + "; DROP ROLE " + role);
}

}  // namespace
}  // namespace qmv::linedb::test
