// Smart cards through a real PC/SC service: the test's own pcscd with a
// virtual reader (vsmartcard's vpcd driver), in a mount namespace of its own
// so that a pcscd of the machine is never touched, and the simulated line's
// virtual card answering for the card in the reader's smart-card slot.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "E2eSupport.h"
#include "RecordRows.h"

namespace qmv::e2e {
namespace {

constexpr const char* kPcscd = "/usr/sbin/pcscd";
constexpr const char* kVpcdDriver = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";

class SmartCards : public Line {
protected:
    void SetUp() override {
        Line::SetUp();
        const bool tools = fs::exists(kPcscd) && fs::exists(kVpcdDriver) &&
                           fs::exists("/usr/bin/unshare") && ::geteuid() == 0;
        if (!tools) {
            // CI installs pcscd and vpcd and runs as root: there these tests
            // must run. Elsewhere they are left out, and say so.
            if (std::getenv("CI") != nullptr) {
                FAIL() << "pcscd, the vpcd driver or root rights are missing";
            }
            GTEST_SKIP() << "needs pcscd, vsmartcard-vpcd and root (for a private /run/pcscd)";
        }
    }

    // One virtual reader per hub port: {port of the hub, reader name, TCP
    // port, the protocol its card offers (empty: the card's default)}.
    // Each has a copy of the driver of its own: the driver keeps one
    // connection per slot number, so two readers of one copy would share it.
    struct VirtualReader {
        int hubPort;
        std::string name;
        int tcpPort;
        std::string protocol;
        std::string viccOptions = "";  // more options of its `qmv-sim vicc`
    };
    Finished RunWithPcscd(const std::string& readerName, int port,
                          const std::vector<std::string>& qmvArgs) {
        return RunWithPcscd({{1, readerName, port, ""}}, qmvArgs);
    }
    // The station on this line with its own pcscd (the virtual readers) and
    // the virtual card of each reader.
    Finished RunWithPcscd(const std::vector<VirtualReader>& readers,
                          const std::vector<std::string>& qmvArgs) {
        return StartWithPcscd(readers, qmvArgs)->Finish();
    }
    // A SIM, then a processor card, in the slot of the smart-card reader at
    // hub 1 port 1, its card offering `protocol`: each item passes alone.
    void EachProcessorCardPasses(const std::string& protocol, int tcpPort) {
        for (const char* card : {"SIM", "Smart Card"}) {
            SCOPED_TRACE(card);
            Sim({"insert", World(), "--hub", "1", "--port", "1", "--card", card});
            cards_ = std::string(card) == "SIM" ? "22" : "25";
            Configure(1, "", "WaitTime=20\r\n");
            const Finished r = RunWithPcscd({{1, "Generic Virtual Reader", tcpPort, protocol}},
                                            {"--auto-operator", "none", "--max-readers", "1"});
            ASSERT_FALSE(r.timedOut) << r.out;
            EXPECT_NE(r.out.find("[0]  --- Test Pass. ---"), std::string::npos)
                << r.out << r.err << ReadAll(base_ + "/pcscd.log");
            EXPECT_EQ(r.status, 0) << r.err;
            Sim({"remove", World(), "--hub", "1", "--port", "1", "--card", card});
        }
    }
    // `meanwhile`: shell commands run beside the station (its process id in
    // $QMV, pcscd's in $PCSCD), ended with it.
    std::unique_ptr<Child> StartWithPcscd(const std::vector<VirtualReader>& readers,
                                          const std::vector<std::string>& qmvArgs,
                                          const std::string& meanwhile = "") {
        const std::string conf = base_ + "/reader.conf.d";
        fs::remove_all(conf);
        fs::create_directories(conf);
        std::string viccs;
        for (const VirtualReader& v : readers) {
            const std::string driver = base_ + "/libifdvpcd-" + std::to_string(v.hubPort) + ".so";
            fs::copy_file(kVpcdDriver, driver, fs::copy_options::overwrite_existing);
            std::ofstream(conf + "/vpcd-" + std::to_string(v.hubPort))
                << "FRIENDLYNAME \"" << v.name << "\"\nDEVICENAME /dev/null:" << v.tcpPort
                << "\nLIBPATH " << driver << "\nCHANNELID " << v.tcpPort << "\n";
            viccs += std::string(QMV_SIM_TOOL) + " vicc '" + World() + "' --hub 1 --port " +
                     std::to_string(v.hubPort) + " --vpcd-port " + std::to_string(v.tcpPort) +
                     (v.protocol.empty() ? "" : " --protocol " + v.protocol) + " " + v.viccOptions +
                     " &\nVICC=\"$VICC $!\"\n";
        }
        std::string qmv = QMV_BINARY;
        for (const std::string& a : StationArgs(qmvArgs)) {
            qmv += " '" + a + "'";
        }
        const std::string script = base_ + "/with-pcscd.sh";
        std::ofstream(script)
            << "#!/bin/sh\n"
            << "mkdir -p /run/pcscd && mount -t tmpfs tmpfs /run/pcscd || exit 3\n"
            << kPcscd << " -f -c '" << conf << "' >'" << base_ << "/pcscd.log' 2>&1 &\nPCSCD=$!\n"
            << viccs << "sleep 0.5\n"
            << qmv << " &\nQMV=$!\n(\n"
            << (meanwhile.empty() ? ":" : meanwhile) << "\n) >/dev/null 2>&1 &\nMEANWHILE=$!\n"
            << "wait $QMV\nRC=$?\n"
            // A pcscd the case stopped takes its end only when continued.
            << "kill $MEANWHILE 2>/dev/null\nkill -CONT $PCSCD 2>/dev/null\n"
            << "kill $VICC $PCSCD 2>/dev/null\nwait\nexit $RC\n";
        fs::permissions(script, fs::perms::owner_all, fs::perm_options::add);
        return std::make_unique<Child>(
            "/usr/bin/unshare",
            std::vector<std::string>{"--mount", "--propagation", "private", script});
    }
};

// A SIM and, after it, a processor card in the slot of a smart-card reader:
// both pass, and the SIM's records are as they were.
TEST_F(SmartCards, ASimAndAProcessorCardPassThroughThePcscService) {
    MakeWorld(4);
    const std::string id =
        Sim({"plug", World(), "--hub", "1", "--port", "1", "--model", "smartcard"});
    ASSERT_FALSE(id.empty());
    std::string records;
    for (int i = 0; i < 10 * 28; ++i) {
        records.push_back(static_cast<char>(0x30 + i % 40));
    }
    const std::string recordsFile = World() + "/readers/r1/cards/smartcard.bin.sim-records";
    fs::create_directories(fs::path(recordsFile).parent_path());
    std::ofstream(recordsFile, std::ios::binary) << records;
    const auto before = fs::last_write_time(recordsFile);
    EachProcessorCardPasses("", 35971);
    // The card wrote its records (the test's patterns, then the old bytes).
    EXPECT_GT(fs::last_write_time(recordsFile), before);
    EXPECT_EQ(ReadAll(recordsFile), records);
}

// Cards whose answer to reset offers T=1 alone: the station sends every
// command with the protocol the connection agreed on, and both items pass.
TEST_F(SmartCards, CardsOfT1AlonePassAsT0CardsDo) {
    MakeWorld(4);
    Sim({"plug", World(), "--hub", "1", "--port", "1", "--model", "smartcard"});
    EachProcessorCardPasses("T=1", 35975);
}

// The operator plugs smart-card readers and offers each card the panel asks
// for: SIM and processor card through pcscd, the SLE cards through the
// reader library; all four items pass.
TEST_F(SmartCards, AllFourSmartCardItemsPassWithTheGoodOperator) {
    MakeWorld(4);
    cards_ = "22,23,24,25";
    Configure(1, "", "WaitTime=60\r\nWaitRemoveCard=1\r\n");
    const Finished r =
        RunWithPcscd("Generic Virtual Reader", 35979,
                     {"--auto-operator", "good,model=smartcard", "--max-readers", "1"});
    ASSERT_FALSE(r.timedOut) << r.out;
    for (const char* line : {"Pass 01 - Check SIM Card Pass.", "Pass 02 - Check SLE5542 Card Pass.",
                             "Pass 03 - Check SLE5528 Card Pass.",
                             "Pass 04 - Check Smart Card Pass.", "--- Test Pass. ---"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
    EXPECT_EQ(r.status, 0) << r.err;
}

// Without a reader of the station's names the card wait runs out.
TEST_F(SmartCards, NoQualifyingReaderIsATimeOut) {
    MakeWorld(4);
    Sim({"plug", World(), "--hub", "1", "--port", "1", "--model", "smartcard"});
    Sim({"insert", World(), "--hub", "1", "--port", "1", "--card", "SIM"});
    cards_ = "22";
    Configure(1, "", "WaitTime=2\r\n");
    const Finished r =
        RunWithPcscd("Other Reader", 35973, {"--auto-operator", "none", "--max-readers", "1"});
    ASSERT_FALSE(r.timedOut) << r.out;
    EXPECT_NE(r.out.find("[0]  * Error *  Time Out!"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(LastLine(r.err), "result code 43813") << r.err;
}

// A SIM test whose PC/SC calls stop coming back: the card stops answering
// at its ninth command (the read-back of the record it has just been given
// 0x55 in, for 25 s), and meanwhile pcscd is stopped, killed, or the station
// is told to end. The station gives up on the call (where it used to wait
// for the answer and then pass the reader): the item fails, its error line
// and the record say why, the trace names the call; a stop is obeyed at
// once and the test recorded as cancelled.
TEST_F(SmartCards, APcscCallThatDoesNotComeBackFailsTheItemAndSaysWhy) {
    constexpr const char* kNoAnswer = "The smart card resource manager did not answer in time.";
    const struct {
        const char* name;
        const char* meanwhile;  // once the card hangs
        const char* verdict;
        int64_t code;
        const char* error;  // the error line, "" none
        const char* trace;  // in the trace, "" nothing asked
    } cases[] = {
        {"the card hangs", "", "fail", 46260, kNoAnswer,
         "READ RECORD (T=0) on Generic Virtual Reader 00 00: no answer within 5.0 s"},
        {"pcscd is stopped", "kill -STOP $PCSCD; sleep 30; kill -CONT $PCSCD", "fail", 46260,
         kNoAnswer, "READ RECORD (T=0) on Generic Virtual Reader 00 00: no answer within 5.0 s"},
        {"pcscd dies", "kill -KILL $PCSCD", "fail", 42619,
         "An internal communications error has been detected.",
         "smart-card item failed on PC/SC: READ RECORD (T=0) on Generic Virtual Reader 00 00: "
         "PC/SC 0x80100013"},
        {"the station is told to end", "kill -TERM $QMV", "cancel", 43804, "", ""},
    };
    int tcpPort = 35991;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(World());
        fs::remove_all(Station());
        fs::create_directories(Station());
        MakeWorld(4);
        Sim({"plug", World(), "--hub", "1", "--port", "1", "--model", "smartcard"});
        Sim({"insert", World(), "--hub", "1", "--port", "1", "--card", "SIM"});
        cards_ = "22";
        Configure(1, "", "WaitTime=10\r\n", "[QMV Log]\r\nLogCategory=255\r\n");
        // The card has been given 0x55 in one of its records: it hangs now.
        const std::string hung = "while ! grep -qa UUUUUUUUUUUUUUUUUUUUUUUUUUUU '" + World() +
                                 "/readers/r1/cards/smartcard.bin.sim-records'; do sleep 0.05; "
                                 "done\n" +
                                 c.meanwhile;
        const Finished r =
            StartWithPcscd(
                {{1, "Generic Virtual Reader", tcpPort, "", "--hang-after 8 --hang-ms 25000"}},
                {"--auto-operator", "none", "--max-readers", "1"}, hung)
                ->Finish();
        tcpPort += 2;
        ASSERT_FALSE(r.timedOut) << r.out;
        EXPECT_EQ(Count(r.out, "--- Test Pass. ---"), 0u) << r.out;
        if (*c.error != '\0') {
            EXPECT_NE(r.out.find(std::string("[0]  * Error *  ") + c.error), std::string::npos)
                << r.out << ReadAll(base_ + "/pcscd.log");
            EXPECT_NE(r.out.find("*** Test Fail!!! ***"), std::string::npos) << r.out;
        }
        const std::vector<RecordRow> rows = ReadRecordRows(Station() + "/records.db");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].verdict, c.verdict);
        EXPECT_EQ(rows[0].resultCode, c.code) << rows[0].resultText;
        EXPECT_NE(rows[0].detailLog.find(c.error), std::string::npos) << rows[0].detailLog;
        if (*c.trace != '\0') {
            EXPECT_NE(TraceText(Station()).find(c.trace), std::string::npos)
                << TraceText(Station());
        }
    }
}

// Two smart-card readers tested at once, a SIM in one and a processor card
// in the other, each virtual reader named with its reader's serial number as
// pcscd names a CCID reader: only the worker whose own reader holds the SIM
// passes the SIM item.
TEST_F(SmartCards, TwoReadersTestedAtOnceEachUseTheirOwnCard) {
    MakeWorld(4);
    std::vector<VirtualReader> readers;
    for (int port : {1, 2}) {
        const std::string id = Sim({"plug", World(), "--hub", "1", "--port", std::to_string(port),
                                    "--model", "smartcard"});
        ASSERT_EQ(id.substr(0, 1), "r") << id;
        char serial[16];
        std::snprintf(serial, sizeof(serial), "%012d", std::atoi(id.c_str() + 1));
        readers.push_back(
            {port, std::string("Generic Virtual Reader (") + serial + ")", 35980 + 2 * port, ""});
        Sim({"insert", World(), "--hub", "1", "--port", std::to_string(port), "--card",
             port == 1 ? "SIM" : "Smart Card"});
    }
    cards_ = "22";
    Configure(2, "", "WaitTime=4\r\n");
    const Finished r = RunWithPcscd(readers, {"--auto-operator", "none", "--max-readers", "2"});
    ASSERT_FALSE(r.timedOut) << r.out;
    EXPECT_EQ(Count(r.out, "--- Test Pass. ---"), 1u) << r.out << ReadAll(base_ + "/pcscd.log");
    EXPECT_EQ(Count(r.out, "*** Test Fail!!! ***"), 1u) << r.out;
    EXPECT_NE(r.out.find("Pass 01 - Check SIM Card Pass."), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace qmv::e2e
