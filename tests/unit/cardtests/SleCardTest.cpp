// The SLE4442 and SLE4428 tests on a simulated smart-card reader, through the
// reader library's SLE operations: the operator inserts the card the panel
// asks for (or another one), the station checks its identity, its security
// code and 128 bytes of its memory.

#include <algorithm>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "cardtests/MpFlowSC.h"
#include "flow/FlowTexts.h"

namespace qmv::enginetest {
namespace {

constexpr int kPort = 6;
constexpr uint32_t IDS_CHECK_CARD_TYPE_FAIL = 42979;
constexpr uint32_t kInsertSle5542 = kPromptInsertBase + CMpFlow_SC::kSle5542;
constexpr uint32_t kRemoveSle5542 = kPromptRemoveBase + CMpFlow_SC::kSle5542;

class SleCards : public SimLineFixture {
protected:
    void SetUp() override {
        SimLineFixture::SetUp();
        ctx_.ch.m_pLib = &table_;
        ctx_.ch.isStopRequested = [this] { return host_.stop; };
        host_.panel.SetReaction([this](const Msg& msg) { op_.OnPost(msg); });
        ctx_.ch.m_devInst = ReaderInst(Plug(kPort, "smartcard"));
        g_nWaitTime.store(3);
    }
    void TearDown() override {
        ctx_.zu.ZUFun_Close();
        SimLineFixture::TearDown();
    }
    void InsertSle(const std::string& kind, const std::string& psc = "") {
        sim::InsertSpec spec;
        spec.kind = kind;
        spec.psc = psc;
        EXPECT_EQ(model_.Insert({1, kPort, 0}, spec), "") << kind;
    }
    std::vector<Line> Lines() {
        const std::vector<Line> lines = host_.panel.Filtered(
            {WM_RESULT_WAIT, WM_RESULT_TEST, WM_RESULT_ERROR, WM_RESULT_WARNING});
        host_.panel.Clear();
        return lines;
    }

    FakeHost host_;
    CUcrMpConfig config_;
    DevNodeRegistry registry_{world_.Sys()};
    MpFlowContext ctx_{host_, config_, registry_};
    CMpFlow_SC sc_{ctx_};
    Operator op_{[this](const std::string& kind) { InsertSle(kind); },
                 [this](const std::string& kind) { Remove(kPort, kind); }};
};

TEST_F(SleCards, TheRightCardPassesAndIsRememberedUntilItIsTakenOut) {
    config_.m_bRemove = 0;
    EXPECT_EQ(sc_.MP_TestSle5542(), 1);
    EXPECT_EQ(Lines(), (std::vector<Line>{{WM_RESULT_WAIT, kInsertSle5542},
                                          {WM_RESULT_TEST, IDS_TEST_READ_WRITE}}));
    EXPECT_EQ(ctx_.m_nScCard, CMpFlow_SC::kSle5542);
    // The next SLE item asks the card still in the slot out first.
    EXPECT_EQ(sc_.MP_TestSle5528(), 1);
    const std::vector<Line> lines = Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], (Line{WM_RESULT_WAIT, kRemoveSle5542}));
    EXPECT_EQ(lines[1], (Line{WM_RESULT_WAIT, kPromptInsertBase + CMpFlow_SC::kSle5528}));
    EXPECT_EQ(ctx_.m_nScCard, CMpFlow_SC::kSle5528);
    // With removal asked for, the slot is empty at the end.
    config_.m_bRemove = 1;
    EXPECT_EQ(sc_.MP_RemoveScCard(), 1);
    EXPECT_EQ(ctx_.m_nScCard, kNoCard);
    ASSERT_EQ(ctx_.mp.MP_OpenSleDev(), 1);
    EXPECT_EQ(sc_.SLE_IsCardPresent(), 0);
}

TEST_F(SleCards, AWrongCardOrAWrongCodeFailsEveryAttempt) {
    const struct {
        const char* name;
        const char* inserted;
        const char* psc;
        size_t typeErrors;
    } cases[] = {{"an SLE4428 for an SLE4442 item", "SLE5528", "", 8},
                 {"a card with another security code", "SLE5542", "123456", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ctx_.m_nScCard = kNoCard;
        sim::RemoveSpec all;
        all.all = true;
        model_.Remove({1, kPort, 0}, all);
        const std::string kind = c.inserted;
        const std::string psc = c.psc;
        op_.On(kInsertSle5542, [this, kind, psc] { InsertSle(kind, psc); });
        EXPECT_EQ(sc_.MP_TestSle5542(), 0);
        const std::vector<Line> lines = Lines();
        EXPECT_EQ(static_cast<size_t>(std::count(lines.begin(), lines.end(),
                                                 Line{WM_RESULT_ERROR, IDS_CHECK_CARD_TYPE_FAIL})),
                  c.typeErrors);
    }
}

TEST_F(SleCards, NoCardIsATimeOut) {
    op_.Ignore(kInsertSle5542);
    EXPECT_EQ(sc_.MP_TestSle5542(), 0);
    const std::vector<Line> lines = Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), (Line{WM_RESULT_ERROR, IDS_TIME_OUT}));
    EXPECT_EQ(ctx_.m_nScCard, kNoCard);
}

}  // namespace
}  // namespace qmv::enginetest
