// The simulated library through the station's own binding and wrappers: the
// table loaded by name, the device-node registry for the parent walk, and the
// CZuFun operations whose answers depend on the reader model.

#include "SimTestSupport.h"
#include "platform/DevNodeRegistry.h"
#include "reader/ZuFun.h"
#include "reader/ZuLib.h"

namespace qmv::simtest {
namespace {

class StationBinding : public SimTest {
protected:
    void SetUp() override {
        // The base runs first because it sets the environment that names the world; only then is
        // the table of this fixture loaded and resolved.
        SimTest::SetUp();
        ASSERT_NE(ZULib_LoadFrom(table, QMV_SIM_LIB_DIR), 0);
        ASSERT_EQ(ZULib_Resolve(table), 1);
    }
    void TearDown() override {
        ch.m_pLib = &table;
        // The handle is closed while the table can still be called; ZULib_Free comes after it.
        if (ch.HasHandle()) {
            table.ZUClose(ch.m_hDev);
        }
        ZULib_Free(table);
        SimTest::TearDown();
    }
    // The station's opener by instance over the registry of the world's sysfs.
    bool OpenStor(DevInst reader, int32_t kind = kOpenTypeStor) {
        // Built anew on every call, so a reopen after a reset works with a registry made after
        // that reset.
        DevNodeRegistry registry(world.Sys());
        ch.m_pLib = &table;
        ch.m_devInst = reader;
        // The loop ends at a match or at the first index that does not open. A handle from the
        // previous index, or one left by an earlier call, is closed at the top of the round, so
        // the channel holds one handle at a time.
        for (uint32_t index = 0;; ++index) {
            if (ch.HasHandle()) {
                table.ZUClose(ch.m_hDev);
                ch.m_hDev = 0;
            }
            ch.m_hDev = kind == kOpenTypeStor ? table.ZUOpenVklUsbStor(&index)
                                              : table.ZUOpenVklUsbDisk(&index);
            if (ch.m_hDev == 0) {
                return false;
            }
            if (registry.IsSelfOrDescendant(table.ZUGetHandleInst(ch.m_hDev), reader)) {
                ch.m_nOpenType = kind;
                return true;
            }
        }
    }
    void Close() {
        if (ch.HasHandle()) {
            table.ZUClose(ch.m_hDev);
        }
        ch.m_hDev = 0;
        ch.m_nOpenType = kOpenTypeNone;
    }
    // Resets into the ROM code and opens the reader again once it is back.
    void ToRom(const std::string& id) {
        uint8_t buf[16];
        ASSERT_EQ(table.ZUResetRom(ch.m_hDev, buf, 16), 1);
        Close();
        // The instance is read again on each try, because a reset changes it and ReaderInst gives
        // 0 while the reader is off the bus.
        ASSERT_TRUE(Eventually([&] { return OpenStor(ReaderInst(id)); }));
    }

    ZuLibTable table;
    ReaderChannel ch;
};

TEST_F(StationBinding, EveryEntryIsBound) {
    int bound = 0;
    for (const ZuLibEntry& e : ZuLibEntries()) {
        bound += e.get(table) != nullptr ? 1 : 0;
    }
    // These are the entries of the station's own table, a separate list from the 62 names in
    // QMV_SIM_EXPORTS, so the two counts change independently.
    EXPECT_EQ(bound, 64);
}

TEST_F(StationBinding, TheOpenerFindsTheWorkersReaderThroughTheRegistry) {
    Init({"--hubs", "2"});
    Plug(1, 3);
    // Both readers sit on port 3 of different hubs, so the port alone cannot tell them apart and
    // the opener has to go by instance.
    Plug(2, 3, "disk-only");
    ASSERT_TRUE(OpenStor(ReaderInst("r1")));
    Close();
    // The failed search leaves no handle in the channel, so the next open needs no Close before
    // it.
    EXPECT_FALSE(OpenStor(ReaderInst("r2")));
    ASSERT_TRUE(OpenStor(ReaderInst("r2"), kOpenTypeDisk));
    CZuFun fun(ch, 6);
    ASSERT_EQ(fun.ZUFun_GetStatus(), 1);
    EXPECT_EQ(ch.m_Status[6], 3);
    // After a reset the units have new instances; the registry learns them.
    uint8_t buf[16];
    ASSERT_EQ(table.ZUSwReset(ch.m_hDev, buf, 16), 1);
    Close();
    EXPECT_TRUE(Eventually([&] { return OpenStor(ReaderInst("r2"), kOpenTypeDisk); }));
}

TEST_F(StationBinding, CodeSourceInEveryFlashFamily) {
    Init();
    Sim({"settings", world.Dir(), "--reset-ms", "0"});
    int port = 1;
    for (const char* model : {"flash0", "flash1", "flash2", "default"}) {
        SCOPED_TRACE(model);
        const std::string id = Plug(1, port++, model);
        ASSERT_TRUE(OpenStor(ReaderInst(id)));
        CZuFun fun(ch, 6);
        // Starts at a value that is neither expected answer, so a call that returns 1 without
        // writing code is caught.
        uint32_t code = 7;
        ASSERT_EQ(fun.ZUFun_GetCodeSource(code), 1);
        EXPECT_EQ(code, 1u);
        ToRom(id);
        // fun was built before the reset and is used across the reopen, so it has to work with the
        // channel's new handle.
        ASSERT_EQ(fun.ZUFun_GetCodeSource(code), 1);
        EXPECT_EQ(code, 0u);
        Close();
    }
}

TEST_F(StationBinding, ClearingTheBootFlag) {
    Init();
    Plug(1, 1, "flash1");
    Plug(1, 2, "flash2");
    struct Case {
        const char* id;
        uint8_t flagAfter;  // family 2 has no boot flag to clear
    };
    for (const Case c : {Case{"r1", 0}, Case{"r2", 1}}) {
        SCOPED_TRACE(c.id);
        ASSERT_TRUE(OpenStor(ReaderInst(c.id)));
        CZuFun fun(ch, 6);
        EXPECT_EQ(fun.ZUFun_ClearBootFlag(), 1);
        uint8_t b[16] = {};
        ASSERT_EQ(table.ZUReadMem(ch.m_hDev, 0xFE3A, 1, b, 16), 1);
        // Only bit 0 of the byte read at 0xFE3A is compared; the other bits may have any value.
        // The clearing call is expected to return 1 in both cases, also where the bit stays set.
        EXPECT_EQ(b[0] & 1, c.flagAfter);
        Close();
    }
}

TEST_F(StationBinding, BusWidthByRegisterOnChipGroupsAandB) {
    Init();
    struct Case {
        const char* model;
        const char* card;
        uint32_t width;
    };
    int port = 1;
    for (const Case c :
         {Case{"flash2", "MSPRO", 4}, Case{"flash0", "MSPRO", 4}, Case{"combo", "MSPRO", 4},
          Case{"flash2", "MS", 1}, Case{"default", "MSPRO", 8}}) {
        SCOPED_TRACE(std::string(c.model) + " " + c.card);
        const std::string id = Plug(1, port, c.model);
        Insert(1, port, {c.card});
        ++port;
        ASSERT_TRUE(OpenStor(ReaderInst(id)));
        const JsonValue r = ShowReader(world, id);
        uint8_t lun = 0;
        // Finds the first LUN that shows a card. The insert must have worked: past the end of the
        // array the lookup gives null again, so nothing but a card ends this loop.
        while (r["luns"][lun]["card"].IsNull()) {
            ++lun;
        }
        ASSERT_EQ(table.ZUSetScsiOpLun(ch.m_hDev, lun), 1);
        CZuFun fun(ch, 6);
        // On other chips the width comes from status byte 0 (the vendor ID's
        // high byte 0x1A: 8 bits), not from the card.
        EXPECT_NE(fun.ZUFun_CheckBusWidthByReg(c.width), 0);
        Close();
    }
}

TEST_F(StationBinding, CapacityDriveIndexAndSleCardType) {
    Init();
    Plug(1, 1);
    Plug(1, 2, "smartcard");
    Insert(1, 1, {"SD", "--capacity-mb", "2"});
    Insert(1, 2, {"SLE5528"});
    ASSERT_TRUE(OpenStor(ReaderInst("r1")));
    ASSERT_EQ(table.ZUSetScsiOpLun(ch.m_hDev, 2), 1);
    CZuFun fun(ch, 6);
    uint32_t last = 0;
    ASSERT_EQ(fun.VKL_GetLastLba(last), 1);
    // 2 MB are 2 * 1024 * 1024 / 512 = 4096 sectors, and the last address is one less.
    EXPECT_EQ(last, 4095u);
    EXPECT_EQ(
        fun.ZUFun_GetLunDriveIndex(2),
        static_cast<int32_t>(ShowReader(world, "r1")["luns"][2]["card"]["drive_index"].Num()));
    EXPECT_EQ(fun.ZUFun_GetLunDriveIndex(0), 0xFF);
    EXPECT_NE(fun.ZUFun_CheckBusWidth(4), 0);
    // back starts as zeros, so the comparison below holds only if the read really delivered the
    // written bytes.
    std::vector<uint8_t> sector(512, 0x6B), back(512);
    ASSERT_EQ(fun.ZUFun_PpWrite10Ex(9, sector.data()), 1);
    ASSERT_EQ(fun.ZUFun_PpRead10Ex(9, back.data()), 1);
    EXPECT_EQ(back, sector);
    Close();
    ASSERT_TRUE(OpenStor(ReaderInst("r2")));
    ASSERT_EQ(table.ZUSleInit(ch.m_hDev), 1);
    uint32_t identity = 0;
    ASSERT_NE(fun.ZUFun_SleGetCardTypeEx(identity), 0);
    EXPECT_EQ(identity, 0x92231091u);
}

}  // namespace
}  // namespace qmv::simtest
