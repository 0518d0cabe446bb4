// docs/line-database.md: its schema is the one the station checks, and its
// station role can do what a station does and nothing more.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "LineDbTestUtil.h"
#include "linedb/LineForwarder.h"
#include "linedb/SerialLeases.h"
#include "records/RecordStore.h"

namespace qmv::linedb::test {
namespace {

std::string Doc() {
    std::ifstream in(std::string(QMV_SOURCE_DIR) + "/docs/line-database.md");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The first ```sql block after `heading`.
std::string SqlAfter(const std::string& doc, const std::string& heading) {
    const size_t at = doc.find(heading);
    if (at == std::string::npos) {
        return "<no heading " + heading + ">";
    }
    const size_t start = doc.find("```sql\n", at);
    const size_t end = doc.find("```\n", start + 7);
    if (start == std::string::npos || end == std::string::npos) {
        return "<no sql block after " + heading + ">";
    }
    return doc.substr(start + 7, end - start - 7);
}

TEST(LineDocs, TheSchemaIsTheOneTheStationChecks) {
    EXPECT_EQ(SqlAfter(Doc(), "### Schema"), kLineSchemaSql);
}

class LineDocsRole : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string error = db_.Create();
        QMV_NEED_PG(error);
    }
    TestDatabase db_;
    ScratchDir dir_;
};

TEST_F(LineDocsRole, TheStationRoleSendsRecordsAndLeasesNumbersAndNoMore) {
    // The documented statements with this test's role and database; the
    // psql commands (\password) are left to a person.
    const std::string role = "qmv_st_" + db_.Name();
    std::string sql = SqlAfter(Doc(), "### A role for the stations");
    sql = std::regex_replace(sql, std::regex(R"(\\password[^\n]*\n)"), "");
    sql = std::regex_replace(sql, std::regex("qmv_station"), role);
    sql = std::regex_replace(sql, std::regex("DATABASE line "), "DATABASE " + db_.Name() + " ");
    Pg admin(db_.Conninfo());
    ASSERT_EQ(admin.Exec(sql), "") << sql;

    // Records go in.
    const std::string records = dir_.File("records.db");
    {
        RecordStore store;
        ASSERT_EQ(store.Open(records), "");
        for (int n = 0; n < 3; ++n) {
            ASSERT_EQ(store.Insert(MakeRecord(n)), "");
        }
    }
    LineForwarder::Options o;
    o.conninfo = db_.Conninfo(role);
    o.recordsPath = records;
    o.pollMs = 20;
    o.backoffMinMs = 20;
    o.backoffMaxMs = 100;
    LineForwarder forwarder(o);
    forwarder.Start();
    forwarder.Stop();
    EXPECT_EQ(forwarder.GetStatus().sent, 3u) << forwarder.GetStatus().lastError;
    EXPECT_EQ(admin.One("SELECT count(*) FROM steps"), "6");

    // Numbers are leased.
    SerialLeases::Options l;
    l.conninfo = db_.Conninfo(role);
    l.journalPath = dir_.File("serials.leases");
    l.stationId = "ST-1";
    l.block = 4;
    l.prefetch = false;
    SerialLeases leases(l);
    std::string error;
    std::string sn = "SN0000";
    for (int i = 0; i < 6; ++i) {
        sn = leases.NextSerial(SerialKind::Flash, sn, 1, error).value_or("");
        ASSERT_NE(sn, "") << error;
    }
    EXPECT_EQ(sn, "SN0006");

    // Nothing else: the role reads no record, changes and deletes nothing.
    Pg station(db_.Conninfo(role));
    ASSERT_TRUE(station.Ok()) << station.Error();
    for (const char* forbidden : {
             "SELECT count(*) FROM tests",
             "SELECT count(*) FROM serials",
             "UPDATE tests SET verdict = 'pass'",
             "DELETE FROM tests",
             "DELETE FROM serial_leases",
             "UPDATE serial_streams SET prefix = 'X'",
             "UPDATE serial_leases SET end_value = 0",
             "TRUNCATE cards",
             "DROP TABLE steps",
         }) {
        const std::string refused = station.Exec(forbidden);
        EXPECT_TRUE(refused.find("permission denied") != std::string::npos ||
                    refused.find("must be owner") != std::string::npos)
            << forbidden << ": " << refused;
    }
    admin.Exec("DROP OWNED BY " + role + "; DROP ROLE " + role);
}

}  // namespace
}  // namespace qmv::linedb::test
