#include "views/DeviceTree.h"

#include <gtest/gtest.h>

#include "FakeViewHost.h"
#include "log/StringTable.h"
#include "platform/Messages.h"

namespace qmv::views {
namespace {

using Tree = DeviceTreeModel;

constexpr uint32_t kHubA = 0xA1A1;
constexpr uint32_t kHubB = 0xB2B2;
constexpr uint32_t kReader = 0x1234ABCD;

class DeviceTreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetCurrentLanguage(Language::English);
        host_.settings.m_mode.m_nViewNum = 4;
        host_.settings.m_mode.m_nPhyType = 0;
    }
    void Send(uint32_t message, uintptr_t w = 0, intptr_t l = 0) {
        tree_.OnMessage(Msg{message, w, l}, host_);
    }
    // Two hubs of 7 ports, as the dispatch announces them.
    void TwoHubs() {
        Send(WM_TREE_ADD_HUB, 0, kHubA);
        Send(WM_TREE_ADD_PORT_ITEMS, 7, kHubA);
        Send(WM_TREE_ADD_HUB, 0, kHubB);
        Send(WM_TREE_ADD_PORT_ITEMS, 7, kHubB);
    }
    const Tree::Item& Port(size_t hub, size_t port) {
        return tree_.Roots().at(hub - 1).children.at(port - 1);
    }

    test::FakeViewHost host_;
    Tree tree_;
};

TEST_F(DeviceTreeTest, PortsBeyondTheReaderPositionsAreUnavailable) {
    struct Case {
        int32_t viewNum;
        int firstUnavailable;  // 0: none
    };
    for (const Case c : {Case{4, 5}, Case{3, 4}, Case{2, 0}, Case{1, 0}, Case{8, 0}}) {
        host_.settings.m_mode.m_nViewNum = c.viewNum;
        tree_ = Tree();
        Send(WM_TREE_ADD_HUB, 0, kHubA);
        Send(WM_TREE_ADD_PORT_ITEMS, 7, kHubA);
        ASSERT_EQ(tree_.Roots().size(), 1u);
        EXPECT_EQ(tree_.Roots()[0].text, "Hub - A1A1");
        EXPECT_EQ(tree_.Roots()[0].icon, Tree::kIconHub);
        EXPECT_TRUE(tree_.Roots()[0].expanded);
        for (int p = 1; p <= 7; ++p) {
            const bool unavailable = c.firstUnavailable != 0 && p >= c.firstUnavailable;
            EXPECT_EQ(Port(1, static_cast<size_t>(p)).icon,
                      unavailable ? Tree::kIconPortUnavailable : Tree::kIconPort)
                << "View Num " << c.viewNum << " port " << p;
            EXPECT_EQ(Port(1, static_cast<size_t>(p)).text, "Port " + std::to_string(p));
        }
    }
}

TEST_F(DeviceTreeTest, AReaderIsShownAtItsPositionInItsPanelsColourAndGoesAgain) {
    TwoHubs();
    Send(WM_TREE_READER_PRESENT, 0x0203, kReader);
    EXPECT_EQ(Port(2, 3).text, "Port 3: USB Card Reader");
    EXPECT_EQ(Port(2, 3).data, kReader);
    EXPECT_EQ(tree_.PositionOfData(kReader), 0x0203);

    // Drawn in the colour of the panel whose worker tests it.
    host_.workers[0] = WorkerDevice{0x999, kHubB, 1};
    host_.workers[1] = WorkerDevice{kReader, kHubB, 3};
    EXPECT_EQ(tree_.PanelColourOf(Port(2, 3).handle, host_), 1);
    EXPECT_EQ(tree_.PanelColourOf(Port(2, 4).handle, host_), -1);
    EXPECT_EQ(tree_.PanelColourOf(tree_.Roots()[1].handle, host_), -1);

    Send(WM_TREE_MARK_FAIL, Port(2, 3).handle);
    EXPECT_EQ(Port(2, 3).icon, Tree::kIconFail);
    Send(WM_TREE_READER_ABSENT, 0, kReader);
    EXPECT_EQ(Port(2, 3).text, "Port 3");
    EXPECT_EQ(Port(2, 3).icon, Tree::kIconPort);
    EXPECT_EQ(Port(2, 3).data, 0u);
    EXPECT_EQ(tree_.PositionOfData(kReader), -1);
}

TEST_F(DeviceTreeTest, FindReaderAnswersTheWorkerWithTheItemOfItsPort) {
    host_.workers[2] = WorkerDevice{kReader, kHubB, 5};
    // Before the hub is in the tree there is no answer; the worker waits.
    Send(WM_TREE_FIND_READER, 0, 2);
    EXPECT_TRUE(host_.toWorkers.empty());

    TwoHubs();
    Send(WM_TREE_READER_PRESENT, 0x0205, kReader);
    Send(WM_TREE_FIND_READER, 0, 2);
    ASSERT_EQ(host_.toWorkers.size(), 1u);
    EXPECT_EQ(host_.toWorkers[0], (test::Posted{2, WM_MP_SET_TREE_ITEM, Port(2, 5).handle, 0}));
    EXPECT_EQ(host_.found, (std::vector<std::pair<int, DevInst>>{{2, kReader}}));

    // A panel that names no worker, a port the hub does not have, and a
    // station that is neither USB nor PCIe get no answer.
    Send(WM_TREE_FIND_READER, 0, 6);
    host_.workers[3] = WorkerDevice{kReader, kHubA, 9};
    Send(WM_TREE_FIND_READER, 0, 3);
    host_.settings.m_mode.m_nPhyType = 2;
    Send(WM_TREE_FIND_READER, 0, 2);
    EXPECT_EQ(host_.toWorkers.size(), 1u);
}

TEST_F(DeviceTreeTest, MarksApplyOnlyToItemsStillInTheTree) {
    TwoHubs();
    const Tree::ItemHandle old = Port(1, 2).handle;
    Send(WM_TREE_MARK_PASS, old);
    EXPECT_EQ(Port(1, 2).icon, Tree::kIconPass);
    Send(WM_TREE_CLEAR);
    EXPECT_TRUE(tree_.Roots().empty());
    TwoHubs();
    // Handles are never reused: the old one names nothing now.
    Send(WM_TREE_MARK_FAIL, old);
    for (size_t h = 1; h <= 2; ++h) {
        for (size_t p = 1; p <= 7; ++p) {
            EXPECT_NE(Port(h, p).handle, old);
            EXPECT_NE(Port(h, p).icon, Tree::kIconFail);
        }
    }
    Send(WM_TREE_MARK_PASS, 0);
    Send(WM_TREE_MARK_PASS, 0xFFFFFF);
}

TEST_F(DeviceTreeTest, ForeignDevicesHubRemovalAndRekeying) {
    TwoHubs();
    Send(WM_TREE_USB_DEVICE, 0x0101, 0x5555);
    EXPECT_EQ(Port(1, 1).text, "Port 1: USB Device");
    EXPECT_EQ(Port(1, 1).data, 0x5555u);
    Send(WM_TREE_USB_DEVICE, 0x0309, 0x6666);  // no third hub: nothing
    Send(WM_TREE_READER_PRESENT, 0x0102, kReader);
    Send(WM_TREE_REKEY, kReader, 0x7777);
    EXPECT_EQ(Port(1, 2).data, 0x7777u);
    EXPECT_EQ(Port(1, 2).text, "Port 2: USB Card Reader");
    Send(WM_TREE_REMOVE_HUB, 0, kHubA);
    ASSERT_EQ(tree_.Roots().size(), 1u);
    EXPECT_EQ(tree_.Roots()[0].data, kHubB);
}

TEST_F(DeviceTreeTest, PcieReadersAreRootItemsOfTheirOwn) {
    host_.settings.m_mode.m_nPhyType = 1;
    Send(WM_TREE_READER_PRESENT, 0xFFFFFFFF, 0xBEEF);
    Send(WM_TREE_READER_PRESENT, 0xFFFFFFFF, 0xCAFE);
    ASSERT_EQ(tree_.Roots().size(), 2u);
    EXPECT_EQ(tree_.Roots()[0].text, "PCIE Card Reader - BEEF");
    EXPECT_EQ(tree_.Roots()[0].icon, Tree::kIconPcie);
    host_.workers[0] = WorkerDevice{0xCAFE, 0, 0xFF};
    Send(WM_TREE_FIND_READER, 0, 0);
    ASSERT_EQ(host_.toWorkers.size(), 1u);
    EXPECT_EQ(host_.toWorkers[0].wParam, tree_.Roots()[1].handle);
    Send(WM_TREE_READER_ABSENT, 0, 0xBEEF);
    ASSERT_EQ(tree_.Roots().size(), 1u);
    EXPECT_EQ(tree_.Roots()[0].data, 0xCAFEu);
}

TEST_F(DeviceTreeTest, ChineseTexts) {
    SetCurrentLanguage(Language::Chinese);
    Send(WM_TREE_ADD_HUB, 0, kHubA);
    Send(WM_TREE_ADD_PORT_ITEMS, 2, kHubA);
    Send(WM_TREE_READER_PRESENT, 0x0102, kReader);
    SetCurrentLanguage(Language::English);
    EXPECT_EQ(tree_.Roots()[0].text, "集线器 - A1A1");
    EXPECT_EQ(Port(1, 1).text, "端口 1");
    EXPECT_EQ(Port(1, 2).text, "端口 2: USB 读卡机");
}

}  // namespace
}  // namespace qmv::views
