// The PC/SC layers of the smart-card tests over a SIM of the test's own: the
// commands they build, the GSM 11.11 file records they decode, the SIM test
// and the error texts.
#include <gtest/gtest.h>
#include <reader.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EngineTestSupport.h"
#include "cardtests/ApduCmd.h"
#include "cardtests/MpFlowSC.h"
#include "cardtests/ScDev.h"
#include "flow/FlowTexts.h"

namespace qmv {
namespace {

using Bytes = std::vector<uint8_t>;

// A SIM behind a PC/SC reader: MF 3F00, DF 7F10 and the linear-fixed file
// 6F3A of abbreviated dialling numbers. SELECT answers "9F 0F"; GET RESPONSE
// gives the file's record.
struct FakeSim {
    std::string readers =
        std::string("Other Reader") + '\0' + "Generic Virtual Reader 00 00" + '\0';
    uint8_t recordLength = 28;
    std::vector<Bytes> records;
    uint16_t selected = 0;
    uint8_t readStatus = 0x90;  // the first status byte of READ RECORD
    std::vector<Bytes> commands;
    int openTransactions = 0;
    int maxOpenTransactions = 0;
    std::vector<int> transactionOf;  // which transaction each command was sent in
    int transactions = 0;
    std::map<std::string, uint32_t> channels;  // SCARD_ATTR_CHANNEL_ID of a reader
    std::string connected;                     // the reader of the last connection
    int directConnections = 0;
    int openDirect = 0;
    DWORD protocol = SCARD_PROTOCOL_T0;  // what a connection agrees on
    DWORD protocolAfterReset = SCARD_PROTOCOL_T0;
    bool resetByAnother = false;  // the card was reset behind the connection
    int reconnections = 0;
    std::vector<DWORD> sentWith;  // the protocol header of each command

    void Reset(int recordCount, uint8_t length) {
        *this = FakeSim{};
        recordLength = length;
        for (int r = 0; r < recordCount; ++r) {
            records.push_back(Bytes(length, static_cast<uint8_t>(0x10 + r)));
        }
    }
    Bytes FileResponse() const {
        Bytes r(15, 0);
        const uint16_t size =
            selected == 0x6F3A ? static_cast<uint16_t>(records.size() * recordLength) : 0;
        r[2] = static_cast<uint8_t>(size >> 8);
        r[3] = static_cast<uint8_t>(size & 0xFF);
        r[4] = static_cast<uint8_t>(selected >> 8);
        r[5] = static_cast<uint8_t>(selected & 0xFF);
        r[6] = selected == 0x3F00 ? 1 : selected == 0x7F10 ? 2 : 4;
        r[13] = 1;
        r[14] = selected == 0x6F3A ? recordLength : 0;
        return r;
    }
    Bytes Answer(const Bytes& c) {
        if (c.size() >= 7 && c[1] == 0xA4) {
            selected = static_cast<uint16_t>(c[5] << 8 | c[6]);
            return {0x9F, 0x0F};
        }
        if (c.size() == 5 && c[1] == 0xC0) {
            Bytes r = FileResponse();
            r.resize(c[4]);
            r.push_back(0x90);
            r.push_back(0x00);
            return r;
        }
        const size_t n = c.size() >= 3 ? c[2] : 0;
        if (n == 0 || n > records.size()) {
            return {0x94, 0x02};
        }
        if (c[1] == 0xB2) {
            Bytes r = records[n - 1];
            r.push_back(readStatus);
            r.push_back(0x00);
            return r;
        }
        if (c[1] == 0xDC) {
            records[n - 1].assign(c.begin() + 5, c.end());
            return {0x90, 0x00};
        }
        return {0x6D, 0x00};
    }
};

FakeSim g_sim;

// The call of the fake service that does not come back until the test lets
// it (a stopped pcscd, a card that hangs), and what the service was asked
// to give back, in order.
struct Hang {
    std::mutex m;
    std::condition_variable cv;
    std::string call;  // empty: every call answers
    bool released = false;
    std::vector<std::string> givenBack;  // "EndTransaction 9", "Disconnect 9", ...

    void Arm(const std::string& name) {
        std::lock_guard lock(m);
        call = name;
        released = false;
        givenBack.clear();
    }
    void Enter(const char* name) {
        std::unique_lock lock(m);
        if (call == name) {
            cv.wait(lock, [this] { return released; });
        }
    }
    void GiveBack(const char* name, uintptr_t handle) {
        std::lock_guard lock(m);
        givenBack.push_back(std::string(name) + " " + std::to_string(handle));
    }
    // Lets the call return and waits until it, and the releases handed to
    // it, have ended.
    void ReleaseAndDrain() {
        {
            std::lock_guard lock(m);
            released = true;
            call.clear();
        }
        cv.notify_all();
        while (PcscCalls::ThreadsRunning() != 0) {
            std::this_thread::yield();
        }
    }
};

Hang g_hang;
// What the fake service answers to a new context (after `g_goodContexts`
// that work), to a reader list, a connection and a command.
int g_goodContexts = 0;
LONG g_contextResult = SCARD_S_SUCCESS;
LONG g_listResult = SCARD_S_SUCCESS;
LONG g_connectResult = SCARD_S_SUCCESS;
LONG g_transmitResult = SCARD_S_SUCCESS;

const PcscApi& FakeApi() {
    static const PcscApi api = {
        [](DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT ctx) -> LONG {
            g_hang.Enter("EstablishContext");
            if (g_goodContexts-- <= 0 && g_contextResult != SCARD_S_SUCCESS) {
                return g_contextResult;
            }
            *ctx = 7;
            return SCARD_S_SUCCESS;
        },
        [](SCARDCONTEXT context) -> LONG {
            g_hang.GiveBack("ReleaseContext", context);
            return SCARD_S_SUCCESS;
        },
        [](SCARDCONTEXT, LPCSTR, LPSTR list, LPDWORD length) -> LONG {
            g_hang.Enter("ListReaders");
            if (g_listResult != SCARD_S_SUCCESS) {
                return g_listResult;
            }
            const auto size = static_cast<DWORD>(g_sim.readers.size() + 1);
            if (list != nullptr) {
                std::memcpy(list, g_sim.readers.c_str(), size);
            }
            *length = size;
            return SCARD_S_SUCCESS;
        },
        [](SCARDCONTEXT, LPCSTR reader, DWORD share, DWORD, LPSCARDHANDLE card,
           LPDWORD protocol) -> LONG {
            g_hang.Enter("Connect");
            g_sim.connected = reader;
            if (share == SCARD_SHARE_DIRECT) {
                ++g_sim.directConnections;
                ++g_sim.openDirect;
                *card = 10;
                *protocol = 0;
                return SCARD_S_SUCCESS;
            }
            if (g_connectResult != SCARD_S_SUCCESS) {
                return g_connectResult;
            }
            *card = 9;
            *protocol = g_sim.protocol;
            return SCARD_S_SUCCESS;
        },
        [](SCARDHANDLE card, DWORD) -> LONG {
            g_hang.GiveBack("Disconnect", card);
            g_sim.openDirect -= card == 10 ? 1 : 0;
            return SCARD_S_SUCCESS;
        },
        [](SCARDHANDLE) -> LONG {
            if (g_sim.resetByAnother) {
                return static_cast<LONG>(SCARD_W_RESET_CARD);
            }
            ++g_sim.transactions;
            g_sim.maxOpenTransactions =
                std::max(g_sim.maxOpenTransactions, ++g_sim.openTransactions);
            return SCARD_S_SUCCESS;
        },
        [](SCARDHANDLE card, DWORD) -> LONG {
            g_hang.GiveBack("EndTransaction", card);
            --g_sim.openTransactions;
            return SCARD_S_SUCCESS;
        },
        [](SCARDHANDLE, const SCARD_IO_REQUEST* pci, LPCBYTE send, DWORD sendLength,
           SCARD_IO_REQUEST*, LPBYTE recv, LPDWORD recvLength) -> LONG {
            g_hang.Enter("Transmit");
            if (g_transmitResult != SCARD_S_SUCCESS) {
                return g_transmitResult;
            }
            g_sim.sentWith.push_back(pci->dwProtocol);
            if (pci->dwProtocol != g_sim.protocol) {
                return static_cast<LONG>(SCARD_E_PROTO_MISMATCH);  // as pcscd answers
            }
            const Bytes command(send, send + sendLength);
            g_sim.commands.push_back(command);
            g_sim.transactionOf.push_back(g_sim.transactions);
            const Bytes answer = g_sim.Answer(command);
            if (answer.size() > *recvLength) {
                return static_cast<LONG>(SCARD_E_INSUFFICIENT_BUFFER);
            }
            std::memcpy(recv, answer.data(), answer.size());
            *recvLength = static_cast<DWORD>(answer.size());
            return SCARD_S_SUCCESS;
        },
        [](SCARDHANDLE, DWORD attr, LPBYTE value, LPDWORD length) -> LONG {
            const auto c = g_sim.channels.find(g_sim.connected);
            if (attr != SCARD_ATTR_CHANNEL_ID || c == g_sim.channels.end()) {
                return static_cast<LONG>(SCARD_E_UNSUPPORTED_FEATURE);
            }
            std::memcpy(value, &c->second, 4);
            *length = 4;
            return SCARD_S_SUCCESS;
        },
        [](SCARDHANDLE, DWORD, DWORD, DWORD, LPDWORD protocol) -> LONG {
            ++g_sim.reconnections;
            g_sim.resetByAnother = false;
            g_sim.protocol = g_sim.protocolAfterReset;
            *protocol = g_sim.protocol;
            return SCARD_S_SUCCESS;
        },
    };
    return api;
}

class SmartCard : public ::testing::Test {
protected:
    void SetUp() override {
        g_sim.Reset(10, 28);
        g_hang.Arm("");
        g_goodContexts = 0;
        g_contextResult = g_listResult = g_connectResult = g_transmitResult = SCARD_S_SUCCESS;
        ASSERT_EQ(dev_.SC_Init(), 1);
        ASSERT_EQ(dev_.SC_FindReader(), 1);
        ASSERT_EQ(dev_.SC_Connect(), 1);
    }
    CSCDev dev_{FakeApi()};
    CApduCmd apdu_{dev_};
};

TEST(SmartCardErrors, EveryPcscResultHasItsText) {
    const struct {
        uint32_t code;
        uint32_t text;
    } cases[] = {{0, 42648},          {0x80100001, 42601}, {0x8010000C, 42612}, {0x8010002F, 42647},
                 {0x80100065, 42649}, {0x8010006E, 42658}, {0x80100030, 42600}, {0x80100000, 42600},
                 {0x8010006F, 42600}, {1, 42600}};
    for (const auto& c : cases) {
        EXPECT_EQ(SC_ErrorTextId(static_cast<LONG>(c.code)), c.text) << std::hex << c.code;
    }
}

TEST_F(SmartCard, TheFirstReaderWithAStationNameIsChosen) {
    EXPECT_EQ(dev_.ReaderName(), "Generic Virtual Reader 00 00");
    g_sim.readers = std::string("Other Reader") + '\0' + "generic lower case" + '\0';
    EXPECT_EQ(dev_.SC_FindReader(), 0);
    EXPECT_EQ(dev_.ErrorText(), "Detect Korvane Card Reader Fail!");
    EXPECT_EQ(dev_.ReaderName(), "generic lower case");  // the last one looked at
}

// Smart-card readers of several workers: each worker takes the one on its
// reader device's USB channel, else the one whose name carries the device's
// serial number, else the first.
TEST_F(SmartCard, TheReaderOfTheWorkersOwnDeviceIsChosen) {
    g_sim.readers = std::string("Generic Reader (000000000001) 00 00") + '\0' +
                    "Generic Reader (000000000002) 00 00" + '\0' + "Generic CCID 00 00" + '\0' +
                    "Generic CCID 01 00" + '\0';
    g_sim.channels = {{"Generic CCID 00 00", UsbChannelId(1, 7)},
                      {"Generic CCID 01 00", UsbChannelId(2, 7)}};
    const struct {
        const char* serial;
        uint32_t channel;
        const char* chosen;
    } cases[] = {
        {"000000000002", 0, "Generic Reader (000000000002) 00 00"},
        {"000000000001", 0, "Generic Reader (000000000001) 00 00"},
        {"00000000000", 0, "Generic Reader (000000000001) 00 00"},  // a part is no match
        {"000000000009", 0, "Generic Reader (000000000001) 00 00"},
        {"", 0, "Generic Reader (000000000001) 00 00"},
        {"", UsbChannelId(2, 7), "Generic CCID 01 00"},
        {"000000000002", UsbChannelId(1, 7), "Generic CCID 00 00"},  // the channel first
        {"000000000002", UsbChannelId(3, 7), "Generic Reader (000000000002) 00 00"},
    };
    for (const auto& c : cases) {
        dev_.SetReaderDevice(c.serial, c.channel);
        EXPECT_EQ(dev_.SC_FindReader(), 1) << c.serial << " " << c.channel;
        EXPECT_EQ(dev_.ReaderName(), c.chosen) << c.serial << " " << c.channel;
    }
    EXPECT_GT(g_sim.directConnections, 0);
    EXPECT_EQ(g_sim.openDirect, 0);  // every look at a channel is closed again
}

TEST(SmartCardChannel, AUsbChannelIsBusAndAddressBelowTheUsbType) {
    EXPECT_EQ(UsbChannelId(3, 12), 0x0020030Cu);
    EXPECT_EQ(UsbChannelId(0, 12), 0u);
    EXPECT_EQ(UsbChannelId(3, 0), 0u);
    EXPECT_EQ(UsbChannelId(256, 1), 0u);
}

// SELECT answered with 9F 0F: GET RESPONSE A0 C0 00 00 0F follows inside the
// same transaction, and its answer is decoded into the file record.
TEST_F(SmartCard, ASelectFetchesItsResponseInTheSameTransaction) {
    ASSERT_EQ(apdu_.APDU_Select(0x6F3A), 1);
    ASSERT_EQ(g_sim.commands.size(), 2u);
    EXPECT_EQ(g_sim.commands[0], (Bytes{0xA0, 0xA4, 0x00, 0x00, 0x02, 0x6F, 0x3A}));
    EXPECT_EQ(g_sim.commands[1], (Bytes{0xA0, 0xC0, 0x00, 0x00, 0x0F}));
    EXPECT_EQ(g_sim.transactionOf, (std::vector<int>{1, 1}));
    EXPECT_EQ(g_sim.openTransactions, 0);
    const SimFileRecord& f = apdu_.FileRecord();
    EXPECT_EQ(f.fileSize, 280);
    EXPECT_EQ(f.fileId, 0x6F3A);
    EXPECT_EQ(f.fileType, 4);
    EXPECT_EQ(f.structure, 1);
    EXPECT_EQ(f.recordLength, 28);
}

// Every command goes with the header of the protocol the connection agreed
// on, that of the connection made again when another program reset the card
// meanwhile; a card of T=1 alone passes the SIM test as a T=0 card does.
TEST_F(SmartCard, CommandsGoWithTheProtocolTheConnectionAgreedOn) {
    const struct {
        const char* name;
        DWORD connected;
        bool reset;
        DWORD afterReset;
    } cases[] = {
        {"T=0", SCARD_PROTOCOL_T0, false, 0},
        {"T=1", SCARD_PROTOCOL_T1, false, 0},
        {"T=0, reset, then T=1", SCARD_PROTOCOL_T0, true, SCARD_PROTOCOL_T1},
        {"T=1, reset, then T=0", SCARD_PROTOCOL_T1, true, SCARD_PROTOCOL_T0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_sim.Reset(10, 28);
        g_sim.protocol = c.connected;
        ASSERT_EQ(dev_.SC_Connect(), 1);
        EXPECT_EQ(dev_.ActiveProtocol(), c.connected);
        g_sim.resetByAnother = c.reset;
        g_sim.protocolAfterReset = c.afterReset;
        EXPECT_EQ(SIM_TestRecord(apdu_, [] { return 0; }), 1) << dev_.ErrorText();
        const DWORD used = c.reset ? c.afterReset : c.connected;
        EXPECT_EQ(dev_.ActiveProtocol(), used);
        EXPECT_EQ(g_sim.reconnections, c.reset ? 1 : 0);
        ASSERT_FALSE(g_sim.sentWith.empty());
        EXPECT_EQ(g_sim.sentWith, std::vector<DWORD>(g_sim.sentWith.size(), used));
    }
}

// A command that does not come back (a stopped pcscd, a card that hangs):
// the worker gives up on it when its bound passes, or at once when the
// station stops, instead of waiting as long as the service does. The call
// keeps the transaction, the card and the context, and gives them back
// when it returns; until then nothing more is sent, and afterwards a new
// context works again.
TEST_F(SmartCard, ACallThatDoesNotComeBackIsLeftBehindWithItsHandles) {
    const struct {
        const char* name;
        std::chrono::milliseconds bound;
        bool stop;
        uint32_t errorId;
        const char* failure;
    } cases[] = {
        {"the bound passes", std::chrono::milliseconds(100), false, IDS_SC_NO_ANSWER,
         "SELECT (T=0) on Generic Virtual Reader 00 00: no answer within 0.1 s: The smart card "
         "resource manager did not answer in time."},
        {"the station stops", std::chrono::hours(1), true, IDS_USER_CANCEL,
         "SELECT (T=0) on Generic Virtual Reader 00 00: given up: the station stops: User "
         "Cancel!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_sim.Reset(10, 28);
        CSCDev dev(FakeApi(), c.bound);
        dev.SetStopCheck([&c] { return c.stop; });
        CApduCmd apdu(dev);
        ASSERT_EQ(dev.SC_Init(), 1);
        ASSERT_EQ(dev.SC_FindReader(), 1);
        ASSERT_EQ(dev.SC_Connect(), 1);
        g_hang.Arm("Transmit");
        EXPECT_EQ(apdu.APDU_Select(0x3F00), 0);
        EXPECT_EQ(dev.FailureId(), c.errorId);
        EXPECT_EQ(dev.FailureText(), c.failure);
        EXPECT_EQ(dev.Card(), 0u);
        EXPECT_EQ(dev.Context(), 0u);
        // While the call is out nothing else goes to the service.
        EXPECT_EQ(dev.SC_EstablishContext(), 0);
        EXPECT_TRUE(dev.NoAnswer());
        EXPECT_EQ(dev.ErrorId(), IDS_SC_NO_ANSWER);
        EXPECT_TRUE(dev.Calls().HasCallLeftBehind());
        g_hang.ReleaseAndDrain();
        EXPECT_FALSE(dev.Calls().HasCallLeftBehind());
        EXPECT_EQ(g_hang.givenBack, (std::vector<std::string>{"EndTransaction 9", "Disconnect 9",
                                                              "ReleaseContext 7"}));
        // The service answers again: a new context, reader and card.
        ASSERT_EQ(dev.SC_EstablishContext(), 1);
        ASSERT_EQ(dev.SC_FindReader(), 1);
        ASSERT_EQ(dev.SC_Connect(), 1);
        EXPECT_EQ(apdu.APDU_Select(0x3F00), 1);
        EXPECT_EQ(g_sim.openTransactions, 0);
    }
}

// A SIM item that fails says why when PC/SC was the reason: after the card's
// own test any failed call, after the wait for the card only a service that
// is not there or does not answer ("Time Out!" alone is a card never
// inserted).
TEST(SmartCardItem, AFailedSimItemNamesThePcscFailureBehindIt) {
    constexpr uint32_t IDS_TIME_OUT = 43813;
    constexpr LONG kOk = SCARD_S_SUCCESS;
    constexpr auto kNoService = static_cast<LONG>(SCARD_E_NO_SERVICE);
    const struct {
        const char* name;
        int goodContexts;
        LONG context, list, connect, transmit;
        const char* hang;                  // the call that does not come back, "" none
        uint32_t firstError, secondError;  // the error lines, 0 none
    } cases[] = {
        {"no card in the reader", 0, kOk, kOk, static_cast<LONG>(SCARD_E_NO_SMARTCARD), kOk, "",
         IDS_TIME_OUT, 0},
        {"pcscd not running", 0, kNoService, kOk, kOk, kOk, "", IDS_TIME_OUT, 42629},
        // The context made at the start is no longer known: made anew at
        // the next poll, which finds the service gone.
        {"pcscd gone after the item began", 1, kNoService,
         static_cast<LONG>(SCARD_E_INVALID_HANDLE), kOk, kOk, "", IDS_TIME_OUT, 42629},
        {"pcscd hung from the start", 0, kOk, kOk, kOk, kOk, "EstablishContext", IDS_TIME_OUT,
         IDS_SC_NO_ANSWER},
        {"the card taken out during its test", 0, kOk, kOk, kOk,
         static_cast<LONG>(SCARD_W_REMOVED_CARD), "", 42653, 0},
        {"the card hangs during its test", 0, kOk, kOk, kOk, kOk, "Transmit", IDS_SC_NO_ANSWER, 0},
    };
    StationClock::SetScale(1000);
    const auto savedWait = g_nWaitTime.load();
    g_nWaitTime.store(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_sim.Reset(10, 28);
        g_hang.Arm(c.hang);
        g_goodContexts = c.goodContexts;
        g_contextResult = c.context;
        g_listResult = c.list;
        g_connectResult = c.connect;
        g_transmitResult = c.transmit;
        enginetest::FakeHost host;
        CUcrMpConfig config;
        MpFlowContext ctx(host, config);
        CMpFlow_SC sc(ctx, FakeApi(), std::chrono::milliseconds(100));
        EXPECT_EQ(sc.MP_TestSim(), 0);
        std::vector<uint32_t> errors;
        for (const auto& [message, id] : host.panel.Filtered({WM_RESULT_ERROR})) {
            errors.push_back(static_cast<uint32_t>(id));
        }
        std::vector<uint32_t> expected = {c.firstError};
        if (c.secondError != 0) {
            expected.push_back(c.secondError);
        }
        EXPECT_EQ(errors, expected);
        g_hang.ReleaseAndDrain();
    }
    g_goodContexts = 0;
    g_contextResult = g_listResult = g_connectResult = g_transmitResult = SCARD_S_SUCCESS;
    g_nWaitTime.store(savedWait);
    StationClock::SetScale(1.0);
}

TEST(SimFileRecords, OnlyAnswersLongerThan14BytesAreDecoded) {
    Bytes r(15, 0);
    r[2] = 0x01;
    r[3] = 0x18;
    r[4] = 0x6F;
    r[5] = 0x3A;
    r[6] = 4;
    r[13] = 1;
    r[14] = 28;
    const SimFileRecord ef = DecodeSimFileRecord(r.data(), r.size());
    EXPECT_EQ(ef.fileSize, 0x118);
    EXPECT_EQ(ef.recordLength, 28);
    EXPECT_EQ(DecodeSimFileRecord(r.data(), 14).fileSize, 0);
    r[6] = 2;  // a dedicated file has no record length
    EXPECT_EQ(DecodeSimFileRecord(r.data(), r.size()).recordLength, 0);
}

// The chosen record is written with 0x55 and 0xAA, read back each time, and
// given its bytes back; nothing else of the file changes.
TEST_F(SmartCard, TheSimTestWritesOneRecordAndRestoresIt) {
    const std::vector<Bytes> before = g_sim.records;
    const struct {
        int32_t rand;
        uint8_t record;
    } cases[] = {{0, 1}, {32767, 10}, {16383, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rand);
        g_sim.commands.clear();
        ASSERT_EQ(SIM_TestRecord(apdu_, [&] { return c.rand; }), 1);
        EXPECT_EQ(g_sim.records, before);
        std::vector<Bytes> updates;
        for (const Bytes& cmd : g_sim.commands) {
            if (cmd[1] == 0xDC) {
                EXPECT_EQ(cmd[2], c.record);
                updates.emplace_back(cmd.begin() + 5, cmd.end());
            }
        }
        ASSERT_EQ(updates.size(), 3u);
        EXPECT_EQ(updates[0], Bytes(28, 0x55));
        EXPECT_EQ(updates[1], Bytes(28, 0xAA));
        EXPECT_EQ(updates[2], before[c.record - 1]);
    }
}

TEST_F(SmartCard, ASimTestThatCannotReadItsRecordFailsWithoutWriting) {
    const struct {
        const char* name;
        uint8_t recordLength;
        uint8_t readStatus;
        const char* errorText;
    } cases[] = {{"records of 0 bytes", 0, 0x90, ""},
                 {"security status", 28, 0x98, "Security Status Fail!"},
                 {"memory problem", 28, 0x94, "Mem Fail!"},
                 {"any other status", 28, 0x6F, "Fail!"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_sim.Reset(10, c.recordLength);
        g_sim.readStatus = c.readStatus;
        dev_.SetErrorText("");
        EXPECT_EQ(SIM_TestRecord(apdu_, [] { return 100; }), 0);
        for (const Bytes& cmd : g_sim.commands) {
            EXPECT_NE(cmd[1], 0xDC);
        }
        EXPECT_EQ(dev_.ErrorText(), c.errorText);
    }
}

}  // namespace
}  // namespace qmv
