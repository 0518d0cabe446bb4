#include "platform/StationTables.h"

#include <gtest/gtest.h>

#include <memory>

#include "PlatformTestSupport.h"
#include "platform/MsgThread.h"

namespace qmv {
namespace {

TEST(StationTables, PostsReachRegisteredTargetsAndAreDroppedOnceTheyEnd) {
    test::Journal journal;
    auto frame = std::make_shared<FunctionThread>([&](const Msg& m) { journal.Add(m); });
    ASSERT_TRUE(frame->Start());
    RegisterTarget(StationSlot::MainFrame, frame);
    RegisterResultPanel(3, frame);
    RegisterResultPanel(8, frame);  // out of range: ignored
    RegisterWorker(-1, frame);

    PostTo(StationSlot::MainFrame, 0x419, 42235);
    GetResultPanel(3)->Post(0x492, 41702);
    EXPECT_EQ(GetResultPanel(8), nullptr);
    EXPECT_EQ(GetWorker(-1), nullptr);
    EXPECT_EQ(GetPicturePanel(3), nullptr);
    ASSERT_TRUE(test::Eventually([&] { return journal.Get().size() == 2; }));
    EXPECT_EQ(journal.Messages(), (std::vector<uint32_t>{0x419, 0x492}));

    // The thread ends while the table still holds it: posts are dropped.
    frame->QuitAndJoin();
    PostTo(StationSlot::MainFrame, 0x419, 1);
    ClearStationTables();
    EXPECT_EQ(GetTarget(StationSlot::MainFrame), nullptr);
    PostTo(StationSlot::MainFrame, 0x419, 2);  // empty slot: nothing happens
    EXPECT_EQ(journal.Get().size(), 2u);
}

}  // namespace
}  // namespace qmv
