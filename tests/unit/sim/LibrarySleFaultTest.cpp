// Synchronous memory cards with their security code, and the fault knobs.

#include <array>
#include <chrono>

#include "SimTestSupport.h"

namespace qmv::simtest {
namespace {

class LibrarySle : public SimTest {
protected:
    Handle SleChannel() {
        Handle h = OpenFor(world, Itf::UsbStor, ReaderInst("r1"));
        EXPECT_TRUE(h);
        return h;
    }
};

TEST_F(LibrarySle, AnEmptySlotAndAProcessorCard) {
    Init();
    Plug(1, 1, "smartcard");
    Plug(1, 2);
    Handle h = SleChannel();
    uint8_t s[16];
    ASSERT_EQ(Lib().ZUSleInit(h.get()), 1);
    ASSERT_EQ(Lib().ZUSSCGetStatus(h.get(), s, 16), 1);
    EXPECT_EQ(s[0], 2);  // no card
    uint32_t id = 0;
    EXPECT_EQ(Lib().ZUSleGetCardType(h.get(), &id), 0);
    Insert(1, 1, {"SIM"});
    ASSERT_EQ(Lib().ZUSleInit(h.get()), 1);
    ASSERT_EQ(Lib().ZUSSCGetStatus(h.get(), s, 16), 1);
    EXPECT_NE(s[0], 2);
    EXPECT_EQ(Lib().ZUSleGetCardType(h.get(), &id), 0);  // no synchronous answer
    // A reader without the slot has no SLE functions.
    Handle plain = OpenFor(world, Itf::UsbStor, ReaderInst("r2"));
    EXPECT_EQ(Lib().ZUSleInit(plain.get()), 0);
    EXPECT_EQ(Lib().ZUSSCGetStatus(plain.get(), s, 16), 0);
}

TEST_F(LibrarySle, TheSecurityCodeGuardsWritesAndLocksAfterWrongTries) {
    struct Case {
        const char* kind;
        int type;  // 4442 or 4428
        uint32_t identity;
        int tries;
    };
    for (const Case c :
         {Case{"SLE5542", 4442, 0xA2131091, 3}, Case{"SLE5528", 4428, 0x92231091, 8}}) {
        SCOPED_TRACE(c.kind);
        Init();
        Plug(1, 1, "smartcard");
        Insert(1, 1, {c.kind, "--psc", "A1B2C3"});
        Handle h = SleChannel();
        SimLib& l = Lib();
        auto verify = [&](const uint8_t* psc) {
            return c.type == 4442 ? l.ZUSle4442VerifyPSC(h.get(), psc)
                                  : l.ZUSle4428VerifyPSC(h.get(), psc);
        };
        auto write = [&](const uint8_t* d) {
            return c.type == 4442 ? l.ZUSle4442Write(h.get(), 0x80, 0x80, d)
                                  : l.ZUSle4428Write(h.get(), 0x80, 0x80, d);
        };
        auto read = [&](uint8_t* d) {
            return c.type == 4442 ? l.ZUSle4442Read(h.get(), 0x80, 0x80, d)
                                  : l.ZUSle4428Read(h.get(), 0x80, 0x80, d);
        };
        uint8_t s[16];
        ASSERT_EQ(l.ZUSSCGetStatus(h.get(), s, 16), 1);
        EXPECT_EQ(s[0], 1);  // present, not powered
        ASSERT_EQ(l.ZUSleInit(h.get()), 1);
        ASSERT_EQ(l.ZUSSCGetStatus(h.get(), s, 16), 1);
        EXPECT_EQ(s[0], 0);
        uint32_t id = 0;
        ASSERT_EQ(l.ZUSleGetCardType(h.get(), &id), 1);
        EXPECT_EQ(id, c.identity);
        std::vector<uint8_t> data(128, 0x55), back(128, 0);
        ASSERT_EQ(read(back.data()), 1);
        EXPECT_EQ(back, std::vector<uint8_t>(128, 0xFF));
        EXPECT_EQ(write(data.data()), 0);  // no code given yet
        const uint8_t right[3] = {0xA1, 0xB2, 0xC3};
        const uint8_t wrong[3] = {0xA1, 0xB2 ^ 1, 0xC3};
        EXPECT_EQ(verify(wrong), 0);
        EXPECT_EQ(ShowReader(world, "r1")["smart_card"]["psc_tries_left"].Num(), c.tries - 1);
        ASSERT_EQ(verify(right), 1);  // the right code restores the tries
        EXPECT_EQ(ShowReader(world, "r1")["smart_card"]["psc_tries_left"].Num(), c.tries);
        ASSERT_EQ(write(data.data()), 1);
        ASSERT_EQ(read(back.data()), 1);
        EXPECT_EQ(back, data);
        // The other type's commands do not fit this card.
        EXPECT_EQ(c.type == 4442 ? l.ZUSle4428Read(h.get(), 0x80, 0x80, back.data())
                                 : l.ZUSle4442Read(h.get(), 0x80, 0x80, back.data()),
                  0);
        // Powering down ends the verified session.
        ASSERT_EQ(l.ZUSleUninit(h.get()), 1);
        ASSERT_EQ(l.ZUSleInit(h.get()), 1);
        EXPECT_EQ(write(data.data()), 0);
        for (int i = 0; i < c.tries; ++i) {
            EXPECT_EQ(verify(wrong), 0);
        }
        EXPECT_EQ(verify(right), 0);  // locked for good
        EXPECT_EQ(write(data.data()), 0);
        ASSERT_EQ(read(back.data()), 1);
        EXPECT_EQ(back, data);
        Sim({"unplug", world.Dir(), "--hub", "1", "--port", "1"});
        std::filesystem::remove_all(world.Dir());
    }
}

TEST_F(LibrarySle, TheDefaultCodeAndTheCardsOwnAnswerBytes) {
    Init();
    Plug(1, 1, "smartcard");
    Insert(1, 1, {"SLE5542"});
    Handle h = SleChannel();
    ASSERT_EQ(Lib().ZUSleInit(h.get()), 1);
    const uint8_t factory[3] = {0xFF, 0xFF, 0xFF};
    ASSERT_EQ(Lib().ZUSle4442VerifyPSC(h.get(), factory), 1);
    uint8_t head[4];
    ASSERT_EQ(Lib().ZUSle4442Read(h.get(), 0, 4, head), 1);
    EXPECT_EQ(head[0], 0xA2);
    EXPECT_EQ(head[3], 0x91);
    const uint8_t zeros[4] = {};
    ASSERT_EQ(Lib().ZUSle4442Write(h.get(), 0, 4, zeros), 1);
    ASSERT_EQ(Lib().ZUSle4442Read(h.get(), 0, 4, head), 1);
    EXPECT_EQ(head[0], 0xA2);  // the answer bytes are locked
    const uint8_t next[3] = {1, 2, 3};
    ASSERT_EQ(Lib().ZUSle4442ChangePSC(h.get(), next), 1);
    ASSERT_EQ(Lib().ZUSleUninit(h.get()), 1);
    ASSERT_EQ(Lib().ZUSleInit(h.get()), 1);
    EXPECT_EQ(Lib().ZUSle4442VerifyPSC(h.get(), factory), 0);
    EXPECT_EQ(Lib().ZUSle4442VerifyPSC(h.get(), next), 1);
}

class LibraryFault : public SimTest {
protected:
    void Fault(std::vector<std::string> args) {
        std::vector<std::string> all = {"fault", world.Dir(), "--hub", "1", "--port", "1"};
        all.insert(all.end(), args.begin(), args.end());
        Sim(all);
    }
};

TEST_F(LibraryFault, FailTheNextCallsOfAnOperationOrAGroup) {
    struct Case {
        const char* op;
        bool statusFails;  // does the knob hit ZUReadStatus
        bool readFails;    // does it hit ZURead10
    };
    const Case cases[] = {
        {"ZUReadStatus", true, false}, {"status", true, false}, {"read", false, true},
        {"ZUPpRead10", false, false},  {"*", true, true},
    };
    Init();
    Plug(1, 1);
    Insert(1, 1, {"CF"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        Handle h = Open(Itf::UsbDisk, 0);
        ASSERT_TRUE(h);
        Fault({"--op", c.op, "--fail", "2"});
        uint8_t s[512];
        int failures = 0;
        for (int i = 0; i < 4; ++i) {
            failures += Lib().ZUReadStatus(h.get(), s, 16) == 0 ? 1 : 0;
            failures += Lib().ZURead10(h.get(), 0, 1, s, 512) == 0 ? 1 : 0;
        }
        EXPECT_EQ(failures, (c.statusFails || c.readFails) ? 2 : 0);
        if (!c.statusFails && !c.readFails) {
            Fault({"--clear"});
        }
        EXPECT_EQ(ShowReader(world, "r1")["faults"].Size(), 0u);  // used up
    }
}

TEST_F(LibraryFault, ADelayedCallStillSucceeds) {
    Init();
    Plug(1, 1);
    // 300 simulated seconds at the tests' time scale of 1000: 300 ms of wall time.
    Fault({"--op", "ZUReadStatus", "--delay-ms", "300000"});
    Handle h = Open(Itf::UsbStor, 0);
    int rc = 0;
    const auto start = std::chrono::steady_clock::now();
    Status(h.get(), &rc);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(rc, 1);
    // A lower bound only: a busy machine makes the call longer, never shorter.
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_EQ(ShowReader(world, "r1")["faults"]["ZUReadStatus.delay_ms"].Num(), 300000);  // stays
}

TEST_F(LibraryFault, AReaderVanishesAfterSoManyCalls) {
    Init();
    Plug(1, 1);
    Insert(1, 1, {"SD"});
    Fault({"--op", "ZUReadStatus", "--vanish-after", "2"});
    Handle h = Open(Itf::UsbStor, 0);
    int rc = 0;
    Status(h.get(), &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(Show(world)["readers"].Size(), 1u);
    Status(h.get(), &rc);
    EXPECT_EQ(rc, 1);  // the call itself still answers
    EXPECT_EQ(Show(world)["readers"].Size(), 0u);
    EXPECT_FALSE(std::filesystem::exists(world.Sys() + "/bus/usb/devices/1-1"));
    EXPECT_EQ(ReadText(world.Path("mountinfo")).find("volumes"), std::string::npos);
    Status(h.get(), &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(Open(Itf::UsbStor, 0));
}

TEST_F(LibraryFault, OpenersAndResetsHaveKnobsToo) {
    Init();
    Plug(1, 1);
    Fault({"--op", "open", "--fail", "1"});
    EXPECT_FALSE(Open(Itf::UsbStor, 0));
    Handle h = Open(Itf::UsbStor, 0);
    ASSERT_TRUE(h);
    Fault({"--op", "ZUWriteEfuse", "--fail", "2"});
    const uint8_t e[1] = {0x7F};
    EXPECT_EQ(Lib().ZUWriteEfuse(h.get(), 0, 1, e), 0);
    EXPECT_EQ(Lib().ZUWriteEfuse(h.get(), 0, 1, e), 0);
    EXPECT_EQ(Lib().ZUWriteEfuse(h.get(), 0, 1, e), 1);
    Fault({"--op", "reset", "--fail", "1"});
    uint8_t buf[16];
    EXPECT_EQ(Lib().ZUSwReset(h.get(), buf, 16), 0);
    EXPECT_TRUE(ShowReader(world, "r1")["present"].Bool());
}

// Closing a handle and the lookups between handles and instances fail as
// their knobs (by name or group) say, once each here.
TEST_F(LibraryFault, HandleCallsHaveKnobsToo) {
    Init();
    Plug(1, 1);
    const ZUHANDLE h = Lib().ZUOpenVklUsbStor(std::array<uint32_t, 1>{0}.data());
    ASSERT_NE(h, 0u);
    const ZUDEVINST inst = Lib().ZUGetHandleInst(h);
    ASSERT_NE(inst, 0u);

    Fault({"--op", "ZUGetHandleInst", "--fail", "1"});
    EXPECT_EQ(Lib().ZUGetHandleInst(h), 0u);
    EXPECT_EQ(Lib().ZUGetHandleInst(h), inst);

    Fault({"--op", "open", "--fail", "1"});
    EXPECT_EQ(Lib().ZUGetInstHandle(inst), 0u);
    const ZUHANDLE second = Lib().ZUGetInstHandle(inst);
    ASSERT_NE(second, 0u);
    EXPECT_EQ(Lib().ZUGetHandleInst(second), inst);

    // A failed close still lets the handle go.
    Fault({"--op", "ZUClose", "--fail", "1"});
    EXPECT_EQ(Lib().ZUClose(second), 0);
    EXPECT_EQ(Lib().ZUGetHandleInst(second), 0u);
    Fault({"--op", "misc", "--fail", "1"});
    EXPECT_EQ(Lib().ZUClose(h), 0);
    EXPECT_EQ(ShowReader(world, "r1")["faults"].Size(), 0u);  // all used up
}

TEST_F(LibraryFault, KnobsBelongToOneReader) {
    Init();
    Plug(1, 1);
    Plug(1, 2);
    Fault({"--op", "*", "--fail", "5"});
    Handle other = Open(Itf::UsbStor, 1);
    ASSERT_TRUE(other);
    EXPECT_EQ(Lib().ZUGetHandleInst(other.get()),
              DevInstFromPath(ShowReader(world, "r2")["storage_node"].Str()));
    int rc = 0;
    Status(other.get(), &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(ShowReader(world, "r1")["faults"]["*.fail"].Num(), 5);
    // A failed open ends an enumeration by index, as on a real bus.
    EXPECT_FALSE(Open(Itf::UsbStor, 0));
    EXPECT_EQ(ShowReader(world, "r1")["faults"]["*.fail"].Num(), 4);
}

}  // namespace
}  // namespace qmv::simtest
