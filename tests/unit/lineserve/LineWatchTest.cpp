// The dashboard's copy of today: what stations send shows at the next look,
// a test whose transaction committed late is not missed, nothing counts
// twice, and a line database that cannot be read is said so without its
// password.
#include <gtest/gtest.h>

#include <chrono>

#include "../linedb/LineDbTestUtil.h"
#include "linedb/LineRecordSink.h"
#include "lineserve/LineSnapshot.h"

namespace qmv::lineserve {
namespace {

using linedb::test::Pg;
using linedb::test::TestDatabase;

int64_t Now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class LineWatchDb : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string error = db_.Create();
        QMV_NEED_PG(error);
    }
    // A test that ended `agoMs` before now, written as a station writes it.
    void Send(int n, int64_t agoMs, const std::string& station = "ST-1") {
        TestRecord r = linedb::test::MakeRecord(n, station);
        r.endMs = now_ - agoMs;
        r.startMs = r.endMs - 4000;
        linedb::LineRecordSink sink(db_.Conninfo());
        const TestRecord* one = &r;
        const auto result = sink.Send({&one, 1});
        ASSERT_EQ(result.outcomes.at(0), linedb::LineRecordSink::Outcome::Sent) << result.error;
    }
    // A test the line database took `receivedAgo` before now (as a
    // transaction that began then and committed only now).
    void Arrived(const std::string& id, const std::string& receivedAgo) {
        Pg pg(db_.Conninfo());
        ASSERT_EQ(
            pg.Exec("INSERT INTO tests(record_id, station_id, operator_id, position,"
                    " topology_key, mode, barcode, start_ms, end_ms, result_code,"
                    " result_text, verdict, detail_log, received_at) VALUES ('" +
                    id + "', 'ST-2', 'op', 0, 0, 1, '', " + std::to_string(now_ - 9000) + ", " +
                    std::to_string(now_ - 5000) +
                    ", 43813, 'Time Out!', 'fail', '', now() - interval '" + receivedAgo + "')"),
            "");
    }
    LineWatch::Options Options(int64_t reloadMs) const {
        LineWatch::Options o;
        o.conninfo = db_.Conninfo();
        o.reloadMs = reloadMs;
        o.marginMs = 10 * 60 * 1000;
        const int64_t now = now_;
        o.now = [now] { return now; };
        return o;
    }

    TestDatabase db_;
    const int64_t now_ = Now();
};

TEST_F(LineWatchDb, ArrivalsShowOnceAndLateCommitsAreNotMissed) {
    Send(1, 60'000);
    Send(2, 120'000);
    Send(3, 3 * 86'400'000LL);  // three days ago: not today's
    LineWatch watch(Options(3'600'000));
    watch.RefreshNow();
    auto s = watch.Current();
    ASSERT_TRUE(s->reachable) << s->error;
    EXPECT_EQ(s->tests.size(), 2u);
    ASSERT_EQ(s->stations.size(), 1u);
    EXPECT_EQ(s->stations[0].last.stationId, "ST-1");
    EXPECT_EQ(s->stations[0].last.endMs, now_ - 60'000);

    // Committed after the last look: one whose transaction began two
    // minutes ago, one an hour ago (beyond the look back; only a full read
    // finds it).
    Arrived("late-1", "2 minutes");
    Arrived("late-2", "1 hour");
    Send(4, 1'000);
    watch.RefreshNow();
    s = watch.Current();
    ASSERT_TRUE(s->reachable) << s->error;
    EXPECT_EQ(s->tests.size(), 4u);
    EXPECT_EQ(s->stations.size(), 2u);
    // Looked at again, the same arrivals count once.
    watch.RefreshNow();
    EXPECT_EQ(watch.Current()->tests.size(), 4u);
    EXPECT_EQ(watch.Current()->today.failed + watch.Current()->today.passed +
                  watch.Current()->today.cancelled,
              watch.Current()->today.tested);

    LineWatch full(Options(0));
    full.RefreshNow();
    EXPECT_EQ(full.Current()->tests.size(), 5u);
    EXPECT_NE(full.Current()->liveJson.find("\"station\": \"ST-2\""), std::string::npos);
}

TEST(LineWatch, AnUnreachableDatabaseIsSaidSoWithoutItsPassword) {
    LineWatch::Options o;
    o.conninfo = "host=/nonexistent-qmv dbname=line user=qmv_report password=s3cret-pw";
    std::vector<std::string> logged;
    o.log = [&](const std::string& text) { logged.push_back(text); };
    LineWatch watch(o);
    watch.RefreshNow();
    watch.RefreshNow();
    const auto s = watch.Current();
    EXPECT_FALSE(s->reachable);
    EXPECT_FALSE(s->loaded);
    EXPECT_NE(s->error.find("qmv_report@/nonexistent-qmv/line"), std::string::npos) << s->error;
    EXPECT_EQ(s->liveJson.find("s3cret"), std::string::npos);
    EXPECT_NE(s->liveJson.find("\"reachable\": false"), std::string::npos);
    // Said once, not at every look.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace qmv::lineserve
