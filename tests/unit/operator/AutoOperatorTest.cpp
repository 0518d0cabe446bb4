/*
 * Drives an AutoOperator with hand-made result messages and checks what it does to a fake USB
 * line. The fixture gives it two fakes: one logs the plug, card and key actions, the other holds
 * scheduled actions back until a test calls RunAll. A test posts the prompts of a worker, lets
 * time pass and compares the log, so the order of prompt, RunAll and next message matters. A
 * second Make replaces only the operator; the fakes keep what they recorded. Two plain tests at
 * the end cover the wrong-card table and the profile names.
 */
#include "operator/AutoOperator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/CardTypes.h"
#include "platform/Messages.h"

namespace qmv::op {
namespace {

// Hands that write down what they do, on a line with one hub of 8 ports.
class FakeHands : public OperatorHands {
public:
    // A refusal is logged as well, so an unexpected second plug into a taken port makes an exact
    // comparison of the log fail.
    bool PlugReader(const PortAddress& at) override {
        if (at.port > 8 || IsTaken(at)) {
            log.push_back("plug refused " + Name(at));
            return false;
        }
        readers.push_back(at);
        log.push_back("plug " + Name(at));
        return true;
    }
    // Takes the lowest free port by way of PlugReader, so the log line is the same for both ways
    // of plugging. With ports 1 and 2 taken it logs "plug 1-3"; with all eight taken nothing is
    // logged.
    std::optional<PortAddress> PlugReaderAnywhere() override {
        for (int p = 1; p <= 8; ++p) {
            if (!IsTaken({1, p})) {
                PlugReader({1, p});
                return PortAddress{1, p};
            }
        }
        return std::nullopt;
    }
    bool Unplug(const PortAddress& at) override {
        log.push_back("unplug " + Name(at));
        std::erase(readers, at);
        return true;
    }
    bool InsertCard(const PortAddress& at, int card) override {
        log.push_back("insert " + std::to_string(card) + " " + Name(at));
        return true;
    }
    // The attempt is logged before its outcome, so a refused removal shows too. With refuseRemove
    // at its initial -1 no card of these tests is refused.
    bool RemoveCard(const PortAddress& at, int card) override {
        log.push_back("remove " + std::to_string(card) + " " + Name(at));
        return card != refuseRemove;
    }
    // The port comes from the number alone, not from the list of plugged readers: 0x103 gives port
    // 3 even if nothing was plugged there.
    std::optional<PortAddress> FindReader(DevInst reader) override {
        // Reader instances in these tests are 0x100 + port.
        return PortAddress{1, static_cast<int>(reader) - 0x100};
    }
    // Enter is kept as '|' so that it can be seen in the expected strings. The map gets an entry
    // with a panel's first key, so an empty map proves that nothing was typed.
    void TypeKey(int panel, char16_t key) override {
        typed[panel] += static_cast<char>(key == u'\r' ? '|' : key);
    }

    static std::string Name(const PortAddress& at) {
        return std::to_string(at.hub) + "-" + std::to_string(at.port);
    }
    bool IsTaken(const PortAddress& at) const {
        return std::find(readers.begin(), readers.end(), at) != readers.end();
    }

    std::vector<PortAddress> readers;
    std::vector<std::string> log;
    std::map<int, std::string> typed;
    int refuseRemove = -1;
};

// Actions wait until the test lets station time pass.
class FakeScheduler : public OperatorScheduler {
public:
    // Each request is recorded twice: pending is used up by RunAll, delays keeps the whole history
    // in order for comparison.
    void After(uint32_t ms, std::function<void()> action) override {
        pending.push_back({ms, std::move(action)});
        delays.push_back(ms);
    }
    // Runs everything that is due (actions may schedule more).
    void RunAll() {
        while (!pending.empty()) {
            // An action may call After while the batch runs, which would change the vector being
            // walked. Moving the batch out first avoids that, and clear() brings the moved-from
            // vector to a known empty state. New actions run in the next turn of the outer loop.
            // The delays play no part: actions run in the order in which they were scheduled.
            auto batch = std::move(pending);
            pending.clear();
            for (auto& p : batch) {
                p.second();
            }
        }
    }
    std::vector<std::pair<uint32_t, std::function<void()>>> pending;
    std::vector<uint32_t> delays;
};

class AutoOperatorTest : public ::testing::Test {
protected:
    AutoOperator& Make(OperatorProfile profile, int viewNum = 4, int maxReaders = 0,
                       std::string barcode = "") {
        OperatorSettings s;
        s.profile = profile;
        s.viewNum = viewNum;
        s.maxReaders = maxReaders;
        s.barcode = std::move(barcode);
        // The 22000 ms expected of the slow profile follow from this wait time, so changing it
        // here changes that test.
        s.waitTime = 20;
        op_ = std::make_unique<AutoOperator>(s, hands_, clock_);
        return *op_;
    }
    void Panel(int panel, uint32_t message, uintptr_t w = 0, intptr_t l = 0) {
        op_->OnResultMessage(panel, Msg{message, w, l});
    }
    // What a worker of the Normal chain shows while it waits for a reader.
    void AsksForReader(int panel) {
        // The begin message is part of the prompt, so a repeated call is also a fresh start of
        // that panel's worker.
        Panel(panel, WM_RESULT_BEGIN);
        Panel(panel, WM_RESULT_WAIT_PORT, 42521, panel);
        Panel(panel, WM_RESULT_PICTURE, 34);
    }
    // The worker took the reader of port `port`.
    void TakesReader(int panel, int port) {
        Panel(panel, WM_RESULT_PICTURE, 84);
        // The instance built here must match FindReader of the hands, which subtracts the same
        // 0x100 to get the port back.
        op_->OnReaderFound(panel, static_cast<DevInst>(0x100 + port));
    }
    // The text is 41500 plus the card and the picture is the card number itself: for CARD_SD, 2,
    // that is text 41502 and picture 2. Prompts to remove a card use 41600 plus the card instead.
    void AsksForCard(int panel, int card) {
        Panel(panel, WM_RESULT_WAIT, 41500 + static_cast<uintptr_t>(card));
        Panel(panel, WM_RESULT_PICTURE, static_cast<uintptr_t>(card));
        Panel(panel, WM_RESULT_COUNTDOWN, 20);
    }
    void GotCard(int panel) { Panel(panel, WM_RESULT_PICTURE, 84); }

    FakeHands hands_;
    FakeScheduler clock_;
    std::unique_ptr<AutoOperator> op_;
};

// With four positions a panel has its own port, panel number plus one, so panel 2 is served at 1-3
// although lower ports are free.
TEST_F(AutoOperatorTest, TheGoodOperatorWalksAReaderThroughItsTest) {
    Make(OperatorProfile::Good);
    AsksForReader(2);
    EXPECT_TRUE(hands_.log.empty());  // not before its moment has come
    clock_.RunAll();
    TakesReader(2, 3);
    for (int card : {CARD_SD, CARD_XD, CARD_MSPRO}) {
        AsksForCard(2, card);
        clock_.RunAll();
        GotCard(2);
    }
    Panel(2, WM_RESULT_WAIT, 41602);  // a card left in a slot another item needs
    clock_.RunAll();
    Panel(2, WM_RESULT_PASS);
    // Text 42522 after the verdict leads to the unplug, where 42521 in AsksForReader leads to a
    // plug.
    Panel(2, WM_RESULT_WAIT_PORT, 42522, 2);
    Panel(2, WM_RESULT_DOTS, 1);
    clock_.RunAll();
    EXPECT_EQ(hands_.log, (std::vector<std::string>{"plug 1-3", "insert 2 1-3", "insert 4 1-3",
                                                    "insert 6 1-3", "remove 2 1-3", "unplug 1-3"}));
    // Six actions and exactly six delays: the countdown and dots messages that follow a prompt
    // must not schedule an action of their own.
    const AutoOperator::Delays d;
    EXPECT_EQ(clock_.delays,
              (std::vector<uint32_t>{d.plug, d.insert, d.insert, d.insert, d.remove, d.unplug}));
}

// The limit counts readers over the whole run, not those plugged at one time. Round one plugs four
// and unplugs them after their verdict, round two may plug only one more, round three none: 4 + 1
// + 0 = 5.
TEST_F(AutoOperatorTest, ReadersArePluggedUntilTheLimit) {
    Make(OperatorProfile::Good, 4, 5);
    for (int round = 0; round < 3; ++round) {
        for (int panel = 0; panel < 4; ++panel) {
            AsksForReader(panel);
        }
        clock_.RunAll();
        for (int panel = 0; panel < 4; ++panel) {
            // Panels left without a reader by the limit must be skipped, since TakesReader would
            // bind a port on which nothing is plugged.
            if (hands_.IsTaken({1, panel + 1})) {
                TakesReader(panel, panel + 1);
                Panel(panel, WM_RESULT_PASS);
                Panel(panel, WM_RESULT_WAIT_PORT, 42522, panel);
            }
        }
        clock_.RunAll();
    }
    EXPECT_EQ(op_->ReadersPlugged(), 5);
    // Refused attempts are logged as "plug refused ..." and do not match this prefix, so only real
    // plugs are counted.
    EXPECT_EQ(std::count_if(hands_.log.begin(), hands_.log.end(),
                            [](const std::string& s) { return s.starts_with("plug 1-"); }),
              5);
}

TEST_F(AutoOperatorTest, APromptThatChangedMeanwhileIsNotAnswered) {
    Make(OperatorProfile::Good);
    AsksForReader(0);
    clock_.RunAll();
    TakesReader(0, 1);
    AsksForCard(0, CARD_SD);
    Panel(0, WM_RESULT_ERROR, 43804);
    Panel(0, WM_RESULT_FAIL);  // the test ended before the operator moved
    clock_.RunAll();
    // A reader plug wanted by a worker that restarted meanwhile is dropped
    // and asked for again by the new prompt.
    AsksForReader(1);
    // The plug for panel 1 is still pending at this point. The new begin makes its prompt stale,
    // so the next RunAll must leave the line untouched.
    Panel(1, WM_RESULT_BEGIN);
    clock_.RunAll();
    AsksForReader(1);
    clock_.RunAll();
    EXPECT_EQ(hands_.log, (std::vector<std::string>{"plug 1-1", "plug 1-2"}));
    // The dropped plug must not use up the reader count: three were scheduled, two were done.
    EXPECT_EQ(op_->ReadersPlugged(), 2);
}

TEST_F(AutoOperatorTest, TheWrongCardComesFirstOncePerItem) {
    Make(OperatorProfile::WrongCard);
    AsksForReader(0);
    clock_.RunAll();
    TakesReader(0, 1);
    AsksForCard(0, CARD_SD);
    clock_.RunAll();
    Panel(0, WM_RESULT_WARNING, 42986);
    // The removal prompt names the card that was put in: CARD_SDHC is 10, so the text is 41610 and
    // the picture 52. Text and picture together lead to one removal, not two.
    Panel(0, WM_RESULT_WAIT, 41600 + CARD_SDHC);
    Panel(0, WM_RESULT_PICTURE, 42 + CARD_SDHC);
    clock_.RunAll();
    Panel(0, WM_RESULT_PICTURE, 84);
    // The same item asks again. Its wrong card has been used up, so this time card 2 itself goes
    // in.
    AsksForCard(0, CARD_SD);
    clock_.RunAll();
    AsksForCard(0, CARD_CF);  // no wrong card fits a CF slot
    clock_.RunAll();
    EXPECT_EQ(hands_.log, (std::vector<std::string>{"plug 1-1", "insert 10 1-1", "remove 10 1-1",
                                                    "insert 2 1-1", "insert 0 1-1"}));
}

TEST_F(AutoOperatorTest, ARemovalNamedByWhatTheReaderReportsTakesTheCardThatWasPutIn) {
    Make(OperatorProfile::WrongCard);
    AsksForReader(0);
    clock_.RunAll();
    TakesReader(0, 1);
    AsksForCard(0, CARD_XD);
    clock_.RunAll();
    // CARD_XD was answered with card 1, but the prompt names card 3. Removing 3 is refused, and
    // the operator falls back to the card it inserted itself, hence two removals in the log.
    hands_.refuseRemove = CARD_MS;
    Panel(0, WM_RESULT_WAIT, 41600 + CARD_MS);
    clock_.RunAll();
    EXPECT_EQ(hands_.log, (std::vector<std::string>{"plug 1-1", "insert 1 1-1", "remove 3 1-1",
                                                    "remove 1 1-1"}));
}

TEST_F(AutoOperatorTest, TheSlowOperatorLetsEveryCardWaitRunOut) {
    // A barcode is set so that the empty typed map shows the profile holding back, not a lack of
    // anything to type.
    Make(OperatorProfile::Slow, 4, 0, "SN%n");
    AsksForReader(1);
    clock_.RunAll();
    TakesReader(1, 2);
    Panel(1, WM_RESULT_INPUT_BEGIN);
    Panel(1, WM_RESULT_WAIT, 43703);
    Panel(1, WM_RESULT_PICTURE, 85);
    AsksForCard(1, CARD_SD);
    Panel(1, WM_RESULT_WAIT, 41600 + CARD_SD);
    clock_.RunAll();
    Panel(1, WM_RESULT_FAIL);
    Panel(1, WM_RESULT_WAIT_PORT, 42522, 1);
    clock_.RunAll();
    EXPECT_EQ(hands_.log, (std::vector<std::string>{"plug 1-2", "unplug 1-2"}));
    EXPECT_TRUE(hands_.typed.empty());
    // Only the plug and the unplug are scheduled, each 22000 ms after its prompt and so longer
    // than the wait of 20 seconds. The card and barcode prompts schedule nothing.
    EXPECT_EQ(clock_.delays, (std::vector<uint32_t>{22000, 22000}));
}

TEST_F(AutoOperatorTest, NoneDoesNothing) {
    // Barcode, bound reader and prompts are all supplied, so only the profile can be the reason
    // for inaction. The empty delays show that nothing was even scheduled.
    Make(OperatorProfile::None, 4, 0, "X");
    AsksForReader(0);
    op_->OnReaderFound(0, 0x101);
    AsksForCard(0, CARD_SD);
    Panel(0, WM_RESULT_WAIT, 43703);
    Panel(0, WM_RESULT_WAIT_PORT, 42522, 0);
    clock_.RunAll();
    EXPECT_TRUE(hands_.log.empty());
    EXPECT_TRUE(clock_.delays.empty());
}

TEST_F(AutoOperatorTest, TheBarcodeIsTypedWithTheReadersNumberAndEnter) {
    Make(OperatorProfile::Good, 4, 0, "QMV-%n");
    for (int panel : {0, 1}) {
        AsksForReader(panel);
    }
    clock_.RunAll();
    // %n counts readers in the order they are taken, not by panel or port. Panel 1 takes its
    // reader first and types QMV-1, panel 0 follows with QMV-2.
    TakesReader(1, 2);
    TakesReader(0, 1);
    for (int panel : {0, 1}) {
        Panel(panel, WM_RESULT_INPUT_BEGIN);
        Panel(panel, WM_RESULT_WAIT, 43703);
        Panel(panel, WM_RESULT_PICTURE, 85);
    }
    clock_.RunAll();
    EXPECT_EQ(hands_.typed, (std::map<int, std::string>{{0, "QMV-2|"}, {1, "QMV-1|"}}));
}

TEST_F(AutoOperatorTest, WithTwoPositionsAnyFreePortServesAndACrossedBindingIsMadeGood) {
    Make(OperatorProfile::Good, 2);
    AsksForReader(0);
    AsksForReader(1);
    clock_.RunAll();
    EXPECT_EQ(hands_.log, (std::vector<std::string>{"plug 1-1", "plug 1-2"}));
    // The reader plugged for panel 0 went to panel 1 and the other way round.
    TakesReader(1, 1);
    TakesReader(0, 2);
    AsksForCard(0, CARD_SD);
    AsksForCard(1, CARD_XD);
    clock_.RunAll();
    // Cards follow the reader a panel is bound to, not the port plugged on its behalf: panel 0
    // gets card 2 at 1-2 and panel 1 gets card 4 at 1-1.
    EXPECT_EQ(hands_.log.back(), "insert 4 1-1");
    EXPECT_EQ(hands_.log[hands_.log.size() - 2], "insert 2 1-2");
    // A reader that went to another waiting worker is replaced for this one.
    Make(OperatorProfile::Good, 2);
    // The fake line outlives Make. Without this the new operator would find ports 1 and 2 still
    // taken.
    hands_.readers.clear();
    hands_.log.clear();
    AsksForReader(0);
    clock_.RunAll();
    AsksForReader(1);
    // Panel 1 takes the reader meant for panel 0 while its own plug is still pending. The line
    // still ends with two plugs, the second one serving panel 0, which would otherwise wait
    // without a reader.
    TakesReader(1, 1);
    clock_.RunAll();
    EXPECT_EQ(hands_.log, (std::vector<std::string>{"plug 1-1", "plug 1-2"}));
}

TEST(WrongCard, EveryOfferedCardFitsTheSlotButNotTheItem) {
    struct Case {
        int item;
        int offered;  // -1: none
    };
    for (const Case c :
         {Case{CARD_SD, CARD_SDHC}, Case{CARD_SDHC, CARD_SD}, Case{CARD_SDXC, CARD_SDHC},
          Case{CARD_MICRO_SD, CARD_SDHC}, Case{CARD_MMC, CARD_SD}, Case{CARD_MS, CARD_MSPRO},
          Case{CARD_MSPRO, CARD_MS}, Case{CARD_MSPRO_WP, CARD_MS}, Case{CARD_XD, CARD_SM},
          Case{CARD_SM, CARD_XD}, Case{CARD_CF, -1}, Case{CARD_MICRO_DRIVE, -1}, Case{CARD_SIM, -1},
          Case{CARD_SLE5542, CARD_SLE5528}, Case{CARD_SLE5528, -1}, Case{CARD_LED_ON, -1}}) {
        // Card numbers are not negative, so -1 can stand for an empty result. The table is not
        // symmetric: CARD_SLE5542 gets CARD_SLE5528, but not the other way round.
        EXPECT_EQ(WrongCardFor(c.item).value_or(-1), c.offered) << c.item;
    }
}

TEST(OperatorProfiles, Names) {
    EXPECT_EQ(OperatorProfileFromName("good"), OperatorProfile::Good);
    EXPECT_EQ(OperatorProfileFromName("wrong-card"), OperatorProfile::WrongCard);
    EXPECT_EQ(OperatorProfileFromName("slow"), OperatorProfile::Slow);
    EXPECT_EQ(OperatorProfileFromName("none"), OperatorProfile::None);
    // Names are matched with their case, and an unknown name gives no value instead of a default
    // profile.
    EXPECT_FALSE(OperatorProfileFromName("Good").has_value());
    OperatorSettings s;
    s.profile = OperatorProfile::Slow;
    s.waitTime = 255;  // no card wait ever runs out: readers after a minute
    EXPECT_EQ(AutoOperator::DelaysOf(s).plug, 60000u);
}

}  // namespace
}  // namespace qmv::op
