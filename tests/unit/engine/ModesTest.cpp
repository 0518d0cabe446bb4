// Simple and Random mode over a recording host on simulated readers: the
// step sequence, the card presence checks and the slot watch.

#include "EngineTestSupport.h"
#include "config/CardTypes.h"
#include "config/DetailCardConfig.h"
#include "engine/MpFlow8.h"
#include "engine/MpRandom.h"
#include "engine/MpSimple.h"
#include "flow/FlowTexts.h"

namespace qmv::enginetest {
namespace {

constexpr int kPort = 3;

// A host that also records the picture panel.
class PictureHost : public FakeHost {
public:
    void PostPicture(uint32_t message, uintptr_t wParam, intptr_t lParam) override {
        pictures.Post(message, wParam, lParam);
    }
    RecordingTarget pictures;
};

class ModesOnTheLine : public SimLineFixture {
protected:
    void SetUp() override {
        SimLineFixture::SetUp();
        ctx_.ch.m_pLib = &table_;
        ctx_.ch.isStopRequested = [this] { return host_.stop; };
    }
    void TearDown() override {
        ctx_.zu.ZUFun_Close();
        SimLineFixture::TearDown();
    }
    void Cards(const char* list) {
        CDetailCardConfig cfg;
        cfg.BuildCardList(list);
        config_.m_cardList = cfg.m_cardList;
    }
    // The picture panel's posts of one message: (wParam, lParam).
    std::vector<std::pair<uintptr_t, intptr_t>> Pictures(uint32_t message) const {
        std::vector<std::pair<uintptr_t, intptr_t>> out;
        for (const Msg& m : host_.pictures.Posts()) {
            if (m.message == message) {
                out.emplace_back(m.wParam, m.lParam);
            }
        }
        return out;
    }

    PictureHost host_;
    CUcrMpConfig config_;
    DevNodeRegistry registry_{world_.Sys()};
    MpFlowContext ctx_{host_, config_, registry_};
    CMpFlow8 flow_{ctx_};
    CMpSimple simple_{ctx_, flow_.Mem(), flow_.SmartCards()};
    CMpRandom random_{ctx_, flow_.Checks()};
};

using Pics = std::vector<std::pair<uintptr_t, intptr_t>>;

// At most one chip-programming step, the first that applies, then the device
// check, then one step per card item; each with its picture.
TEST_F(ModesOnTheLine, TheSimpleSequenceHasOneChipStepAtMost) {
    Cards("2,3");
    struct Case {
        const char* name;
        SimpleChipSteps chip;
        std::vector<uintptr_t> pictures;
        uint32_t total;
        int32_t prog;
        int32_t test;
    };
    const Case cases[] = {
        {"EFUSE and FLASH", {true, true, false, false}, {35, 2, 3}, 3, 1, 0},
        {"FLASH and device check", {false, true, false, true}, {36, 34, 2, 3}, 4, 1, 1},
        {"EEPROM", {false, false, true, false}, {37, 2, 3}, 3, 1, 0},
        {"device check", {false, false, false, true}, {34, 2, 3}, 3, 0, 1},
        {"cards only", {}, {2, 3}, 2, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host_.pictures.Clear();
        simple_.m_nStepIndex = 5;
        simple_.m_nCardIndex = 5;
        EXPECT_EQ(simple_.SimpleMp_BuildSteps(c.chip), 1);
        EXPECT_EQ(host_.pictures.Of(WM_PIC_ADD), c.pictures);
        EXPECT_EQ(simple_.m_nStepTotal, c.total);
        EXPECT_EQ(simple_.m_bHasChipProgStep, c.prog);
        EXPECT_EQ(simple_.m_bHasChipTestStep, c.test);
        EXPECT_EQ(simple_.m_nStepIndex, 0u);
        EXPECT_EQ(simple_.m_nCardIndex, 0u);
    }
}

TEST(SimpleCardKinds, ByMemoryFlagOrSmartCardType) {
    const struct {
        int32_t type;
        uint8_t kind;
    } cases[] = {{CARD_SD, kSimpleMemoryCard},        {CARD_MSPRO_WP, kSimpleMemoryCard},
                 {CARD_SMART_CARD, kSimpleSmartCard}, {CARD_SIM, kSimpleSim},
                 {CARD_SLE5542, kSimpleSle5542},      {CARD_SLE5528, kSimpleSle5528},
                 {CARD_LED_ON, kSimpleNone},          {CARD_HID_BTN, kSimpleNone}};
    for (const auto& c : cases) {
        EXPECT_EQ(SimpleCardKindOf(MakeCardTestEntry(c.type)), c.kind) << c.type;
    }
}

// The unit search of a card item: any unit (0xFF) or the item's own, the
// type compared, the sub-type only while `DetailCardType` is on.
TEST_F(ModesOnTheLine, ACardIsPresentInAUnitThatMatchesTheItem) {
    Plug(kPort);
    Insert(kPort, "SD");
    struct Case {
        const char* name;
        int32_t type;
        uint8_t lun;
        int32_t detail;
        int32_t present;
    };
    const Case cases[] = {
        {"SD, any unit", CARD_SD, 0xFF, 1, 1},
        {"SD, its own unit", CARD_SD, 2, 1, 1},
        {"SD, the CF unit", CARD_SD, 0, 1, 0},
        {"MS, any unit", CARD_MS, 0xFF, 1, 0},
        {"SDHC, detail compared", CARD_SDHC, 0xFF, 1, 0},
        {"SDHC, detail not compared", CARD_SDHC, 0xFF, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CardTestEntry item = MakeCardTestEntry(c.type);
        item.lun = c.lun;
        config_.m_cardList = {item};
        config_.m_bDetailCardType = c.detail;
        simple_.m_nCardIndex = 0;
        EXPECT_EQ(simple_.SimpleMp_IsCardPresent(), c.present);
        EXPECT_EQ(simple_.SimpleMp_IsCardAbsent(), 1 - c.present);
    }
    // Past the list there is no card to look for.
    simple_.m_nCardIndex = 1;
    EXPECT_EQ(simple_.SimpleMp_CurrentCardKind(), kSimpleNone);
    EXPECT_EQ(simple_.SimpleMp_IsCardAbsent(), 1);
    EXPECT_EQ(simple_.SimpleMp_TestCard(), 0);
}

TEST_F(ModesOnTheLine, TheCardTestRunsOnTheMatchingUnit) {
    Plug(kPort);
    Insert(kPort, "MS");
    Cards("3");
    simple_.m_nCardIndex = 0;
    EXPECT_EQ(simple_.SimpleMp_TestCard(), 1);
    EXPECT_TRUE(host_.panel.Has(WM_RESULT_TEST, IDS_TEST_READ_WRITE));
    Remove(kPort, "MS");
    EXPECT_EQ(simple_.SimpleMp_TestCard(), 0);
}

// One picture per slot after the reader's first picture: the socket type,
// 38 for NAND and 39 for a combination socket.
TEST_F(ModesOnTheLine, EverySlotOfTheReaderGetsItsPicture) {
    const struct {
        const char* model;
        std::vector<uintptr_t> pictures;
    } cases[] = {{"default", {0, 4, 2, 3}}, {"vkl6720", {2, 3}}, {"combo", {39, 0}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        Plug(kPort, c.model);
        host_.pictures.Clear();
        EXPECT_EQ(random_.RandomMp_ScanSlots(), 1);
        EXPECT_EQ(host_.pictures.Of(WM_PIC_ADD), c.pictures);
        Unplug(kPort);
    }
}

// A card is tested when it arrives (once it is ready) and its mark cleared
// when it goes; left in, it is not tested again.
TEST_F(ModesOnTheLine, ACardIsTestedOncePerInsertion) {
    // Cards take 50 ms to become ready: the watch sees them before that.
    ::setenv("QMV_SIM_TIME_SCALE", "10", 1);
    StationClock::SetScale(10);
    ASSERT_EQ(model_.ChangeSettings(std::nullopt, 500, std::nullopt), "");
    Plug(kPort);
    ASSERT_EQ(random_.RandomMp_ScanSlots(), 1);
    random_.m_nRandomState = CMpRandom::kStateScanned;
    random_.RandomMp_Step();  // clears the slot states
    EXPECT_EQ(random_.m_nRandomState, CMpRandom::kStateWatching);
    host_.pictures.Clear();
    Insert(kPort, "SD");
    Insert(kPort, "xD");
    random_.RandomMp_Step();
    random_.RandomMp_Step();
    EXPECT_EQ(Pictures(WM_PIC_MARK), (Pics{{2, 1}, {3, 1}}));
    Remove(kPort, "SD");
    random_.RandomMp_Step();
    Insert(kPort, "SD");
    random_.RandomMp_Step();
    random_.RandomMp_Step();
    EXPECT_EQ(Pictures(WM_PIC_MARK), (Pics{{2, 1}, {3, 1}, {3, 255}, {3, 1}}));
}

// A unit whose status names a slot of 8 or more is left alone.
TEST_F(ModesOnTheLine, SlotsOfEightOrMoreAreIgnored) {
    Plug(kPort);
    Insert(kPort, "SD");
    static ZuLibTable* real = nullptr;
    real = &table_;
    ZuLibTable table = table_;
    table.ZUReadStatus = [](ZUHANDLE h, uint8_t* status, uint32_t size) -> int32_t {
        const int32_t r = real->ZUReadStatus(h, status, size);
        status[4] = static_cast<uint8_t>(status[4] + 8);
        return r;
    };
    ctx_.ch.m_pLib = &table;
    random_.m_nRandomState = CMpRandom::kStateScanned;
    random_.RandomMp_Step();
    random_.RandomMp_Step();
    EXPECT_TRUE(Pictures(WM_PIC_MARK).empty());
    EXPECT_EQ(random_.RandomMp_ScanSlots(), 1);
    EXPECT_TRUE(host_.pictures.Of(WM_PIC_ADD).empty());
    ctx_.ch.m_pLib = &table_;
}

}  // namespace
}  // namespace qmv::enginetest
