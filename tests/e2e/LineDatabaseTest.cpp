// Two whole stations on two simulated lines, one line database: they program
// the same images at the same time, the line database is stopped for part of
// the run and started again, and afterwards every reader has a number of its
// own and every record is in the line database exactly once.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../unit/linedb/LineDbTestUtil.h"
#include "E2eSupport.h"
#include "RecordRows.h"

namespace qmv::e2e {
namespace {

using linedb::test::Pg;
using test::PgServer;

constexpr int kReaders = 50;
// Two stations of eight positions and a database server share the machine:
// under ThreadSanitizer, whose threads run many times slower, the station
// clock goes slower too, or a reader's open after its plug would run out of
// station time before the slowed station got to it.
#if defined(__SANITIZE_THREAD__)
constexpr int kLineTimeScale = 2;
#else
constexpr int kLineTimeScale = kTimeScale;
#endif

class LineDatabase : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "qmv-e2e-line-XXXXXX").string();
        base_ = ::mkdtemp(tmpl.data());
    }
    void TearDown() override {
        if (HasFailure()) {
            std::fprintf(stderr, "scratch directories kept in %s\n", base_.c_str());
        } else {
            fs::remove_all(base_);
        }
    }
    std::string World(int i) const { return base_ + "/w" + std::to_string(i); }
    std::string Station(int i) const { return base_ + "/st" + std::to_string(i); }

    void Sim(std::vector<std::string> args) {
        const Finished r = Child(QMV_SIM_TOOL, std::move(args)).Finish();
        EXPECT_EQ(r.status, 0) << r.err;
    }
    // A line of eight ports and a station programming FLASH and EEPROM with
    // counting serial numbers from the same images as every other station,
    // its own last numbers SN<own> and EE<own>.
    void MakeStation(int i, const std::string& lineDb, int block = 60,
                     const std::string& own = "000000") {
        Sim({"init", World(i), "--hubs", "1", "--ports", "8"});
        Sim({"settings", World(i), "--ready-ms", "20"});
        fs::create_directories(Station(i));
        std::vector<char> flash(8192, static_cast<char>(0x5C));
        PutInfoBlock(flash, flash.size() - 256, "SN000000");
        std::ofstream(Station(i) + "/flash.bin", std::ios::binary).write(flash.data(), 8192);
        std::vector<char> eeprom(128, static_cast<char>(0xFF));
        PutInfoBlock(eeprom, 0, "EE000000");
        std::ofstream(Station(i) + "/eeprom.bin", std::ios::binary).write(eeprom.data(), 128);
        std::ofstream(Station(i) + "/config.ini", std::ios::binary)
            << "[QMV Config]\r\nDetect Mode=1\r\nView Num=8\r\nPicture Only=0\r\n"
            << "Station ID=LINE-ST" << i << "\r\nLine Database=" << lineDb
            << "\r\nLine Serial Block=" << block << "\r\n"
            << "[QMV Device]\r\nCardsToBeTested=\r\n"
            << "[QMV EFFFEE]\r\nUpdate FLASH=1\r\nFLASH File=flash.bin\r\n"
            << "FLASH Serial Number=SN" << own << "\r\nFF SNMode=1\r\n"
            << "Update EEPROM=1\r\nEEPROM File=eeprom.bin\r\n"
            << "EEPROM Serial Number=EE" << own << "\r\nEE SNMode=1\r\n";
    }
    std::unique_ptr<Child> Start(int i, int readers = kReaders) {
        return std::make_unique<Child>(
            QMV_BINARY,
            std::vector<std::string>{"--headless", "--station-dir", Station(i), "--sim-world",
                                     World(i), "--time-scale", std::to_string(kLineTimeScale),
                                     "--auto-operator", "good", "--max-readers",
                                     std::to_string(readers), "--duration", "3000"});
    }

    std::string base_;
};

TEST_F(LineDatabase, TwoStationsOneLineDatabaseStoppedMidRun) {
    PgServer server;
    const std::string started = server.Start();
    if (!started.empty()) {
        if (std::getenv("CI") != nullptr) {
            FAIL() << "PostgreSQL is needed and cannot be started: " << started;
        }
        GTEST_SKIP() << "no PostgreSQL for this test: " << started;
    }
    {
        Pg pg(server.Conninfo());
        ASSERT_EQ(pg.Exec(linedb::kLineSchemaSql), "");
    }
    MakeStation(1, server.Conninfo());
    MakeStation(2, server.Conninfo());
    std::vector<std::unique_ptr<Child>> stations;
    stations.push_back(Start(1));
    stations.push_back(Start(2));
    const auto verdicts = [&](size_t i) {
        return Count(stations[i]->OutputNow(), "--- Test Pass. ---");
    };
    const auto waitUntil = [&](auto done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (!done() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return done();
    };
    // Down hard once both have records in it, up again while both still test.
    ASSERT_TRUE(waitUntil([&] { return verdicts(0) >= 10 && verdicts(1) >= 10; }));
    ASSERT_TRUE(server.Stop(true));
    EXPECT_TRUE(waitUntil([&] { return verdicts(0) >= 25 || verdicts(1) >= 25; }));
    ASSERT_EQ(server.Start(), "") << server.Log();
    std::vector<Finished> runs;
    for (auto& s : stations) {
        runs.push_back(s->Finish());
    }

    Pg pg(server.Conninfo());
    std::set<std::string> flash, eeprom;
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE("station " + std::to_string(i + 1));
        const Finished& r = runs[i];
        ASSERT_FALSE(r.timedOut) << r.out;
        EXPECT_EQ(Count(r.out, "--- Test Pass. ---"), static_cast<size_t>(kReaders)) << r.out;
        EXPECT_EQ(r.status, 0) << r.err;
        // Told once that the line database was gone, once that it was back.
        EXPECT_EQ(Count(r.out, "wait in records.db"), 1u) << r.out;
        EXPECT_EQ(Count(r.out, "is back;"), 1u) << r.out;
        // Every record of the station went, once.
        const std::string records = Station(static_cast<int>(i) + 1) + "/records.db";
        EXPECT_EQ(linedb::test::CountForwardMarked(records, 1), kReaders);
        EXPECT_EQ(pg.One("SELECT count(*) FROM tests WHERE station_id = 'LINE-ST" +
                         std::to_string(i + 1) + "'"),
                  std::to_string(kReaders));
    }
    EXPECT_EQ(pg.One("SELECT count(*) FROM tests"), std::to_string(2 * kReaders));
    EXPECT_EQ(pg.One("SELECT count(DISTINCT record_id) FROM tests"), std::to_string(2 * kReaders));
    // A hundred readers, a hundred FLASH and a hundred EEPROM numbers.
    for (const auto& row : pg.Rows("SELECT kind, value FROM serials")) {
        (row[0] == "flash" ? flash : eeprom).insert(row[1]);
    }
    EXPECT_EQ(flash.size(), static_cast<size_t>(2 * kReaders));
    EXPECT_EQ(eeprom.size(), static_cast<size_t>(2 * kReaders));
    EXPECT_EQ(pg.One("SELECT count(*) FROM serials WHERE kind = 'flash'"),
              std::to_string(2 * kReaders));
    // The leases of the two stations never overlap.
    EXPECT_EQ(pg.One("SELECT count(*) FROM serial_leases x JOIN serial_leases y ON x.id < y.id "
                     "AND x.kind = y.kind AND x.first_value < y.end_value "
                     "AND y.first_value < x.end_value"),
              "0");
    EXPECT_EQ(pg.One("SELECT count(DISTINCT station_id) FROM serial_leases"), "2");
}

// Every number of a kind that the records of a station name, with the
// readers that passed.
std::multiset<std::string> RecordedSerials(const std::vector<RecordRow>& rows,
                                           const std::string& kind) {
    std::multiset<std::string> out;
    for (const RecordRow& row : rows) {
        for (const auto& [k, value] : row.serials) {
            if (k == kind) {
                out.insert(value);
            }
        }
    }
    return out;
}

// The line database stops answering (its processes stopped where they
// stand, as a hung server or a half-open connection looks) while a station
// tests and leases in small blocks. The station goes on: the readers that
// need a number fail with "No Serial Number Available!" instead of waiting
// for it, none fails its resets, the frame says once why, and the station
// obeys SIGTERM while the server still does not answer.
TEST_F(LineDatabase, AStationGoesOnWhileTheLineDatabaseDoesNotAnswer) {
    PgServer server;
    const std::string started = linedb::test::StartLineServer(server);
    if (!started.empty()) {
        if (std::getenv("CI") != nullptr) {
            FAIL() << "PostgreSQL is needed and cannot be started: " << started;
        }
        GTEST_SKIP() << "no PostgreSQL for this test: " << started;
    }
    MakeStation(1, server.Conninfo(), 4);
    std::unique_ptr<Child> station = Start(1, 1000);
    ASSERT_TRUE(station->WaitUntil([](const std::string& out) {
        return Count(out, "--- Test Pass. ---") >= 8;
    })) << station->Output();
    ASSERT_TRUE(server.Freeze(true));
    // Readers go on being tested and given their verdicts.
    const bool goesOn = station->WaitUntil(
        [](const std::string& out) { return Count(out, "No Serial Number Available!") >= 12; });
    station->Signal(SIGTERM);
    const Finished r = station->Finish();
    const std::vector<RecordRow> rows = ReadRecordRows(Station(1) + "/records.db");
    server.Freeze(false);
    EXPECT_TRUE(goesOn) << r.out;
    ASSERT_FALSE(r.timedOut) << "SIGTERM not obeyed while the line database does not answer\n"
                             << r.out;
    EXPECT_EQ(Count(r.out, "Reset Device Fail!"), 0u) << r.out;
    // Said once on the frame, not once per reader.
    EXPECT_EQ(Count(r.out, "no serial number is left in this station's lease"), 1u) << r.out;
    const size_t told = r.out.find("no serial number is left in this station's lease");
    ASSERT_NE(told, std::string::npos) << r.out;
    EXPECT_NE(r.out.substr(told, r.out.find('\n', told) - told).find("does not answer"),
              std::string::npos)
        << r.out;
    // Every verdict shown has its record; every number went to one reader.
    size_t failed = 0;
    for (const RecordRow& row : rows) {
        failed += row.resultCode == 45025 ? 1 : 0;
    }
    EXPECT_GE(failed, 12u);
    EXPECT_EQ(rows.size(),
              Count(r.out, "--- Test Pass. ---") + Count(r.out, "*** Test Fail!!! ***"));
    for (const char* kind : {"flash", "eeprom"}) {
        const std::multiset<std::string> numbers = RecordedSerials(rows, kind);
        EXPECT_EQ(std::set<std::string>(numbers.begin(), numbers.end()).size(), numbers.size())
            << kind;
    }
}

// A station whose own numbers stand at SN000150 joins a line whose database
// cannot be reached at first: when it comes, the streams start at the
// station's next numbers, never below them, and readers pass again.
TEST_F(LineDatabase, AStationJoiningWhileTheDatabaseIsDownStartsTheStreamAtItsNextNumber) {
    PgServer server;
    const std::string started = linedb::test::StartLineServer(server);
    if (!started.empty()) {
        if (std::getenv("CI") != nullptr) {
            FAIL() << "PostgreSQL is needed and cannot be started: " << started;
        }
        GTEST_SKIP() << "no PostgreSQL for this test: " << started;
    }
    ASSERT_TRUE(server.Stop());
    MakeStation(1, server.Conninfo(), 5, "000150");
    std::unique_ptr<Child> station = Start(1, 48);
    ASSERT_TRUE(station->WaitUntil([](const std::string& out) {
        return Count(out, "No Serial Number Available!") >= 2;
    })) << station->Output();
    ASSERT_EQ(server.Start(), "") << server.Log();
    const Finished r = station->Finish();
    ASSERT_FALSE(r.timedOut) << r.out;
    EXPECT_EQ(Count(r.out, "set back"), 0u) << r.out;
    // Once readers pass, they go on passing: at most those already under
    // test when the first block came fail for want of a number.
    const size_t firstPass = r.out.find("--- Test Pass. ---");
    ASSERT_NE(firstPass, std::string::npos) << r.out;
    EXPECT_LE(Count(r.out.substr(firstPass), "No Serial Number Available!"), 8u) << r.out;

    Pg pg(server.Conninfo());
    EXPECT_EQ(
        pg.Rows("SELECT kind, min(first_value) FROM serial_leases GROUP BY kind ORDER BY kind"),
        (std::vector<std::vector<std::string>>{{"eeprom", "151"}, {"flash", "151"}}));
    const std::vector<RecordRow> rows = ReadRecordRows(Station(1) + "/records.db");
    EXPECT_EQ(rows.size(), 48u);
    for (const char* kind : {"flash", "eeprom"}) {
        const std::multiset<std::string> numbers = RecordedSerials(rows, kind);
        EXPECT_EQ(numbers.size(), Count(r.out, "--- Test Pass. ---")) << kind;
        EXPECT_EQ(std::set<std::string>(numbers.begin(), numbers.end()).size(), numbers.size());
        for (const std::string& sn : numbers) {
            EXPECT_GT(sn.substr(2), "000150") << sn;
        }
    }
}

}  // namespace
}  // namespace qmv::e2e
