// Whole stations that program every reader's FLASH and EEPROM with serial
// numbers on a simulated line, run as an operator runs them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "E2eSupport.h"
#include "RecordRows.h"

namespace qmv::e2e {
namespace {

using ChipProgramming = Line;

// The serial number of an information block in a chip memory file of the
// world: the strings' third entry.
std::string SerialAt(const std::string& bytes, size_t at) {
    if (bytes.size() < at + 9 || static_cast<uint8_t>(bytes[at]) != 0x55) {
        return {};
    }
    size_t pos = at + 9;
    std::string s;
    for (int entry = 0; entry < 3 && pos + 2 <= bytes.size(); ++entry) {
        const size_t len = static_cast<uint8_t>(bytes[pos]);
        if (len < 2 || pos + len > bytes.size()) {
            return {};
        }
        s = bytes.substr(pos + 2, len - 2);
        pos += len;
    }
    return s;
}

// The FLASH serial numbers the panels showed ("- Update SN : SN000003").
std::vector<std::string> ShownSerials(const std::string& out,
                                      const std::string& serial = R"(SN\d{6})") {
    std::vector<std::string> found;
    const std::regex shown("- Update SN : (" + serial + ")");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), shown);
         it != std::sregex_iterator(); ++it) {
        found.push_back((*it)[1].str());
    }
    return found;
}

// The FLASH serial numbers of the readers whose pass the panels showed: each
// panel's last "- Update SN" line before its pass line.
std::vector<std::string> PassedSerials(const std::string& out) {
    std::vector<std::string> passed;
    std::map<std::string, std::string> lastShown;  // panel prefix -> serial
    const std::regex line(R"((\[\d\])  (?:- Update SN : (SN\d{6})|(--- Test Pass\. ---)))");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
         ++it) {
        if ((*it)[2].matched) {
            lastShown[(*it)[1].str()] = (*it)[2].str();
        } else if (lastShown.contains((*it)[1].str())) {
            passed.push_back(lastShown[(*it)[1].str()]);
        }
    }
    return passed;
}

class ChipProgrammingLine : public ChipProgramming {
protected:
    void WriteImagesAndConfig(const std::string& extraFlashKeys = "",
                              const std::string& stationKeys = "",
                              const std::string& flashSerial = "SN000000", int flashMode = 1) {
        std::vector<char> flash(8192, static_cast<char>(0x5C));
        PutInfoBlock(flash, flash.size() - 256, "SN000000");
        std::ofstream(Station() + "/flash.bin", std::ios::binary).write(flash.data(), 8192);
        std::vector<char> eeprom(128, static_cast<char>(0xFF));
        PutInfoBlock(eeprom, 0, "EE000000");
        std::ofstream(Station() + "/eeprom.bin", std::ios::binary).write(eeprom.data(), 128);
        cards_ = "";
        Configure(8, stationKeys, "",
                  "[QMV EFFFEE]\r\nUpdate FLASH=1\r\nFLASH File=flash.bin\r\n"
                  "FLASH Serial Number=" +
                      flashSerial + "\r\nFF SNMode=" + std::to_string(flashMode) + "\r\n" +
                      extraFlashKeys +
                      "Update EEPROM=1\r\nEEPROM File=eeprom.bin\r\n"
                      "EEPROM Serial Number=EE000000\r\nEE SNMode=1\r\n");
    }
    // Two readers plugged and tested, each failing at its FLASH update for
    // want of a number: nothing written to its chip, no number recorded.
    Finished RunTwoReadersWithoutANumber() {
        MakeWorld(8);
        for (int port = 1; port <= 2; ++port) {
            Plug(port);
        }
        const std::vector<std::string> chipsBefore = ChipSerials();
        const Finished r = Run({"--auto-operator", "none", "--max-readers", "2"});
        EXPECT_FALSE(r.timedOut) << r.out;
        EXPECT_EQ(Count(r.out, "*** Test Fail!!! ***"), 2u) << r.out;
        EXPECT_EQ(Count(r.out, "*  No Serial Number Available!"), 2u) << r.out;
        EXPECT_EQ(Count(r.out, "- Update SN"), 0u) << r.out;
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("result code 45025"), std::string::npos) << r.err;
        EXPECT_EQ(ChipSerials(), chipsBefore);
        const std::vector<RecordRow> rows = ReadRecordRows(Station() + "/records.db");
        EXPECT_EQ(rows.size(), 2u);
        for (const RecordRow& row : rows) {
            EXPECT_EQ(row.verdict, "fail");
            EXPECT_EQ(row.resultCode, 45025);
            EXPECT_TRUE(row.serials.empty());
        }
        return r;
    }
    // The FLASH serial number each reader of the world holds.
    std::vector<std::string> ChipSerials() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(World() + "/readers")) {
            out.push_back(SerialAt(ReadAll(e.path().string() + "/flash.bin"), 8192 - 256));
        }
        return out;
    }
};

// A station killed at any moment of a programming run and started again
// never issues a number twice: the readers still plugged in are programmed
// anew with numbers after every one the killed run issued. Killed while a
// reader is away after its reset, that reader comes back all the same.
TEST_F(ChipProgrammingLine, AStationKilledMidRunNeverIssuesANumberTwice) {
    for (const bool duringReset : {false, true}) {
        SCOPED_TRACE(duringReset ? "while a reader is away after its reset" : "at a random moment");
        fs::remove_all(World());
        fs::remove_all(Station());
        fs::create_directories(Station());
        WriteImagesAndConfig();
        MakeWorld(8);
        // Resets long enough (100 ms at the time scale) to kill the station
        // while the reader is away.
        Sim({"settings", World(), "--reset-ms", "2000"});
        for (int port = 1; port <= 8; ++port) {
            Plug(port);
        }
        // (--duration bounds a run that waits for a reader that never returns.)
        auto first = Start({"--auto-operator", "none", "--max-readers", "8", "--duration", "600"});
        if (duringReset) {
            ASSERT_TRUE(first->WaitForText("- Test 01 - Reset Device")) << first->Output();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } else {
            std::random_device seed;
            const unsigned delayMs = std::uniform_int_distribution<unsigned>(0, 2500)(seed);
            SCOPED_TRACE("killed after " + std::to_string(delayMs) + " ms");
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        }
        first->Signal(SIGKILL);
        const Finished killed = first->Finish();
        // Every verdict it showed was on disk first, with its serial numbers.
        const std::vector<RecordRow> killedRows = ReadRecordRows(Station() + "/records.db");
        size_t recordedPasses = 0;
        std::set<std::string> recordedSerials;
        for (const RecordRow& row : killedRows) {
            recordedPasses += row.verdict == "pass" ? 1 : 0;
            for (const auto& [kind, value] : row.serials) {
                if (kind == "flash") {
                    recordedSerials.insert(value);
                }
            }
        }
        EXPECT_GE(recordedPasses, Count(killed.out, "--- Test Pass. ---"));
        EXPECT_GE(killedRows.size(), Count(killed.out, "--- Test Pass. ---") +
                                         Count(killed.out, "*** Test Fail!!! ***"));
        for (const std::string& sn : PassedSerials(killed.out)) {
            EXPECT_TRUE(recordedSerials.contains(sn)) << sn;
        }

        const Finished r =
            Run({"--auto-operator", "none", "--max-readers", "8", "--duration", "600"});
        ASSERT_FALSE(r.timedOut) << r.out;
        EXPECT_EQ(Count(r.out, "--- Test Pass. ---"), 8u) << r.out;
        const std::vector<std::string> before = ShownSerials(killed.out);
        const std::vector<std::string> after = ShownSerials(r.out);
        EXPECT_EQ(after.size(), 8u);
        std::set<std::string> all(before.begin(), before.end());
        for (const std::string& sn : after) {
            EXPECT_TRUE(all.insert(sn).second) << sn << " issued twice";
            for (const std::string& old : before) {
                EXPECT_GT(sn, old);
            }
        }
        const std::vector<std::string> chips = ChipSerials();
        EXPECT_EQ(std::set<std::string>(chips.begin(), chips.end()).size(), 8u);
    }
}

TEST_F(ChipProgrammingLine, EightReadersGetTheirOwnSerialNumbers) {
    // A device tool that notes each run (the station's word size picks the
    // folder; both get it).
    for (const char* dir : {"/DriverBin_64bit", "/DriverBin_32bit"}) {
        fs::create_directories(Station() + dir);
        const std::string tool = Station() + dir + "/drvtool";
        std::ofstream(tool) << "#!/bin/sh\necho \"$@\" >> \"" << Station() << "/drvtool.runs\"\n";
        fs::permissions(tool, fs::perms::owner_all, fs::perm_options::add);
    }
    WriteImagesAndConfig("FF DelEnum=1\r\nFF Vid=6699\r\nFF Pid=451\r\nDelEnum Count=3\r\n");
    MakeWorld(8);
    for (int port = 1; port <= 8; ++port) {
        Plug(port);
    }
    const Finished r = Run({"--auto-operator", "none", "--max-readers", "8"});
    ASSERT_FALSE(r.timedOut) << r.out;
    EXPECT_EQ(Count(r.out, "--- Test Pass. ---"), 8u) << r.out;
    EXPECT_EQ(Count(r.out, "Test Fail"), 0u) << r.out;
    EXPECT_EQ(r.status, 0) << r.err;

    // Each reader's chip memories in the world hold its numbers.
    std::set<std::string> flashSerials;
    std::set<std::string> eepromSerials;
    for (const auto& e : fs::directory_iterator(World() + "/readers")) {
        const std::string chipFlash = ReadAll(e.path().string() + "/flash.bin");
        const std::string chipEeprom = ReadAll(e.path().string() + "/eeprom.bin");
        const std::string fsn = SerialAt(chipFlash, 8192 - 256);
        const std::string esn = SerialAt(chipEeprom, 0);
        EXPECT_FALSE(fsn.empty()) << e.path();
        flashSerials.insert(fsn);
        eepromSerials.insert(esn);
    }
    std::set<std::string> wantFlash;
    std::set<std::string> wantEeprom;
    for (int n = 1; n <= 8; ++n) {
        wantFlash.insert("SN00000" + std::to_string(n));
        wantEeprom.insert("EE00000" + std::to_string(n));
    }
    EXPECT_EQ(flashSerials, wantFlash);
    EXPECT_EQ(eepromSerials, wantEeprom);
    // Each reader's record names the two numbers it was given.
    std::set<std::string> recordedFlash;
    std::set<std::string> recordedEeprom;
    const std::vector<RecordRow> rows = ReadRecordRows(Station() + "/records.db");
    ASSERT_EQ(rows.size(), 8u);
    for (const RecordRow& row : rows) {
        EXPECT_EQ(row.verdict, "pass");
        ASSERT_EQ(row.serials.size(), 2u);
        EXPECT_EQ(row.serials[0].first, "flash");
        EXPECT_EQ(row.serials[1].first, "eeprom");
        recordedFlash.insert(row.serials[0].second);
        recordedEeprom.insert(row.serials[1].second);
    }
    EXPECT_EQ(recordedFlash, wantFlash);
    EXPECT_EQ(recordedEeprom, wantEeprom);
    // The panels showed them, and config.ini keeps the last one issued.
    for (const std::string& sn : wantFlash) {
        EXPECT_EQ(Count(r.out, sn), 1u) << sn << "\n" << r.out;
    }
    const std::string ini = ReadAll(Station() + "/config.ini");
    EXPECT_NE(ini.find("FLASH Serial Number=SN000008\r\n"), std::string::npos) << ini;
    EXPECT_NE(ini.find("EEPROM Serial Number=EE000008\r\n"), std::string::npos) << ini;
    // The entries of the programmed model go after every third reader.
    EXPECT_EQ(ReadAll(Station() + "/drvtool.runs"),
              "zu_remove USB*Vid_1A2B*Pid_01C3*\nzu_remove USB*Vid_1A2B*Pid_01C3*\n");
}

// A station of a line whose line database cannot be reached has no leased
// numbers to give: each reader fails at its FLASH update with a line that
// says so, its chip keeps what it had, its record names no number, and no
// number is counted on in config.ini. Testing goes on with the next reader.
TEST_F(ChipProgrammingLine, WithNoLeasedNumberTheUpdateFailsAndTheChipIsLeftAlone) {
    WriteImagesAndConfig("", "Line Database=postgresql:///line?host=" + Station() +
                                 "/no-such-socket-dir&connect_timeout=2\r\n");
    const Finished r = RunTwoReadersWithoutANumber();
    EXPECT_EQ(Count(r.out, "No Serial Number Available!"), 2u) << r.out;
    // The frame says why.
    EXPECT_NE(r.out.find("no serial number is left in this station's lease"), std::string::npos)
        << r.out;
    const std::string ini = ReadAll(Station() + "/config.ini");
    EXPECT_NE(ini.find("FLASH Serial Number=SN000000\r\n"), std::string::npos) << ini;
    EXPECT_NE(ini.find("EEPROM Serial Number=EE000000\r\n"), std::string::npos) << ini;
}

// A stop while eight readers are being programmed (their resets under way):
// each reader either finishes with its verdict or is cancelled with "User
// Cancel!", recorded as cancelled. No hardware fault code reaches a record or
// the exit status, and no reader plugged after the stop began is touched.
TEST_F(ChipProgrammingLine, AStopMidProgrammingCancelsTheReadersItCutsShort) {
    WriteImagesAndConfig();
    MakeWorld(8);
    Sim({"settings", World(), "--reset-ms", "3000"});
    for (int port = 1; port <= 8; ++port) {
        Plug(port);
    }
    auto station = Start({"--auto-operator", "none", "--duration", "600"});
    ASSERT_TRUE(station->WaitUntil([](const std::string& out) {
        return Count(out, "- Reset Device") >= 4;
    })) << station->Output();
    station->Signal(SIGTERM);
    ASSERT_TRUE(station->WaitForText("Stopping the station...")) << station->Output();
    const std::string late = Sim({"swap", World(), "--hub", "1", "--port", "8"});
    const Finished r = station->Finish();
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(LastLine(r.err), "result code 0") << r.err;
    const std::vector<RecordRow> rows = ReadRecordRows(Station() + "/records.db");
    EXPECT_LE(rows.size(), 8u);
    size_t cancelled = 0;
    for (const RecordRow& row : rows) {
        if (row.verdict == "cancel") {
            ++cancelled;
            EXPECT_EQ(row.resultCode, 43804) << row.resultText;
        } else {
            EXPECT_EQ(row.verdict, "pass") << row.resultCode << " " << row.resultText;
        }
    }
    EXPECT_GE(cancelled, 1u);
    // The reader plugged after the stop began was never programmed.
    std::string lateId = late;
    while (!lateId.empty() && lateId.back() == '\n') {
        lateId.pop_back();
    }
    EXPECT_EQ(SerialAt(ReadAll(World() + "/readers/" + lateId + "/flash.bin"), 8192 - 256), "");
}

// Environment variables of the processes started while it lives (the
// station only, not qmv-sim), the values before it back at the end.
class ScopedEnv {
public:
    ScopedEnv(std::initializer_list<std::pair<const char*, std::string>> vars) {
        for (const auto& [name, value] : vars) {
            const char* old = std::getenv(name);
            old_.emplace_back(name,
                              old != nullptr ? std::optional<std::string>(old) : std::nullopt);
            ::setenv(name, value.c_str(), 1);
        }
    }
    ~ScopedEnv() {
        for (const auto& [name, value] : old_) {
            if (value) {
                ::setenv(name, value->c_str(), 1);
            } else {
                ::unsetenv(name);
            }
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::vector<std::pair<const char*, std::optional<std::string>>> old_;
};

// Mode 3 numbers never repeat and never go back, whatever the station's clock
// does between two readers: the autumn clock change (02:10 CEST, then an hour
// later 02:00 CET), a clock set back by hand, and a restart with the clock
// set back and the number set anew (as choosing mode 3 on the sheet does).
// Four readers are dispatched at once before the change (several within one
// second) and four after it.
TEST_F(ChipProgrammingLine, DateAndTimeNumbersNeverRepeatWhenTheClockGoesBack) {
    constexpr std::time_t kCest0210 = 1729987800;  // 2024-10-27 00:10 UTC
    constexpr std::time_t kUtcNoon = 1714564800;   // 2024-05-01 12:00 UTC
    const struct {
        const char* name;
        const char* tz;
        const char* first;  // the number config.ini holds
        std::time_t start;
        long long back;           // the clock moves by this much, in seconds
        bool restart;             // between two runs (else during one)
        const char* renumber;     // the number config.ini holds after the first run
        const char* shownBefore;  // how the first four begin (the clock is the test's)
    } cases[] = {
        {"autumn clock change", "CET-1CEST,M3.5.0,M10.5.0/3", "XXXX20241027015000", kCest0210, 3000,
         false, "", "XXXX2024102702"},
        {"clock set back by hand", "UTC0", "XXXX20240501110000", kUtcNoon, -3600, false, "",
         "XXXX2024050112"},
        {"restart with the clock set back", "UTC0", "XXXX20240501110000", kUtcNoon, -3600, true,
         "XXXX20240501110000", "XXXX2024050112"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(World());
        fs::remove_all(Station());
        fs::create_directories(Station());
        WriteImagesAndConfig("", "", c.first, 3);
        MakeWorld(8);
        const std::string clockFile = base_ + "/clock";
        const auto setClock = [&](std::time_t wall) {
            std::ofstream(clockFile) << wall - std::time(nullptr);
        };
        const auto station = [&](const std::vector<std::string>& args) {
            const char* asan = std::getenv("ASAN_OPTIONS");
            const ScopedEnv env({{"TZ", c.tz},
                                 {"LD_PRELOAD", QMV_TEST_WALL_CLOCK},
                                 {"QMV_TEST_CLOCK_FILE", clockFile},
                                 {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") +
                                                      ":verify_asan_link_order=0"}});
            return Start(args);
        };
        const auto allPassed = [](size_t n) {
            return [n](const std::string& out) { return Count(out, "--- Test Pass. ---") >= n; };
        };
        setClock(c.start);
        for (int port = 1; port <= 4; ++port) {
            Plug(port);
        }
        std::vector<std::string> before;
        std::vector<std::string> after;
        const std::string pattern = R"(\S*\d{14})";
        if (!c.restart) {
            auto run = station({"--auto-operator", "none", "--max-readers", "8"});
            ASSERT_TRUE(run->WaitUntil(allPassed(4))) << run->Output();
            before = ShownSerials(run->Output(), pattern);
            setClock(c.start + c.back);
            for (int port = 5; port <= 8; ++port) {
                Plug(port);
            }
            const Finished r = run->Finish();
            ASSERT_FALSE(r.timedOut) << r.out;
            EXPECT_EQ(Count(r.out, "--- Test Pass. ---"), 8u) << r.out;
            const std::vector<std::string> all = ShownSerials(r.out, pattern);
            ASSERT_EQ(all.size(), 8u) << r.out;
            after.assign(all.begin() + 4, all.end());
        } else {
            const Finished first =
                station({"--auto-operator", "none", "--max-readers", "4"})->Finish();
            ASSERT_FALSE(first.timedOut) << first.out;
            before = ShownSerials(first.out, pattern);
            std::string ini = ReadAll(Station() + "/config.ini");
            const size_t at = ini.find("FLASH Serial Number=");
            ASSERT_NE(at, std::string::npos) << ini;
            ini.replace(at, ini.find("\r\n", at) - at,
                        std::string("FLASH Serial Number=") + c.renumber);
            std::ofstream(Station() + "/config.ini", std::ios::binary) << ini;
            setClock(c.start + c.back);
            for (int port = 1; port <= 4; ++port) {
                Unplug(port);
                Plug(port + 4);
            }
            const Finished second =
                station({"--auto-operator", "none", "--max-readers", "4"})->Finish();
            ASSERT_FALSE(second.timedOut) << second.out;
            EXPECT_EQ(Count(second.out, "--- Test Pass. ---"), 4u) << second.out;
            after = ShownSerials(second.out, pattern);
        }
        ASSERT_EQ(before.size(), 4u);
        ASSERT_EQ(after.size(), 4u);
        for (const std::string& sn : before) {
            EXPECT_EQ(sn.rfind(c.shownBefore, 0), 0u) << sn;
        }
        std::set<std::string> issued(before.begin(), before.end());
        for (const std::string& sn : after) {
            EXPECT_TRUE(issued.insert(sn).second) << sn << " issued twice";
            for (const std::string& old : before) {
                EXPECT_GT(sn, old) << "issued after the clock went back";
            }
        }
        EXPECT_EQ(issued.size(), 8u);
        // The records name eight numbers of their own.
        std::set<std::string> recorded;
        for (const RecordRow& row : ReadRecordRows(Station() + "/records.db")) {
            EXPECT_EQ(row.verdict, "pass");
            for (const auto& [kind, value] : row.serials) {
                if (kind == "flash") {
                    EXPECT_TRUE(recorded.insert(value).second) << value << " recorded twice";
                }
            }
        }
        EXPECT_EQ(recorded, issued);
    }
}

// A counting number that has run through its digits is not started again at
// zero: the readers after the last number fail at their FLASH update with
// "No Serial Number Available!", their chips untouched, and the frame says
// that the numbers are used up. SN Wrap=1 lets them wrap on purpose.
TEST_F(ChipProgrammingLine, CountingNumbersThatRunOutFailTheReadersInsteadOfWrapping) {
    const struct {
        const char* first;
        int mode;
        const char* wrap;
        std::set<std::string> passed;  // the numbers of the readers that pass
    } cases[] = {
        {"SN7", 1, "", {"SN8", "SN9"}},
        {"SNFE", 2, "", {"SNFF"}},
        {"SN8", 1, "SN Wrap=1\r\n", {"SN9", "SN0", "SN1", "SN2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first + std::string(" ") + c.wrap);
        fs::remove_all(World());
        fs::remove_all(Station());
        fs::create_directories(Station());
        WriteImagesAndConfig(c.wrap, "", c.first, c.mode);
        MakeWorld(4);
        for (int port = 1; port <= 4; ++port) {
            Plug(port);
        }
        const std::vector<std::string> chipsBefore = ChipSerials();
        const Finished r = Run({"--auto-operator", "none", "--max-readers", "4"});
        ASSERT_FALSE(r.timedOut) << r.out;
        const size_t failed = 4 - c.passed.size();
        const std::vector<std::string> shown = ShownSerials(r.out, "SN[0-9A-F]+");
        EXPECT_EQ(std::set<std::string>(shown.begin(), shown.end()), c.passed) << r.out;
        EXPECT_EQ(shown.size(), c.passed.size()) << r.out;
        EXPECT_EQ(Count(r.out, "--- Test Pass. ---"), c.passed.size()) << r.out;
        EXPECT_EQ(Count(r.out, "* Error *  No Serial Number Available!"), failed) << r.out;
        const std::string last = failed > 0 ? *c.passed.rbegin() : "";
        if (failed > 0) {
            EXPECT_EQ(Count(r.out, "FLASH serial numbers are used up: " + last), 1u) << r.out;
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("result code 45025"), std::string::npos) << r.err;
            const std::string ini = ReadAll(Station() + "/config.ini");
            EXPECT_NE(ini.find("FLASH Serial Number=" + last + "\r\n"), std::string::npos) << ini;
        } else {
            EXPECT_EQ(Count(r.out, "used up"), 0u) << r.out;
            EXPECT_EQ(r.status, 0) << r.err;
        }
        size_t untouched = 0;
        const std::vector<std::string> chips = ChipSerials();
        for (size_t i = 0; i < chips.size(); ++i) {
            untouched += chips[i] == chipsBefore[i] ? 1 : 0;
        }
        EXPECT_EQ(untouched, failed);
        const std::vector<RecordRow> rows = ReadRecordRows(Station() + "/records.db");
        ASSERT_EQ(rows.size(), 4u);
        std::set<std::string> recorded;
        for (const RecordRow& row : rows) {
            if (row.verdict == "fail") {
                EXPECT_EQ(row.resultCode, 45025);
                EXPECT_TRUE(row.serials.empty());
            }
            for (const auto& [kind, value] : row.serials) {
                if (kind == "flash") {
                    recorded.insert(value);
                }
            }
        }
        EXPECT_EQ(recorded, c.passed);
    }
}

// serials.journal removed under a running station, which is killed later:
// the numbers issued before and after the removal are still known at the
// next start, which issues only numbers after all of them.
TEST_F(ChipProgrammingLine, AJournalRemovedMidRunStillHoldsEveryNumberAtTheNextStart) {
    WriteImagesAndConfig();
    MakeWorld(8);
    for (int port = 1; port <= 4; ++port) {
        Plug(port);
    }
    auto first = Start({"--auto-operator", "none", "--max-readers", "8", "--duration", "600"});
    ASSERT_TRUE(first->WaitForText("- Update SN : SN000004")) << first->Output();
    ASSERT_TRUE(fs::remove(Station() + "/serials.journal"));
    for (int port = 5; port <= 8; ++port) {
        Plug(port);
    }
    ASSERT_TRUE(first->WaitForText("- Update SN : SN000008")) << first->Output();
    first->Signal(SIGKILL);
    const Finished killed = first->Finish();
    EXPECT_NE(killed.out.find("serials.journal was removed or replaced while the station ran"),
              std::string::npos)
        << killed.out;

    const Finished r = Run({"--auto-operator", "none", "--max-readers", "8", "--duration", "600"});
    ASSERT_FALSE(r.timedOut) << r.out;
    EXPECT_EQ(Count(r.out, "--- Test Pass. ---"), 8u) << r.out;
    const std::vector<std::string> after = ShownSerials(r.out);
    ASSERT_EQ(after.size(), 8u) << r.out;
    for (const std::string& sn : after) {
        EXPECT_GT(sn, "SN000008") << sn << " was issued before the kill";
    }
}

// A config.ini that stops loading at a tab-led line in the chip section is
// never run on: the settings after that line (the serial number and its
// mode) would take defaults while the update stays on. The station does not
// start, says which line, programs no chip and leaves the file as it is.
TEST_F(ChipProgrammingLine, AConfigReadInPartProgramsNoChipAndIsKept) {
    WriteImagesAndConfig();
    std::string ini = ReadAll(Station() + "/config.ini");
    ini.insert(ini.find("FLASH Serial Number="), "\tFF VendorOnly=0\r\n");
    std::ofstream(Station() + "/config.ini", std::ios::binary) << ini;
    MakeWorld(8);
    for (int port = 1; port <= 2; ++port) {
        Plug(port);
    }
    const std::vector<std::string> chipsBefore = ChipSerials();
    const Finished r = Run({"--auto-operator", "none", "--max-readers", "2", "--duration", "60"});
    ASSERT_FALSE(r.timedOut) << r.out;
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("cannot use " + Station() +
                         "/config.ini: line 14 (in [QMV EFFFEE]) begins with a tab (0x09)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(Count(r.out, "Update SN"), 0u) << r.out;
    EXPECT_EQ(Count(r.out, "--- Test Pass. ---"), 0u) << r.out;
    EXPECT_EQ(ChipSerials(), chipsBefore);
    EXPECT_EQ(ReadAll(Station() + "/config.ini"), ini);
    EXPECT_FALSE(fs::exists(Station() + "/serials.journal"));
}

// A counting mode with no number to count on from never writes an empty
// serial number into a chip: each reader fails at its update with "No
// Serial Number Available!" and keeps what its chip held; the frame says why
// before the first reader, once.
TEST_F(ChipProgrammingLine, AnEmptyNumberInACountingModeIsNeverWrittenIntoAChip) {
    WriteImagesAndConfig();
    std::string ini = ReadAll(Station() + "/config.ini");
    const std::string numbered = "FLASH Serial Number=SN000000\r\n";
    ini.replace(ini.find(numbered), numbered.size(), "FLASH Serial Number=\r\n");
    std::ofstream(Station() + "/config.ini", std::ios::binary) << ini;
    const Finished r = RunTwoReadersWithoutANumber();
    EXPECT_EQ(Count(r.out,
                    "[frame] FLASH Serial Number is empty, and FF SNMode=1 counts on "
                    "from it"),
              1u)
        << r.out;
}

// A station directory closed to others gets files closed to others: the
// records, the serial journal, the lock and the trace; the logs follow the
// folder they are written to.
TEST_F(ChipProgrammingLine, FilesAreOpenToOthersNoMoreThanTheirFolders) {
    WriteImagesAndConfig("", "[QMV Log]\r\nLogCategory=255\r\n");
    ASSERT_EQ(::chmod(Station().c_str(), 0700), 0);
    ASSERT_EQ(::chmod(Logs().c_str(), 0750), 0);
    MakeWorld(8);
    for (int port = 1; port <= 2; ++port) {
        Plug(port);
    }
    auto station = Start({"--auto-operator", "none", "--max-readers", "2"});
    ASSERT_TRUE(station->WaitForText("(detail log")) << station->Output();
    const size_t first = station->Output().find("(detail log");
    ASSERT_TRUE(station->WaitForText("(detail log", first + 1)) << station->Output();
    // The robot thread writes the simple log of the second verdict right after
    // the worker wrote its detail log: a kill in between would leave the
    // simple log's temporary file.
    const auto logsWritten = [&] {
        const std::vector<std::string> all = LogFiles(".*");
        return all.size() >= 3 && std::none_of(all.begin(), all.end(), [](const std::string& f) {
                   return f.find(".tmp.") != std::string::npos;
               });
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!logsWritten() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Killed, so that the serial journal is still there.
    station->Signal(SIGKILL);
    station->Finish();
    const auto mode = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };
    size_t traces = 0;
    for (const auto& e : fs::directory_iterator(Station())) {
        const std::string name = e.path().filename().string();
        if (name.starts_with("qmv_") || name.starts_with("records.db") ||
            name == "serials.journal" || name == "qmv.lock") {
            EXPECT_EQ(mode(e.path().string()), 0600u) << name;
            traces += name.starts_with("qmv_") ? 1 : 0;
        }
    }
    EXPECT_EQ(traces, 1u);
    EXPECT_EQ(mode(Station() + "/serials.journal"), 0600u);
    EXPECT_EQ(mode(Station() + "/records.db"), 0600u);
    const std::vector<std::string> logs = LogFiles(".*");
    EXPECT_GE(logs.size(), 3u);  // two detail logs and the pass log
    for (const std::string& log : logs) {
        EXPECT_EQ(mode(log), 0640u) << log;
    }
}

// A restart runs with a copy of the settings and goes on issuing from the
// numbers the run before it issued; the exit save writes the last of them.
TEST_F(ChipProgrammingLine, NumbersGoOnAcrossARestartAndReachTheExitSave) {
    WriteImagesAndConfig();
    MakeWorld(8);
    Plug(1);
    Plug(2);
    auto station = Start({"--auto-operator", "none", "--duration", "600"});
    const auto passes = [&station](size_t n) {
        return station->WaitUntil(
            [n](const std::string& out) { return Count(out, "--- Test Pass. ---") >= n; });
    };
    ASSERT_TRUE(passes(2)) << station->Output();
    station->Signal(SIGUSR1);  // both readers are tested again
    ASSERT_TRUE(passes(4)) << station->Output();
    station->Signal(SIGTERM);
    const Finished r = station->Finish();
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> shown = ShownSerials(r.out);
    EXPECT_EQ(std::set<std::string>(shown.begin(), shown.end()),
              (std::set<std::string>{"SN000001", "SN000002", "SN000003", "SN000004"}))
        << r.out;
    const std::string ini = ReadAll(Station() + "/config.ini");
    EXPECT_NE(ini.find("FLASH Serial Number=SN000004\r\n"), std::string::npos) << ini;
    EXPECT_NE(ini.find("EEPROM Serial Number=EE000004\r\n"), std::string::npos) << ini;
}

}  // namespace
}  // namespace qmv::e2e
