// The simulated line's processor cards, answered through the station's own
// PC/SC layers (in place of pcscd) and over the virtual reader's socket
// framing.
#include "sim/VirtualCard.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "cardtests/ApduCmd.h"
#include "platform/FileHelpers.h"

namespace qmv {
namespace {

using Bytes = std::vector<uint8_t>;

std::unique_ptr<sim::VirtualCard> g_card;

// A PC/SC service whose one reader holds the virtual card.
const PcscApi& CardApi() {
    static const PcscApi api = {
        [](DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT ctx) -> LONG {
            *ctx = 1;
            return SCARD_S_SUCCESS;
        },
        [](SCARDCONTEXT) -> LONG { return SCARD_S_SUCCESS; },
        [](SCARDCONTEXT, LPCSTR, LPSTR list, LPDWORD length) -> LONG {
            static constexpr char kList[] = "Generic Virtual Reader 00 00\0";
            if (list != nullptr) {
                std::memcpy(list, kList, sizeof(kList));
            }
            *length = sizeof(kList);
            return SCARD_S_SUCCESS;
        },
        [](SCARDCONTEXT, LPCSTR, DWORD, DWORD, LPSCARDHANDLE card, LPDWORD protocol) -> LONG {
            *card = 2;
            *protocol = SCARD_PROTOCOL_T0;
            return SCARD_S_SUCCESS;
        },
        [](SCARDHANDLE, DWORD) -> LONG { return SCARD_S_SUCCESS; },
        [](SCARDHANDLE) -> LONG { return SCARD_S_SUCCESS; },
        [](SCARDHANDLE, DWORD) -> LONG { return SCARD_S_SUCCESS; },
        [](SCARDHANDLE, const SCARD_IO_REQUEST*, LPCBYTE send, DWORD sendLength, SCARD_IO_REQUEST*,
           LPBYTE recv, LPDWORD recvLength) -> LONG {
            const Bytes answer = g_card->Answer(Bytes(send, send + sendLength));
            std::memcpy(recv, answer.data(), answer.size());
            *recvLength = static_cast<DWORD>(answer.size());
            return SCARD_S_SUCCESS;
        },
        [](SCARDHANDLE, DWORD, LPBYTE, LPDWORD) -> LONG {
            return static_cast<LONG>(SCARD_E_UNSUPPORTED_FEATURE);
        },
        [](SCARDHANDLE, DWORD, DWORD, DWORD, LPDWORD protocol) -> LONG {
            *protocol = SCARD_PROTOCOL_T0;
            return SCARD_S_SUCCESS;
        },
    };
    return api;
}

class VirtualCards : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qmv-vicc-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
    }
    void TearDown() override {
        g_card.reset();
        std::filesystem::remove_all(dir_);
    }
    std::string Records() const { return dir_ + "/sim.bin"; }
    std::string dir_;
};

// The station's SIM test passes on the virtual SIM and leaves its records
// as they were, in the world's file.
TEST_F(VirtualCards, TheStationsSimTestPassesAndTheRecordsStay) {
    std::string records;
    for (int i = 0; i < 10 * 28; ++i) {
        records.push_back(static_cast<char>(i));
    }
    std::ofstream(Records(), std::ios::binary) << records;
    g_card = std::make_unique<sim::VirtualCard>(22, Records());
    CSCDev dev(CardApi());
    CApduCmd apdu(dev);
    ASSERT_EQ(dev.SC_Init(), 1);
    ASSERT_EQ(dev.SC_FindReader(), 1);
    ASSERT_EQ(dev.SC_Connect(), 1);
    for (const int32_t rand : {0, 20000, 32767}) {
        EXPECT_EQ(SIM_TestRecord(apdu, [rand] { return rand; }), 1);
    }
    std::string now;
    ASSERT_TRUE(ReadWholeFile(Records(), now));
    EXPECT_EQ(now, records);
    EXPECT_EQ(apdu.FileRecord().recordLength, 28);
}

// What the cards answer, command by command in the order given (an empty
// command is a reset of the card), as GSM 11.11 lays the answers out for the
// SIM and the processor card's GSM class, ISO 7816-4 for its ISO class.
TEST_F(VirtualCards, TheCardsAnswerAsTheirStandardsSay) {
    // SELECT of the MF, DF 7F10 and EF 6F3A; STATUS of the current directory.
    const Bytes mf = {0x00, 0x00, 0x00, 0x00, 0x3F, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
                      0x00, 0x09, 0x80, 0x01, 0x00, 0x04, 0x00, 0x83, 0x8A, 0x83, 0x8A};
    const Bytes df = {0x00, 0x00, 0x00, 0x00, 0x7F, 0x10, 0x02, 0x00, 0x00, 0x00, 0x00,
                      0x00, 0x09, 0x80, 0x00, 0x01, 0x04, 0x00, 0x83, 0x8A, 0x83, 0x8A};
    const Bytes ef = {0x00, 0x00, 0x01, 0x18, 0x6F, 0x3A, 0x04, 0x00,
                      0x11, 0x00, 0x44, 0x01, 0x02, 0x01, 0x1C};
    // The processor card's MF: no files below it.
    Bytes cardMf = mf;
    cardMf[14] = 0x00;
    const Bytes fci = {0x6F, 0x0A, 0x82, 0x01, 0x38, 0x83, 0x02, 0x3F, 0x00, 0x8A, 0x01, 0x05};
    Bytes fcp = fci;
    fcp[0] = 0x62;
    const auto ok = [](Bytes data) {
        data.insert(data.end(), {0x90, 0x00});
        return data;
    };
    const auto record = [](uint8_t n) { return Bytes(28, static_cast<uint8_t>(0x10 + n)); };
    const auto read = [](uint8_t p1, uint8_t mode) { return Bytes{0xA0, 0xB2, p1, mode, 0x1C}; };
    const Bytes update7 = [] {
        Bytes c = {0xA0, 0xDC, 0x07, 0x04, 0x1C};
        c.insert(c.end(), 28, 0x77);
        return c;
    }();
    const Bytes selectMf = {0xA0, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
    const Bytes selectDf = {0xA0, 0xA4, 0x00, 0x00, 0x02, 0x7F, 0x10};
    const Bytes selectEf = {0xA0, 0xA4, 0x00, 0x00, 0x02, 0x6F, 0x3A};
    const Bytes reset;
    const struct {
        int kind;
        const char* what;
        Bytes command;
        Bytes answer;
    } steps[] = {
        {22, "SELECT MF", selectMf, {0x9F, 0x16}},
        {22, "its 22 bytes", {0xA0, 0xC0, 0x00, 0x00, 0x16}, ok(mf)},
        {22, "nothing more to get", {0xA0, 0xC0, 0x00, 0x00, 0x16}, {0x67, 0x00}},
        {22, "the EF is not below the MF", selectEf, {0x94, 0x04}},
        {22, "no EF to read", read(1, 0x04), {0x94, 0x00}},
        {22, "SELECT DF", selectDf, {0x9F, 0x16}},
        {22, "more than there is", {0xA0, 0xC0, 0x00, 0x00, 0x17}, {0x67, 0x16}},
        {22, "SELECT DF again", selectDf, {0x9F, 0x16}},
        {22, "the DF's record", {0xA0, 0xC0, 0x00, 0x00, 0x16}, ok(df)},
        {22, "SELECT EF", selectEf, {0x9F, 0x0F}},
        {22, "the EF's record, not invalidated", {0xA0, 0xC0, 0x00, 0x00, 0x0F}, ok(ef)},
        {22, "STATUS: the current directory", {0xA0, 0xF2, 0x00, 0x00, 0x16}, ok(df)},
        {22,
         "STATUS, shorter",
         {0xA0, 0xF2, 0x00, 0x00, 0x0D},
         ok(Bytes(df.begin(), df.begin() + 13))},
        {22, "STATUS, too long", {0xA0, 0xF2, 0x00, 0x00, 0x17}, {0x67, 0x16}},
        {22, "no current record yet", read(0, 0x04), {0x94, 0x02}},
        {22, "next: the first", read(0, 0x02), ok(record(0))},
        {22, "next: the second", read(0, 0x02), ok(record(1))},
        {22, "absolute leaves the pointer", read(9, 0x04), ok(record(8))},
        {22, "current", read(0, 0x04), ok(record(1))},
        {22, "previous", read(0, 0x03), ok(record(0))},
        {22, "nothing before the first", read(0, 0x03), {0x94, 0x02}},
        {22, "absolute, the last", read(10, 0x04), ok(record(9))},
        {22, "absolute, beyond the last", read(11, 0x04), {0x94, 0x02}},
        {22, "a mode that is none", read(1, 0x05), {0x6B, 0x00}},
        {22, "a record is 28 bytes", {0xA0, 0xB2, 0x01, 0x04, 0x10}, {0x67, 0x1C}},
        {22, "UPDATE RECORD 7", update7, {0x90, 0x00}},
        {22, "read back", read(7, 0x04), ok(Bytes(28, 0x77))},
        {22, "ISO class", {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00}, {0x6E, 0x00}},
        {22, "an unknown instruction", {0xA0, 0x88, 0x00, 0x00, 0x10}, {0x6D, 0x00}},
        {22, "a reset", reset, {}},
        {22, "back at the MF", {0xA0, 0xF2, 0x00, 0x00, 0x16}, ok(mf)},
        {22, "no EF after a reset", read(1, 0x04), {0x94, 0x00}},
        {22, "no response after a reset", {0xA0, 0xC0, 0x00, 0x00, 0x16}, {0x67, 0x00}},
        {25, "GSM SELECT MF", selectMf, {0x9F, 0x16}},
        {25, "its record", {0xA0, 0xC0, 0x00, 0x00, 0x16}, ok(cardMf)},
        {25, "no telecom DF", selectDf, {0x94, 0x04}},
        {25, "no records", read(1, 0x04), {0x6D, 0x00}},
        {25, "ISO SELECT MF", {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00}, {0x61, 0x0C}},
        {25,
         "part of the FCI",
         {0x00, 0xC0, 0x00, 0x00, 0x04},
         {0x6F, 0x0A, 0x82, 0x01, 0x61, 0x08}},
        {25, "more than is left", {0x00, 0xC0, 0x00, 0x00, 0x09}, {0x6C, 0x08}},
        {25, "the rest", {0x00, 0xC0, 0x00, 0x00, 0x08}, ok(Bytes(fci.begin() + 4, fci.end()))},
        {25, "nothing left", {0x00, 0xC0, 0x00, 0x00, 0x08}, {0x69, 0x85}},
        {25, "ISO SELECT, no data asked", {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00}, {0x90, 0x00}},
        {25, "ISO SELECT of the MF, no identifier", {0x00, 0xA4, 0x00, 0x0C}, {0x90, 0x00}},
        {25,
         "ISO SELECT with Le: the FCP at once",
         {0x00, 0xA4, 0x00, 0x04, 0x02, 0x3F, 0x00, 0x00},
         ok(fcp)},
        {25,
         "ISO SELECT of another file",
         {0x00, 0xA4, 0x00, 0x00, 0x02, 0x7F, 0x10},
         {0x6A, 0x82}},
        {25,
         "ISO SELECT of an application",
         {0x00, 0xA4, 0x04, 0x00, 0x02, 0xA0, 0x00},
         {0x6A, 0x82}},
        {25, "ISO READ BINARY", {0x00, 0xB0, 0x00, 0x00, 0x10}, {0x6D, 0x00}},
        {25, "another class", {0x80, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00}, {0x6E, 0x00}},
    };
    std::string records;
    for (uint8_t n = 0; n < 10; ++n) {
        records.append(28, static_cast<char>(0x10 + n));
    }
    std::ofstream(Records(), std::ios::binary) << records;
    int kind = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(std::to_string(s.kind) + ": " + s.what);
        if (s.kind != kind) {
            kind = s.kind;
            g_card = std::make_unique<sim::VirtualCard>(kind, Records());
        }
        if (s.command.empty()) {
            g_card->Reset();
            continue;
        }
        EXPECT_EQ(g_card->Answer(s.command), s.answer);
    }
}

// A card of T=0 alone has no interface bytes; one of T=1 alone offers it in
// TD1 and ends with the check byte.
TEST_F(VirtualCards, TheAnswerToResetOffersTheCardsProtocol) {
    EXPECT_EQ(sim::VirtualCard(22, Records()).Atr(), (Bytes{0x3B, 0x02, 0x14, 0x50}));
    EXPECT_EQ(sim::VirtualCard(25, Records(), sim::CardProtocol::T0).Atr(),
              (Bytes{0x3B, 0x02, 0x14, 0x51}));
    EXPECT_EQ(sim::VirtualCard(25, Records(), sim::CardProtocol::T1).Atr(),
              (Bytes{0x3B, 0x82, 0x01, 0x14, 0x51, 0xC6}));
    EXPECT_EQ(sim::VirtualCard(22, Records(), sim::CardProtocol::T1).Atr(),
              (Bytes{0x3B, 0x82, 0x01, 0x14, 0x50, 0xC7}));
    EXPECT_EQ(sim::CardProtocolFromName("T=1"), sim::CardProtocol::T1);
    EXPECT_EQ(sim::CardProtocolFromName("T=0"), sim::CardProtocol::T0);
    EXPECT_FALSE(sim::CardProtocolFromName("T1"));
}

// The virtual reader's socket: a length before every message; the answer to
// reset on request, power messages unanswered, APDUs answered.
TEST_F(VirtualCards, TheSocketFramingCarriesTheAtrAndTheApdus) {
    g_card = std::make_unique<sim::VirtualCard>(22, Records());
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    std::atomic<bool> go{true};
    std::thread card([&] { sim::ServeVirtualCard(pair[1], *g_card, [&] { return go.load(); }); });
    const auto send = [&](const Bytes& payload) {
        const Bytes framed = sim::FrameMessage(payload);
        ASSERT_TRUE(WriteAll(pair[0], reinterpret_cast<const char*>(framed.data()), framed.size()));
    };
    Bytes reply;
    send({0x01});  // power on
    send({0x04});  // the answer to reset
    ASSERT_TRUE(sim::ReadMessage(pair[0], reply));
    EXPECT_EQ(reply, g_card->Atr());
    send({0xA0, 0xA4, 0x00, 0x00, 0x02, 0x7F, 0x10});
    ASSERT_TRUE(sim::ReadMessage(pair[0], reply));
    EXPECT_EQ(reply, (Bytes{0x9F, 0x16}));
    send({0x02});  // reset: the MF is the current directory again
    send({0xA0, 0xF2, 0x00, 0x00, 0x06});
    ASSERT_TRUE(sim::ReadMessage(pair[0], reply));
    EXPECT_EQ(reply, (Bytes{0x00, 0x00, 0x00, 0x00, 0x3F, 0x00, 0x90, 0x00}));
    go = false;
    card.join();
    ::close(pair[0]);
    ::close(pair[1]);
    EXPECT_EQ(sim::FrameMessage({0xAB}), (Bytes{0x00, 0x01, 0xAB}));
}

}  // namespace
}  // namespace qmv
