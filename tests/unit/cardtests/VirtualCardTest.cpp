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

TEST_F(VirtualCards, AProcessorCardKnowsOnlyItsMasterFile) {
    g_card = std::make_unique<sim::VirtualCard>(25, Records());
    EXPECT_EQ(g_card->Answer({0xA0, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00}), (Bytes{0x9F, 0x0F}));
    EXPECT_EQ(g_card->Answer({0xA0, 0xA4, 0x00, 0x00, 0x02, 0x7F, 0x10}), (Bytes{0x94, 0x04}));
    EXPECT_EQ(g_card->Answer({0xA0, 0xB2, 0x01, 0x04, 0x1C}), (Bytes{0x6D, 0x00}));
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
    send({0xA0, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00});
    ASSERT_TRUE(sim::ReadMessage(pair[0], reply));
    EXPECT_EQ(reply, (Bytes{0x9F, 0x0F}));
    go = false;
    card.join();
    ::close(pair[0]);
    ::close(pair[1]);
    EXPECT_EQ(sim::FrameMessage({0xAB}), (Bytes{0x00, 0x01, 0xAB}));
}

}  // namespace
}  // namespace qmv
