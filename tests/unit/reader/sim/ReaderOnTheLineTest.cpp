// Device opening, volume lookup and reader primitives on a simulated line:
// worlds made by qmv-sim, the simulated library loaded through the station's
// binding, the device tree and mount table of the world.

#include <filesystem>
#include <string>
#include <vector>

#include "ReaderTestSupport.h"
#include "SimTestSupport.h"
#include "platform/DevNodeRegistry.h"
#include "platform/StationClock.h"
#include "platform/SystemPaths.h"
#include "reader/MpFun.h"
#include "reader/ResultMessages.h"
#include "reader/VklFun.h"
#include "reader/WaitTime.h"
#include "reader/ZuLib.h"

namespace qmv::simtest {
namespace {

using test::FakeServices;
using test::Posted;

constexpr uint32_t kUserCancel = 43804;
constexpr uint32_t kTimeOut = 43813;
constexpr uint32_t kCompareDataFail = 42828;

class ReaderOnTheLine : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        ASSERT_NE(ZULib_LoadFrom(table_, QMV_SIM_LIB_DIR), 0);
        ASSERT_EQ(ZULib_Resolve(table_), 1);
        ch_.m_pLib = &table_;
        ch_.isStopRequested = [this] { return stop_ && stop_(); };
        savedWait_ = g_nWaitTime.load();
        StationClock::SetScale(1000.0);
    }
    void TearDown() override {
        CZuFun(ch_).ZUFun_Close();
        ZULib_Free(table_);
        SetSysfsRoot("/sys");
        SetMountTable("/proc/self/mountinfo");
        StationClock::SetScale(1.0);
        g_nWaitTime.store(savedWait_);
        SimTest::TearDown();
    }
    // Creates the world and points the station's sysfs root and mount table
    // at it. Cards are ready as soon as they are in, so that no test depends
    // on how long starting qmv-sim takes.
    void Line(std::vector<std::string> extra = {}) {
        Init(std::move(extra));
        Sim({"settings", world.Dir(), "--ready-ms", "0"});
        ASSERT_TRUE(UseSimulatedWorld(world.Dir()));
    }
    std::string ReaderNode(const std::string& id) { return ShowReader(world, id)["path"].Str(); }
    std::string LunField(const std::string& id, int lun, const char* field) {
        return ShowReader(world, id)["luns"][static_cast<size_t>(lun)]["card"][field].Str();
    }
    std::array<uint8_t, 16> ChannelStatus() { return Status(ch_.m_hDev); }

    ZuLibTable table_;
    ReaderChannel ch_;
    FakeServices svc_;
    DevNodeRegistry registry_{world.Sys()};
    CMpFun mp_{ch_, svc_, registry_};
    CVklFun vkl_{ch_, svc_};
    std::function<bool()> stop_;
    uint8_t savedWait_ = 20;
};

// ---------------------------------------------------------------- opening

TEST_F(ReaderOnTheLine, TheWorkersReaderEnumeratedSecondIsFoundBehindTheFirst) {
    Line();
    Plug(1, 1);
    Plug(1, 2);
    ch_.m_devInst = ReaderInst("r2");
    uint32_t index = 0;
    ASSERT_EQ(mp_.MP_OpenVklStor(index), 1);
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(table_.ZUGetHandleInst(ch_.m_hDev),
              DevInstFromPath(ShowReader(world, "r2")["storage_node"].Str()));

    ASSERT_EQ(mp_.MP_OpenScsiDevEx(), 1);
    EXPECT_EQ(ch_.m_nOpenType, kOpenTypeStor);

    ch_.m_devInst = 0;  // any reader: the first
    ASSERT_EQ(mp_.MP_OpenScsiDevEx(), 1);
    EXPECT_EQ(table_.ZUGetHandleInst(ch_.m_hDev),
              DevInstFromPath(ShowReader(world, "r1")["storage_node"].Str()));
}

TEST_F(ReaderOnTheLine, LunsOpenByCommandOrThroughTheirDiskInterface) {
    Line();
    Plug(1, 1, "disk-only");
    Plug(1, 2, "disk-only");
    Plug(1, 3);
    struct Case {
        const char* id;
        uint8_t lun;
        int32_t openType;
        uint8_t socket;  // status byte 5
    };
    // The default reader has LUNs 0 to 3; LUN 6 is selected all the same.
    for (const Case c : {Case{"r2", 2, kOpenTypeDisk, 4}, Case{"r2", 0, kOpenTypeDisk, 2},
                         Case{"r3", 2, kOpenTypeStor, 2}, Case{"r3", 6, kOpenTypeStor, 0xFF}}) {
        SCOPED_TRACE(std::string(c.id) + " LUN " + std::to_string(c.lun));
        ch_.m_devInst = ReaderInst(c.id);
        ASSERT_EQ(mp_.MP_OpenLunEx(c.lun), 1);
        EXPECT_EQ(ch_.m_nOpenType, c.openType);
        const auto status = ChannelStatus();
        EXPECT_EQ(status[4], c.lun);
        EXPECT_EQ(status[5], c.socket);
        if (c.openType == kOpenTypeDisk) {
            EXPECT_EQ(table_.ZUGetHandleInst(ch_.m_hDev),
                      DevInstFromPath(ShowReader(world, c.id)["luns"][c.lun]["node"].Str()));
        }
    }
    ch_.m_devInst = ReaderInst("r1");
    EXPECT_EQ(mp_.MP_OpenLunEx(3), 0);
    EXPECT_EQ(ch_.m_hDev, 0);
}

TEST_F(ReaderOnTheLine, AReaderIsWaitedForAfterItsResetUnlessTheStationStops) {
    Line();
    Plug(1, 1);
    ch_.m_devInst = ReaderInst("r1");
    uint8_t buf[16];
    // Away for 1.5 simulated seconds; the wait allows 49 station seconds,
    // here 0.49 s of real time.
    StationClock::SetScale(100.0);
    ASSERT_EQ(mp_.MP_OpenScsiDev(), 1);
    ASSERT_EQ(table_.ZUSwReset(ch_.m_hDev, buf, 16), 1);
    CZuFun(ch_).ZUFun_Close();
    // (Storage or disk: the reader may come back between the two.)
    EXPECT_EQ(mp_.MP_WaitScsiDev(), 1);

    // Away for good; the station stops after the first attempt.
    Sim({"settings", world.Dir(), "--reset-ms", "100000000"});
    ASSERT_EQ(table_.ZUSwReset(ch_.m_hDev, buf, 16), 1);
    CZuFun(ch_).ZUFun_Close();
    int attempts = 0;
    stop_ = [&] {
        ++attempts;
        return true;
    };
    EXPECT_EQ(mp_.MP_WaitScsiDev(), 0);
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(ch_.m_hDev, 0);
}

TEST_F(ReaderOnTheLine, APcieReaderOpensOnThePcieBusAndShowsItsVolume) {
    Line();
    Plug(1, 1);
    Sim({"plug-pcie", world.Dir(), "--slot", "2"});
    Sim({"insert", world.Dir(), "--slot", "2", "--card", "SD"});
    ch_.m_devInst = ReaderInst("r2");
    svc_.phyType = 1;
    ASSERT_EQ(mp_.MP_OpenLunEx(0), 1);
    EXPECT_EQ(ch_.m_nOpenType, kOpenTypeStor);
    EXPECT_EQ(mp_.MP_GetDriveIndex(0), LunField("r2", 0, "volume"));
    svc_.phyType = 0;
    EXPECT_EQ(mp_.MP_OpenLunEx(0), 0);  // no USB interface belongs to it
}

// ---------------------------------------------------------------- volumes

TEST_F(ReaderOnTheLine, AVolumeMountedLateIsFoundAtTheSecondLook) {
    Line();
    Plug(1, 1);
    ch_.m_devInst = ReaderInst("r1");
    ASSERT_EQ(mp_.MP_OpenLunEx(2), 1);
    // The stop flag is asked once per look; the card goes in between the two.
    int looks = 0;
    stop_ = [&] {
        if (++looks == 2) {
            Insert(1, 1, {"SD"});
        }
        return false;
    };
    const std::string root = mp_.MP_GetDriveIndex(2);
    EXPECT_EQ(looks, 2);
    EXPECT_FALSE(root.empty());
    EXPECT_EQ(root, LunField("r1", 2, "volume"));
    EXPECT_TRUE(svc_.posts.empty());
}

TEST_F(ReaderOnTheLine, VolumeLookupOnEveryKindOfChannel) {
    Line();
    Plug(1, 1);
    Plug(1, 2, "disk-only");
    Plug(1, 3, "smartcard");
    Insert(1, 1, {"SD"});
    Insert(1, 1, {"MSPRO"});
    Insert(1, 2, {"xD"});
    Insert(1, 3, {"SD"});
    enum class Open { None, Lun, SmartCard };
    struct Case {
        const char* name;
        const char* id;
        uint8_t lun;
        Open open;
        bool stop;
        std::string root;
        size_t looks;
        std::vector<uintptr_t> errors;
    };
    const Case cases[] = {
        {"storage channel, SD", "r1", 2, Open::Lun, false, LunField("r1", 2, "volume"), 1, {}},
        {"storage channel, MS", "r1", 3, Open::Lun, false, LunField("r1", 3, "volume"), 1, {}},
        {"storage channel, empty slot", "r1", 0, Open::Lun, false, "", 2, {}},
        {"disk channel", "r2", 2, Open::Lun, false, LunField("r2", 2, "volume"), 1, {}},
        {"no channel: the reader's node",
         "r1",
         3,
         Open::None,
         false,
         LunField("r1", 3, "volume"),
         1,
         {}},
        {"smart-card channel: the reader's node",
         "r3",
         0,
         Open::SmartCard,
         false,
         LunField("r3", 0, "volume"),
         1,
         {}},
        {"stop", "r1", 2, Open::Lun, true, "", 1, {kUserCancel}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        svc_.posts.clear();
        CZuFun(ch_).ZUFun_Close();
        ch_.m_devInst = ReaderInst(c.id);
        uint32_t index = 0;
        if (c.open == Open::Lun) {
            ASSERT_EQ(mp_.MP_OpenLunEx(c.lun), 1);
        } else if (c.open == Open::SmartCard) {
            ASSERT_EQ(mp_.MP_OpenVklCcid(index), 1);
        }
        size_t looks = 0;
        stop_ = [&] {
            ++looks;
            return c.stop;
        };
        EXPECT_EQ(mp_.MP_GetDriveIndex(c.lun), c.root);
        EXPECT_EQ(looks, c.looks);
        EXPECT_EQ(svc_.Errors(), c.errors);
        stop_ = nullptr;
    }
}

// ---------------------------------------------------------------- card waits

TEST_F(ReaderOnTheLine, CardWaitsSeeTheCardsOfTheLine) {
    Line();
    Plug(1, 1);
    Insert(1, 1, {"MSPRO"});
    ch_.m_devInst = ReaderInst("r1");
    g_nWaitTime.store(0);

    ASSERT_EQ(mp_.MP_OpenLunEx(2), 1);  // SD slot, empty
    EXPECT_EQ(vkl_.VKL_WaitInsertCard(2), 0);
    EXPECT_EQ(svc_.posts, (std::vector<Posted>{{WM_RESULT_WAIT, 41502},
                                               {WM_RESULT_PICTURE, 2},
                                               {WM_RESULT_COUNTDOWN, 0},
                                               {WM_RESULT_ERROR, kTimeOut},
                                               {WM_RESULT_PICTURE, 84}}));

    svc_.posts.clear();
    ASSERT_EQ(mp_.MP_OpenLunEx(3), 1);  // the MS card is in
    EXPECT_EQ(vkl_.VKL_WaitInsertCard(10), 1);
    EXPECT_EQ(svc_.posts, (std::vector<Posted>{{WM_RESULT_PICTURE, 84}}));
    EXPECT_NE(vkl_.VKL_WaitLogicalPresent(), 0);

    // Taken out after this channel saw it: the reader reports 2 once.
    EXPECT_EQ(ChannelStatus()[9], 1);
    Sim({"remove", world.Dir(), "--hub", "1", "--port", "1", "--lun", "3"});
    svc_.posts.clear();
    EXPECT_EQ(vkl_.VKL_WaitRemoveCard(10), 1);
    EXPECT_EQ(svc_.posts, (std::vector<Posted>{{WM_RESULT_PICTURE, 84}}));
}

TEST_F(ReaderOnTheLine, AReaderPulledDuringACardWaitEndsItSilently) {
    Line();
    Plug(1, 1);
    ch_.m_devInst = ReaderInst("r1");
    const std::string node = world.Sys() + "/" + ReaderNode("r1");
    svc_.readerAssigned = [&] { return std::filesystem::exists(node); };
    g_nWaitTime.store(20);
    ASSERT_EQ(mp_.MP_OpenLunEx(2), 1);
    Sim({"fault", world.Dir(), "--hub", "1", "--port", "1", "--op", "ZUReadStatus",
         "--vanish-after", "2"});
    EXPECT_EQ(vkl_.VKL_WaitInsertCard(2), 0);
    EXPECT_EQ(svc_.posts,
              (std::vector<Posted>{
                  {WM_RESULT_WAIT, 41502}, {WM_RESULT_PICTURE, 2}, {WM_RESULT_COUNTDOWN, 20}}));
}

// ---------------------------------------------------------------- sector checks

TEST_F(ReaderOnTheLine, TheSectorCheckLeavesTheCardAsItWas) {
    Line();
    Plug(1, 1);
    Insert(1, 1, {"SD", "--sectors", "4096"});
    ch_.m_devInst = ReaderInst("r1");
    ASSERT_EQ(mp_.MP_OpenLunEx(2), 1);
    const std::string image = LunField("r1", 2, "image");
    // Give the sectors something to lose.
    std::vector<uint8_t> block(CVklFun::kBigBytes);
    for (uint32_t lba = 0; lba < 4096; lba += 128) {
        for (size_t i = 0; i < block.size(); ++i) {
            block[i] = static_cast<uint8_t>(i * 13 + lba);
        }
        ASSERT_EQ(vkl_.Zu().ZUFun_Write10(block.data(), CVklFun::kBigBytes, lba, 128), 1);
    }
    const std::string before = ReadText(image);
    for (const int32_t r : {0, 9000, 32767}) {
        svc_.rands = {r};
        EXPECT_EQ(vkl_.VKL_CheckCardWithRw(), 1);
    }
    EXPECT_TRUE(ReadText(image) == before);
    EXPECT_TRUE(svc_.posts.empty());
}

TEST_F(ReaderOnTheLine, CardsThatFailTheSectorChecks) {
    Line();
    Plug(1, 1);
    Plug(1, 2);
    Plug(1, 3);
    Insert(1, 1, {"SD", "--bad"});
    Insert(1, 2, {"SD WP"});
    Insert(1, 3, {"SD"});
    struct Case {
        const char* id;
        int32_t rw;
        int32_t protect;
        std::vector<uintptr_t> errors;
    };
    for (const Case& c :
         {Case{"r1", 0, 0, {kCompareDataFail}}, Case{"r2", 0, 1, {}}, Case{"r3", 1, 0, {}}}) {
        SCOPED_TRACE(c.id);
        svc_.posts.clear();
        ch_.m_devInst = ReaderInst(c.id);
        ASSERT_EQ(mp_.MP_OpenLunEx(2), 1);
        EXPECT_EQ(vkl_.VKL_CheckCardWithRw(), c.rw);
        EXPECT_EQ(vkl_.VKL_CheckWriteProtect(), c.protect);
        EXPECT_EQ(svc_.Errors(), c.errors);
    }
}

TEST_F(ReaderOnTheLine, TheBigRandomTestOnAGoodCardAndOnTinyOnes) {
    Line();
    Plug(1, 1);
    Plug(1, 2);
    Plug(1, 3);
    Insert(1, 1, {"SD", "--sectors", "8192"});
    Insert(1, 2, {"SD", "--sectors", "64"});
    Insert(1, 3, {"SD", "--sectors", "129"});
    struct Case {
        const char* id;
        int32_t result;
    };
    for (const Case c : {Case{"r1", 1}, Case{"r2", 0}, Case{"r3", 1}}) {
        SCOPED_TRACE(c.id);
        ch_.m_devInst = ReaderInst(c.id);
        ASSERT_EQ(mp_.MP_OpenLunEx(2), 1);
        svc_.rands.clear();
        svc_.randAfter = 0;
        if (c.result == 0) {
            svc_.randAfter = 777;  // beyond the card, whatever the sector
        }
        EXPECT_EQ(vkl_.VKL_CheckCardWithBigRw(8), c.result);
        EXPECT_TRUE(svc_.posts.empty());
    }
    // The last block written is on the card.
    ch_.m_devInst = ReaderInst("r1");
    ASSERT_EQ(mp_.MP_OpenLunEx(2), 1);
    svc_.rands = {16384, 16384};  // byte 127 at 16384 * 8063 / 32767 = 4031
    ASSERT_EQ(vkl_.VKL_CheckCardWithBigRw(1), 1);
    const std::string image = ReadText(LunField("r1", 2, "image"));
    ASSERT_GE(image.size(), size_t{4031 + 128} * 512);
    EXPECT_EQ(image.substr(size_t{4031} * 512, 65536), std::string(65536, '\x7f'));
}

TEST_F(ReaderOnTheLine, TheErrorCounterByProductId) {
    Line();
    Plug(1, 1, "flash0");   // 0x0C4E: counter at 0xFE21
    Plug(1, 2, "default");  // 0xFE30
    Insert(1, 1, {"SD", "--bad"});
    Insert(1, 2, {"SD", "--bad"});
    struct Case {
        const char* id;
        uint8_t lun;
        uint16_t counter;
    };
    for (const Case c : {Case{"r1", 0, 0xFE21}, Case{"r2", 2, 0xFE30}}) {
        SCOPED_TRACE(c.id);
        ch_.m_devInst = ReaderInst(c.id);
        ASSERT_EQ(mp_.MP_OpenLunEx(c.lun), 1);
        EXPECT_EQ(vkl_.VKL_ResetErrorCount(), 1);
        EXPECT_EQ(vkl_.VKL_CheckErrorCount(0), 1);
        uint8_t sector[512];
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(vkl_.Zu().ZUFun_Read10(7, 1, sector, 512), 1);  // damaged data
        }
        uint8_t count[2] = {};
        ASSERT_EQ(table_.ZUReadMem(ch_.m_hDev, c.counter, 2, count, 2), 1);
        EXPECT_EQ(count[0], 3);
        EXPECT_EQ(vkl_.VKL_CheckErrorCount(2), 0);
        EXPECT_EQ(vkl_.VKL_CheckErrorCount(3), 1);
        EXPECT_EQ(vkl_.VKL_ResetErrorCount(), 1);
        EXPECT_EQ(vkl_.VKL_CheckErrorCount(0), 1);
        EXPECT_EQ(ShowReader(world, c.id)["error_count"].Num(), 0);
    }
}

}  // namespace
}  // namespace qmv::simtest
