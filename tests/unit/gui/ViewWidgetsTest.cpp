// The window's views over a fake station: keys typed into a result panel,
// the device tree's items, icons and colours.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include "FakeViewHost.h"
#include "platform/Messages.h"
#include "ui/BmpPic.h"
#include "ui/ViewWidgets.h"

namespace qmv::ui {
namespace {

using views::test::FakeViewHost;

// Keys reach the worker only while the panel asks for input; Enter is a
// carriage return, as a scanner sends it.
TEST(ResultPanelInput, KeysGoToTheWorkerOnlyWhileAsked) {
    FakeViewHost host;
    CBmpPic pictures;
    ResultPanel panel(3, host, pictures);
    panel.resize(600, 200);
    panel.show();
    QTest::keyClicks(panel.TextBox(), "ab");
    EXPECT_TRUE(host.keys.empty());
    panel.Handle(Msg{WM_RESULT_INPUT_BEGIN, 0, 0});
    QTest::keyClicks(panel.TextBox(), "X1");
    QTest::keyClick(panel.TextBox(), Qt::Key_Return);
    panel.Handle(Msg{WM_RESULT_INPUT_END, 0, 0});
    QTest::keyClicks(panel.TextBox(), "z");
    const std::vector<std::pair<int, char16_t>> expected = {{3, u'X'}, {3, u'1'}, {3, u'\r'}};
    EXPECT_EQ(host.keys, expected);
    // The box stays read-only: typing inserts nothing.
    EXPECT_FALSE(panel.TextBox()->toPlainText().contains("X1"));
}

QImage IconImage(const QTreeWidgetItem* item) {
    return item->icon(0).pixmap(16, 16).toImage();
}

// Ports beyond View Num are crossed out; a reader's port names it, is drawn
// in its panel's colour while tested and gets the PASS icon; taken away, the
// port is a plain port again.
TEST(DeviceTree, PortsReadersColoursAndMarks) {
    FakeViewHost host;
    host.settings.m_mode.m_nViewNum = 4;
    host.settings.m_mode.m_nPhyType = 0;
    DeviceTreeView tree(host);
    tree.Handle(Msg{WM_TREE_ADD_HUB, 0, 0xA1});
    tree.Handle(Msg{WM_TREE_ADD_PORT_ITEMS, 7, 0xA1});
    ASSERT_EQ(tree.topLevelItemCount(), 1);
    QTreeWidgetItem* hub = tree.topLevelItem(0);
    EXPECT_EQ(hub->text(0), "Hub - 00A1");
    ASSERT_EQ(hub->childCount(), 7);
    const QImage port = IconImage(hub->child(0));
    EXPECT_EQ(IconImage(hub->child(3)), port);
    EXPECT_NE(IconImage(hub->child(4)), port);  // crossed out
    host.workers[1] = views::WorkerDevice{0x7001, 0xA1, 3};
    tree.Handle(Msg{WM_TREE_READER_PRESENT, 0x0103, 0x7001});
    QTreeWidgetItem* reader = tree.topLevelItem(0)->child(2);
    EXPECT_EQ(reader->text(0), "Port 3: USB Card Reader");
    EXPECT_EQ(reader->foreground(0).color(), QColor(0, 128, 235));
    tree.Handle(Msg{WM_TREE_FIND_READER, 0, 1});
    ASSERT_EQ(host.toWorkers.size(), 1u);
    const uintptr_t handle = host.toWorkers[0].wParam;
    tree.Handle(Msg{WM_TREE_MARK_PASS, handle, 0});
    reader = tree.topLevelItem(0)->child(2);
    const QImage pass = IconImage(reader);
    EXPECT_NE(pass, port);
    tree.Handle(Msg{WM_TREE_READER_ABSENT, 0, 0x7001});
    reader = tree.topLevelItem(0)->child(2);
    EXPECT_EQ(reader->text(0), "Port 3");
    EXPECT_EQ(IconImage(reader), port);
}

}  // namespace
}  // namespace qmv::ui
