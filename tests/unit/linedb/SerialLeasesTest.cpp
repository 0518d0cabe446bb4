#include "linedb/SerialLeases.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "LineDbTestUtil.h"
#include "config/ImageSettings.h"

namespace qmv::linedb::test {
namespace {

using Row = std::vector<std::string>;

TEST(SerialStreams, TheTemplateOfANumber) {
    const struct {
        SerialKind kind;
        std::string serial;
        int mode;
        std::string prefix;
        int digits;
        int64_t value;
        std::string next;  // Format(value + 1)
    } cases[] = {
        {SerialKind::Flash, "SN000193", 1, "SN", 6, 193, "SN000194"},
        {SerialKind::Flash, "SN99", 1, "SN", 2, 99, "SN100"},  // past its capacity
        {SerialKind::Eeprom, "AB-00ff", 2, "AB-", 4, 255, "AB-0100"},
        {SerialKind::Eeprom, "FACE", 2, "", 4, 0xFACE, "FACF"},
        {SerialKind::Sector, "MS0010", 1, "MS", 4, 10, "MS0011"},
        {SerialKind::Flash, "NODIGITS", 1, "NODIGITS", 0, 0, "NODIGITS"},
        {SerialKind::Flash, "", 1, "", 0, 0, ""},
        {SerialKind::Flash,
         "\xe4\xb8\xad"
         "12",
         1, "\xe4\xb8\xad", 2, 12,
         "\xe4\xb8\xad"
         "13"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial);
        SerialStream s;
        int64_t value = -1;
        std::string error;
        ASSERT_TRUE(ParseSerial(c.kind, c.serial, c.mode, s, value, error)) << error;
        EXPECT_EQ(s.prefix, c.prefix);
        EXPECT_EQ(s.digits, c.digits);
        EXPECT_EQ(s.radix, c.mode == 2 ? 16 : 10);
        EXPECT_EQ(value, c.value);
        if (c.digits > 0 && value + 1 < s.Capacity()) {
            EXPECT_EQ(s.Format(value + 1), c.next);
        }
    }
    SerialStream s;
    int64_t value = 0;
    std::string error;
    EXPECT_FALSE(ParseSerial(SerialKind::Flash, "SN1234567890123456789", 1, s, value, error));
    EXPECT_NE(error.find("at most 18"), std::string::npos) << error;
    EXPECT_FALSE(ParseSerial(SerialKind::Flash, "SN\t01", 1, s, value, error));
    EXPECT_NE(error.find("tab"), std::string::npos) << error;
}

class SerialLeasesTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string error = db_.Create();
        QMV_NEED_PG(error);
    }
    SerialLeases::Options Options(const std::string& journal, const std::string& station,
                                  int64_t block, bool prefetch = false) {
        SerialLeases::Options o;
        o.conninfo = db_.Conninfo();
        o.journalPath = dir_.File(journal);
        o.stationId = station;
        o.block = block;
        o.connectTimeoutSeconds = 2;
        o.retryMs = 50;
        o.prefetch = prefetch;
        o.announce = told_.Callback();
        return o;
    }
    // The next number after `current`, or "" with the error in `error_`.
    std::string Next(SerialLeases& leases, const std::string& current,
                     SerialKind kind = SerialKind::Flash, int mode = 1) {
        error_.clear();
        return leases.NextSerial(kind, current, mode, error_).value_or("");
    }
    TestDatabase db_;
    ScratchDir dir_;
    Told told_;
    std::string error_;
};

TEST_F(SerialLeasesTest, NumbersComeFromBlocksLeasedAndJournaled) {
    SerialLeases leases(Options("a.leases", "ST-A", 3));
    std::string sn = "SN000000";
    std::vector<std::string> issued;
    for (int i = 0; i < 7; ++i) {
        sn = Next(leases, sn);
        ASSERT_NE(sn, "") << error_;
        issued.push_back(sn);
    }
    EXPECT_EQ(issued, (std::vector<std::string>{"SN000001", "SN000002", "SN000003", "SN000004",
                                                "SN000005", "SN000006", "SN000007"}));
    Pg pg(db_.Conninfo());
    EXPECT_EQ(pg.Rows("SELECT first_value, end_value, station_id FROM serial_leases ORDER BY id"),
              (std::vector<Row>{{"1", "4", "ST-A"}, {"4", "7", "ST-A"}, {"7", "10", "ST-A"}}));
    EXPECT_EQ(pg.Rows("SELECT kind, prefix, digits, radix, next_value, updated_by FROM "
                      "serial_streams"),
              (std::vector<Row>{{"flash", "SN", "6", "10", "10", "ST-A"}}));
    // Mode 2 counts in hexadecimal, in a stream of its own.
    EXPECT_EQ(Next(leases, "EE00FF", SerialKind::Eeprom, 2), "EE0100");
    EXPECT_EQ(Next(leases, "EE0100", SerialKind::Eeprom, 2), "EE0101");
    EXPECT_EQ(pg.One("SELECT count(*) FROM serial_streams"), "2");
}

// The journal keeps the lease: a station started again goes on with the
// rest of its block without a new lease, never below what it issued.
TEST_F(SerialLeasesTest, AStationStartedAgainGoesOnWithItsBlock) {
    {
        SerialLeases leases(Options("a.leases", "ST-A", 10));
        EXPECT_EQ(Next(leases, "SN0000"), "SN0001");
        EXPECT_EQ(Next(leases, "SN0001"), "SN0002");
    }
    Pg pg(db_.Conninfo());
    {
        // config.ini lost its last number (a killed station that never saved
        // it): the journal knows better.
        SerialLeases leases(Options("a.leases", "ST-A", 10));
        EXPECT_EQ(Next(leases, "SN0000"), "SN0003");
        const auto held = leases.HoldingOf({"flash", "SN", 4, 10});
        ASSERT_TRUE(held);
        EXPECT_EQ(held->next, 4);
        EXPECT_EQ(held->highest, 11);
    }
    EXPECT_EQ(pg.One("SELECT count(*) FROM serial_leases"), "1");
    // A station whose journal is gone leases anew: the rest of its block is
    // skipped, never issued again.
    std::filesystem::remove(dir_.File("a.leases"));
    SerialLeases leases(Options("a.leases", "ST-A", 10));
    EXPECT_EQ(Next(leases, "SN0003"), "SN0011");
}

// A journal line cut short by a crash is ignored, and the next line starts
// on a line of its own.
TEST_F(SerialLeasesTest, ATornJournalLineIsIgnored) {
    {
        SerialLeases leases(Options("a.leases", "ST-A", 10));
        EXPECT_EQ(Next(leases, "SN0000"), "SN0001");
    }
    std::ofstream(dir_.File("a.leases"), std::ios::app) << "USED\tflash\tSN\t4\t10\t9";
    {
        SerialLeases leases(Options("a.leases", "ST-A", 10));
        EXPECT_EQ(Next(leases, "SN0001"), "SN0002");
    }
    SerialLeases leases(Options("a.leases", "ST-A", 10));
    EXPECT_EQ(Next(leases, "SN0002"), "SN0003");
}

// Two stations with the same images leasing from the same stream at the
// same time never issue the same number.
TEST_F(SerialLeasesTest, TwoStationsAtOnceNeverIssueTheSameNumber) {
    constexpr int kEach = 120;
    SerialLeases a(Options("a.leases", "ST-A", 7, true));
    SerialLeases b(Options("b.leases", "ST-B", 7, true));
    std::vector<std::string> fromA, fromB;
    const auto run = [&](SerialLeases& leases, std::vector<std::string>& out) {
        std::string sn = "SN000000";
        std::string error;
        for (int i = 0; i < kEach; ++i) {
            const auto next = leases.NextSerial(SerialKind::Flash, sn, 1, error);
            if (!next) {
                ADD_FAILURE() << error;
                return;
            }
            sn = *next;
            out.push_back(sn);
        }
    };
    std::thread ta([&] { run(a, fromA); });
    std::thread tb([&] { run(b, fromB); });
    ta.join();
    tb.join();
    ASSERT_EQ(fromA.size(), static_cast<size_t>(kEach));
    ASSERT_EQ(fromB.size(), static_cast<size_t>(kEach));
    std::set<std::string> all(fromA.begin(), fromA.end());
    all.insert(fromB.begin(), fromB.end());
    EXPECT_EQ(all.size(), static_cast<size_t>(2 * kEach));
    // Each station's numbers rise.
    for (const auto* list : {&fromA, &fromB}) {
        for (size_t i = 1; i < list->size(); ++i) {
            EXPECT_LT((*list)[i - 1], (*list)[i]);
        }
    }
    // The leases given out never overlap.
    Pg pg(db_.Conninfo());
    EXPECT_EQ(pg.One("SELECT count(*) FROM serial_leases x JOIN serial_leases y ON x.id < y.id "
                     "AND x.first_value < y.end_value AND y.first_value < x.end_value"),
              "0");
    EXPECT_EQ(pg.One("SELECT count(DISTINCT station_id) FROM serial_leases"), "2");
}

// An EEPROM image whose information block holds the serial number.
std::vector<uint8_t> EepromImage(const std::string& serial) {
    std::vector<uint8_t> image(128, 0xFF);
    image[0] = 0x55;
    image[1] = 0xAA;
    image[8] = 37 + 40;
    size_t pos = 9;
    for (const std::string& s : {std::string("Maker"), std::string("Reader"), serial}) {
        image[pos++] = static_cast<uint8_t>(s.size() + 2);
        image[pos++] = 3;
        for (const char c : s) {
            image[pos++] = static_cast<uint8_t>(c);
        }
    }
    return image;
}

// The lease used up with the line database down: no number, and a line
// that says why.
TEST(SerialLeasesServer, UsedUpWithTheDatabaseDownIssuesNothing) {
    PgServer server;
    const std::string started = StartLineServer(server);
    QMV_NEED_PG(started);
    ScratchDir dir;
    Told told;
    SerialLeases::Options o;
    o.conninfo = server.Conninfo() + " password='Secr3t!'";
    o.journalPath = dir.File("serials.leases");
    o.stationId = "ST-A";
    o.block = 2;
    o.connectTimeoutSeconds = 2;
    o.retryMs = 50;
    o.prefetch = false;
    o.announce = told.Callback();
    SerialLeases leases(o);
    std::string error;
    EXPECT_EQ(leases.NextSerial(SerialKind::Flash, "SN0000", 1, error).value_or(""), "SN0001");
    ASSERT_TRUE(server.Stop());
    // What is left of the block is still issued.
    EXPECT_EQ(leases.NextSerial(SerialKind::Flash, "SN0001", 1, error).value_or(""), "SN0002");
    const auto none = leases.NextSerial(SerialKind::Flash, "SN0002", 1, error);
    EXPECT_FALSE(none.has_value());
    EXPECT_NE(error.find("FLASH SN####: no serial number is left in this station's lease"),
              std::string::npos)
        << error;
    EXPECT_NE(error.find("cannot be reached"), std::string::npos) << error;
    EXPECT_NE(error.find("no number is issued"), std::string::npos) << error;
    EXPECT_EQ(error.find("Secr3t"), std::string::npos) << error;
    ASSERT_FALSE(told.Texts().empty());
    EXPECT_EQ(told.Texts().back(), error);

    // Through the chip-programming settings: the image is not handed out,
    // and the number stays where it was.
    ImageSettings dlg;
    dlg.m_eepromImage = EepromImage("SN0002");
    dlg.m_strEepromSn = "SN0002";
    dlg.m_nEepromSnMode = 1;
    dlg.SetSerialLeaseSource(&leases);
    EXPECT_EQ(dlg.IssueEepromSerial(), nullptr);
    EXPECT_EQ(dlg.m_strEepromSn, "SN0002");

    // Back: the next block, and the numbers go on.
    ASSERT_EQ(server.Start(), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // past the retry pause
    EXPECT_EQ(leases.NextSerial(SerialKind::Flash, "SN0002", 1, error).value_or(""), "SN0003")
        << error;
    // (The EEPROM's numbers are a stream of their own.)
    EXPECT_NE(dlg.IssueEepromSerial(), nullptr);
    EXPECT_EQ(dlg.m_strEepromSn, "SN0003");
}

// A stream row set back by hand below what this station holds is refused.
TEST_F(SerialLeasesTest, AStreamSetBackIsRefused) {
    SerialLeases leases(Options("a.leases", "ST-A", 5));
    std::string sn = "SN0000";
    for (int i = 0; i < 5; ++i) {
        sn = Next(leases, sn);
    }
    EXPECT_EQ(sn, "SN0005");
    Pg pg(db_.Conninfo());
    ASSERT_EQ(pg.Exec("UPDATE serial_streams SET next_value = 3"), "");
    EXPECT_EQ(Next(leases, sn), "");
    EXPECT_NE(error_.find("stands at SN0003, below SN0006"), std::string::npos) << error_;
    EXPECT_NE(error_.find("refused"), std::string::npos) << error_;
    EXPECT_NE(error_.find("next_value to at least 6"), std::string::npos) << error_;
    // A station of its own, that never held this stream, is refused too: the
    // line database remembers the leases it gave.
    SerialLeases other(Options("b.leases", "ST-B", 5));
    EXPECT_EQ(Next(other, "SN0000"), "");
    EXPECT_NE(error_.find("below the leases it gave (up to SN0005)"), std::string::npos) << error_;
    // Set right again, both go on.
    ASSERT_EQ(pg.Exec("UPDATE serial_streams SET next_value = 6"), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // past the retry pause
    EXPECT_EQ(Next(leases, sn), "SN0006") << error_;
    EXPECT_EQ(Next(other, "SN0000"), "SN0011") << error_;
}

// Set back below both this station's numbers and another station's later
// lease: the one limit that fixes it is named at once.
TEST_F(SerialLeasesTest, AStreamSetBackNamesTheLimitThatFixesItAtOnce) {
    SerialLeases a(Options("a.leases", "ST-A", 5));
    SerialLeases b(Options("b.leases", "ST-B", 5));
    std::string sn = "SN0000";
    for (int i = 0; i < 5; ++i) {
        sn = Next(a, sn);
    }
    ASSERT_EQ(sn, "SN0005");
    ASSERT_EQ(Next(b, "SN0000"), "SN0006");  // B leases 6 to 10
    Pg pg(db_.Conninfo());
    ASSERT_EQ(pg.Exec("UPDATE serial_streams SET next_value = 3"), "");
    EXPECT_EQ(Next(a, sn), "");
    EXPECT_NE(error_.find("stands at SN0003, below SN0006 that this station has already leased "
                          "or issued and below the leases it gave (up to SN0010); the row was "
                          "set back and is refused: set next_value to at least 11"),
              std::string::npos)
        << error_;
    ASSERT_EQ(pg.Exec("UPDATE serial_streams SET next_value = 11"), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // past the retry pause
    EXPECT_EQ(Next(a, sn), "SN0011") << error_;
}

// Numbers this station issued before it joined the line are not issued again.
TEST_F(SerialLeasesTest, AStreamBehindTheStationsOwnNumbersIsRefused) {
    SerialLeases a(Options("a.leases", "ST-A", 5));
    EXPECT_EQ(Next(a, "SN0000"), "SN0001");
    SerialLeases b(Options("b.leases", "ST-B", 5));
    EXPECT_EQ(Next(b, "SN0500"), "");
    EXPECT_NE(error_.find("below SN0501"), std::string::npos) << error_;
}

TEST_F(SerialLeasesTest, AStreamNeverStartsAgain) {
    SerialLeases leases(Options("a.leases", "ST-A", 100));
    EXPECT_EQ(Next(leases, "SN97"), "SN98");
    EXPECT_EQ(Next(leases, "SN98"), "SN99");
    EXPECT_EQ(Next(leases, "SN99"), "");
    EXPECT_NE(error_.find("is used up (all 100 numbers are leased)"), std::string::npos) << error_;
}

// A number without counting digits stays as it is and needs no lease.
TEST_F(SerialLeasesTest, ANumberWithoutDigitsNeedsNoLease) {
    SerialLeases leases(Options("a.leases", "ST-A", 5));
    EXPECT_EQ(Next(leases, "FIXED-SN"), "FIXED-SN");
    Pg pg(db_.Conninfo());
    EXPECT_EQ(pg.One("SELECT count(*) FROM serial_leases"), "0");
}

// The next block is leased in the background before the current one runs
// out.
TEST_F(SerialLeasesTest, TheNextBlockIsLeasedBeforeItIsNeeded) {
    SerialLeases leases(Options("a.leases", "ST-A", 8, true));
    std::string sn = "SN0000";
    for (int i = 0; i < 6; ++i) {
        sn = Next(leases, sn);
    }
    Pg pg(db_.Conninfo());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pg.One("SELECT count(*) FROM serial_leases") != "2" &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(pg.Rows("SELECT first_value, end_value FROM serial_leases ORDER BY id"),
              (std::vector<Row>{{"1", "9"}, {"9", "17"}}));
    for (int i = 0; i < 4; ++i) {
        sn = Next(leases, sn);
    }
    EXPECT_EQ(sn, "SN0010");
}

// Waits until the line database holds `n` leases (far beyond what it needs).
bool AwaitLeases(Pg& pg, const std::string& n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pg.One("SELECT count(*) FROM serial_leases") != n &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pg.One("SELECT count(*) FROM serial_leases") == n;
}

SerialLeases::Options ServerOptions(const PgServer& server, const ScratchDir& dir, Told& told,
                                    int64_t block) {
    SerialLeases::Options o;
    o.conninfo = server.Conninfo();
    o.journalPath = dir.File("serials.leases");
    o.stationId = "ST-A";
    o.block = block;
    o.connectTimeoutSeconds = 1;
    o.answerBoundMs = 1500;
    o.retryMs = 50;
    o.announce = told.Callback();
    return o;
}

// The line database stops answering (its processes stopped where they
// stand) after a block was leased: the numbers held are issued, then a
// number that cannot come fails at once instead of waiting for the server,
// the operator hears it once however many readers ask, and the leases end
// without waiting for the server either.
TEST(SerialLeasesServer, AServerThatDoesNotAnswerIsNotWaitedFor) {
    PgServer server;
    const std::string started = StartLineServer(server);
    QMV_NEED_PG(started);
    ScratchDir dir;
    Told told;
    std::string error;
    {
        SerialLeases leases(ServerOptions(server, dir, told, 3));
        EXPECT_EQ(leases.NextSerial(SerialKind::Flash, "SN0000", 1, error).value_or(""), "SN0001")
            << error;
        ASSERT_TRUE(server.Freeze(true));
        EXPECT_EQ(leases.NextSerial(SerialKind::Flash, "SN0001", 1, error).value_or(""), "SN0002");
        EXPECT_EQ(leases.NextSerial(SerialKind::Flash, "SN0002", 1, error).value_or(""), "SN0003");
        for (int reader = 0; reader < 20; ++reader) {
            EXPECT_FALSE(leases.NextSerial(SerialKind::Flash, "SN0003", 1, error).has_value());
            EXPECT_NE(error.find("no serial number is left in this station's lease"),
                      std::string::npos)
                << error;
            EXPECT_NE(
                error.find("line database postgres@" + server.Dir() + "/postgres does not answer"),
                std::string::npos)
                << error;
        }
        EXPECT_EQ(told.Count("no serial number is left"), 1u);
    }
    server.Freeze(false);
    Pg pg(server.Conninfo());
    EXPECT_EQ(pg.Rows("SELECT first_value, end_value FROM serial_leases ORDER BY id"),
              (std::vector<Row>{{"1", "4"}}));
}

// The hand-over asks first whether a number is on its way: yes while the
// lease is under way and the line database has not been silent too long,
// no once it has (the reader is then failed at once rather than waited
// for), and no once the number is there.
TEST(SerialLeasesServer, ANumberIsPendingOnlyWhileTheLineDatabaseAnswers) {
    PgServer server;
    const std::string started = StartLineServer(server);
    QMV_NEED_PG(started);
    ScratchDir dir;
    Told told;
    SerialLeases::Options o = ServerOptions(server, dir, told, 1);
    o.prefetch = false;
    o.waitMs = 100;  // silence of half a second at the least
    SerialLeases leases(o);
    std::string error;
    EXPECT_EQ(leases.NextSerial(SerialKind::Flash, "SN0000", 1, error).value_or(""), "SN0001")
        << error;
    ASSERT_TRUE(server.Freeze(true));
    EXPECT_TRUE(leases.Pending(SerialKind::Flash, "SN0001", 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_FALSE(leases.Pending(SerialKind::Flash, "SN0001", 1));
    EXPECT_FALSE(leases.NextSerial(SerialKind::Flash, "SN0001", 1, error).has_value());
    EXPECT_NE(error.find("does not answer"), std::string::npos) << error;
    server.Freeze(false);
    Pg pg(server.Conninfo());
    ASSERT_TRUE(AwaitLeases(pg, "2"));
    EXPECT_FALSE(leases.Pending(SerialKind::Flash, "SN0001", 1));
    EXPECT_EQ(leases.NextSerial(SerialKind::Flash, "SN0001", 1, error).value_or(""), "SN0002")
        << error;
    // Nothing counts in a number without digits, so nothing is pending.
    EXPECT_FALSE(leases.Pending(SerialKind::Flash, "FIXED", 1));
}

// A stream leased first by the background thread, while no number of it is
// held (the line database unreachable at the first reader, the images' own
// streams leased ahead at the start), begins at the station's next number:
// never below the numbers the station issued on its own.
TEST(SerialLeasesServer, ANewStreamBeginsAtTheStationsNextNumber) {
    PgServer server;
    const std::string started = StartLineServer(server);
    QMV_NEED_PG(started);
    ASSERT_TRUE(server.Stop());
    ScratchDir dir;
    Told told;
    SerialLeases leases(ServerOptions(server, dir, told, 10));
    std::string error;
    EXPECT_FALSE(leases.NextSerial(SerialKind::Flash, "SN0150", 1, error).has_value());
    EXPECT_NE(error.find("cannot be reached"), std::string::npos) << error;
    leases.LeaseAhead(SerialKind::Eeprom, "EE0041", 1);
    ASSERT_EQ(server.Start(), "");
    Pg pg(server.Conninfo());
    ASSERT_TRUE(AwaitLeases(pg, "2"));
    EXPECT_EQ(pg.Rows("SELECT kind, first_value, end_value FROM serial_leases ORDER BY kind"),
              (std::vector<Row>{{"eeprom", "42", "52"}, {"flash", "151", "161"}}));
    EXPECT_EQ(leases.NextSerial(SerialKind::Flash, "SN0150", 1, error).value_or(""), "SN0151")
        << error;
    EXPECT_EQ(leases.NextSerial(SerialKind::Eeprom, "EE0041", 1, error).value_or(""), "EE0042")
        << error;
    // Said once that it failed, and once that it is over.
    EXPECT_EQ(told.Count("no serial number is left"), 1u);
    EXPECT_EQ(told.Count("FLASH SN####: serial numbers are leased from the line database"), 1u);
}

}  // namespace
}  // namespace qmv::linedb::test
