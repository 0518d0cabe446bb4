// The simulator dock changes a simulated line through its widgets exactly as
// qmv-sim does, shows what the line holds, and reports what the world refuses
// in its status line without changing anything.
#include <gtest/gtest.h>

#include "ui/SimulatorDock.h"

#if __has_include("sim/World.h")

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPixmap>
#include <QSpinBox>
#include <QStyle>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/SimFiles.h"
#include "sim/World.h"

namespace qmv::ui {
namespace {

constexpr int kDockWidth = 320;

class SimulatorDockTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SimulatorDockAvailable());
        ASSERT_TRUE(m_tmp.isValid());
        m_dir = m_tmp.filePath(QStringLiteral("w")).toStdString();
        ASSERT_EQ(sim::World::Create(m_dir, 1, 4, false, 1000.0), "");
        m_world = std::make_unique<sim::World>(m_dir);
        m_dock.reset(CreateSimulatorDock(QString::fromStdString(m_dir), nullptr));
        ASSERT_NE(m_dock, nullptr);
        m_dock->resize(kDockWidth, 720);
        m_dock->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_dock.get()));
    }

    template <typename T>
    T* Child(const char* name) {
        T* w = m_dock->findChild<T*>(QLatin1String(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    // Reads the world now rather than at the next tick.
    void Refresh() { ASSERT_TRUE(QMetaObject::invokeMethod(m_dock.get(), "Refresh")); }
    QTreeWidget* Tree() { return Child<QTreeWidget>("simTree"); }
    QString Status() { return Child<QLabel>("simStatus")->text(); }
    bool StatusIsError() { return Child<QLabel>("simStatus")->property("error").toBool(); }

    // The first tree line that starts with `prefix`, or null.
    QTreeWidgetItem* Line(const QString& prefix) {
        for (QTreeWidgetItemIterator it(Tree()); *it != nullptr; ++it) {
            if ((*it)->text(0).startsWith(prefix)) {
                return *it;
            }
        }
        return nullptr;
    }
    void ClickLine(const QString& prefix) {
        QTreeWidgetItem* item = Line(prefix);
        ASSERT_NE(item, nullptr) << prefix.toStdString();
        Tree()->scrollToItem(item);
        QTest::mouseClick(Tree()->viewport(), Qt::LeftButton, {},
                          Tree()->visualItemRect(item).center());
        ASSERT_EQ(Tree()->currentItem(), item);
    }
    void SelectPort(int port) { ClickLine(QStringLiteral("Port %1:").arg(port)); }
    // Brings the button's tab to the front and clicks it.
    void Click(const char* name) {
        auto* button = Child<QAbstractButton>(name);
        ASSERT_NE(button, nullptr);
        auto* tabs = Child<QTabWidget>("simActions");
        for (QWidget* w = button; w != nullptr; w = w->parentWidget()) {
            if (tabs->indexOf(w) >= 0) {
                tabs->setCurrentWidget(w);
            }
        }
        ASSERT_TRUE(button->isVisible() && button->isEnabled()) << name;
        QTest::mouseClick(button, Qt::LeftButton);
    }
    void Choose(const char* combo, const QString& text) {
        auto* box = Child<QComboBox>(combo);
        const int index = box->findText(text);
        ASSERT_GE(index, 0) << combo << ": " << text.toStdString();
        box->setCurrentIndex(index);
    }
    void Type(QLineEdit* edit, const QString& text) {
        edit->clear();
        QTest::keyClicks(edit, text);
    }

    std::string Show() {
        std::string json;
        EXPECT_EQ(m_world->ShowJson(&json), "");
        return json;
    }
    // What a port of hub 1 holds as the world tells: reader, usb_device, empty.
    std::string Holds(int port) {
        const QJsonObject world =
            QJsonDocument::fromJson(QByteArray::fromStdString(Show())).object();
        const QJsonArray ports = world.value(QLatin1String("hubs"))
                                     .toArray()
                                     .at(0)
                                     .toObject()
                                     .value(QLatin1String("port_list"))
                                     .toArray();
        return ports.at(port - 1).toObject().value(QLatin1String("holds")).toString().toStdString();
    }
    std::optional<sim::ReaderRecord> ReaderOn(int port) {
        std::string id;
        sim::ReaderRecord r;
        if (!m_world->FindReaderId({1, port, 0}, &id).empty() || !m_world->LoadReader(id, r)) {
            return std::nullopt;
        }
        return r;
    }
    sim::KeyValues Faults(const std::string& id) {
        sim::KeyValues kv;
        kv.Load(m_world->FaultsPath(id));
        return kv;
    }

    QTemporaryDir m_tmp;
    std::string m_dir;
    std::unique_ptr<sim::World> m_world;
    std::unique_ptr<QDockWidget> m_dock;
};

// One action after another on the same line: each changes the world as the
// tool would and the tree shows the result at once.
TEST_F(SimulatorDockTest, ActionsChangeTheWorldAndTheTree) {
    struct Step {
        const char* name;
        int port;
        std::function<void()> act;
        std::function<void()> check;
        QString shown;   // a tree line after the step
        QString hidden;  // a line the tree no longer has ("" none)
    };
    const std::vector<Step> steps = {
        {"plug reader", 2,
         [&] {
             Choose("simModel", QStringLiteral("hid"));
             Click("simPlugReader");
         },
         [&] {
             ASSERT_TRUE(ReaderOn(2));
             EXPECT_EQ(ReaderOn(2)->model, "hid");
             EXPECT_EQ(Holds(2), "reader");
         },
         QStringLiteral("Port 2: reader r1 (hid)"), QStringLiteral("Port 2: empty")},
        {"insert card", 2,
         [&] {
             Choose("simCardKind", QStringLiteral("SDHC"));
             Child<QCheckBox>("simCardWp")->setChecked(true);
             Child<QCheckBox>("simCardBad")->setChecked(true);
             Click("simInsert");
         },
         [&] {
             const sim::CardRecord card = ReaderOn(2)->luns.at(0).card;
             EXPECT_EQ(card.kind, 10);
             EXPECT_TRUE(card.wp);
             EXPECT_TRUE(card.bad);
         },
         QStringLiteral("LUN 0 SD/MMC: SDHC, WP, bad"), QStringLiteral("LUN 0 SD/MMC: empty")},
        {"remove card", 2,
         [&] {
             Choose("simCardInReader", QStringLiteral("LUN 0: SDHC"));
             Click("simRemove");
         },
         [&] { EXPECT_FALSE(ReaderOn(2)->luns.at(0).card.Present()); },
         QStringLiteral("LUN 0 SD/MMC: empty"), QStringLiteral("LUN 0 SD/MMC: SDHC")},
        {"press button", 2, [&] { Click("simButton"); },
         [&] {
             EXPECT_TRUE(ReaderOn(2)->button);
             EXPECT_EQ(Child<QAbstractButton>("simButton")->text(), "Release button");
         },
         QStringLiteral("Button: pressed"), QStringLiteral("Button: released")},
        {"release button", 2, [&] { Click("simButton"); },
         [&] { EXPECT_FALSE(ReaderOn(2)->button); }, QStringLiteral("Button: released"),
         QStringLiteral("Button: pressed")},
        {"inject fault", 2,
         [&] {
             Choose("simFaultOp", QStringLiteral("read"));
             Child<QSpinBox>("simFailCount")->setValue(3);
             Click("simInjectFault");
         },
         [&] {
             EXPECT_TRUE(ReaderOn(2)->faultKnobs);
             EXPECT_EQ(Faults("r1").GetInt("read.fail"), 3);
         },
         QStringLiteral("Fault: read ×3"), QString()},
        {"clear faults", 2, [&] { Click("simClearFaults"); },
         [&] {
             EXPECT_FALSE(ReaderOn(2)->faultKnobs);
             EXPECT_TRUE(Faults("r1").Empty());
         },
         QStringLiteral("LED: off"), QStringLiteral("Fault:")},
        {"unplug reader", 2, [&] { Click("simUnplug"); },
         [&] {
             EXPECT_FALSE(ReaderOn(2));
             EXPECT_EQ(Holds(2), "empty");
         },
         QStringLiteral("Port 2: empty"), QStringLiteral("Port 2: reader")},
        {"plug USB device", 4,
         [&] {
             Type(Child<QLineEdit>("simUsbId"), QStringLiteral("046d:0825"));
             Choose("simUsbClass", QStringLiteral("video"));
             Click("simPlugDevice");
         },
         [&] { EXPECT_EQ(Holds(4), "usb_device"); },
         QStringLiteral("Port 4: USB device 046d:0825 (video)"), QStringLiteral("Port 4: empty")},
        {"unplug USB device", 4, [&] { Click("simUnplug"); }, [&] { EXPECT_EQ(Holds(4), "empty"); },
         QStringLiteral("Port 4: empty"), QStringLiteral("Port 4: USB")},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        SelectPort(step.port);
        step.act();
        EXPECT_FALSE(StatusIsError()) << Status().toStdString();
        step.check();
        EXPECT_NE(Line(step.shown), nullptr) << step.shown.toStdString();
        if (!step.hidden.isEmpty()) {
            EXPECT_EQ(Line(step.hidden), nullptr) << step.hidden.toStdString();
        }
        // The selection stays on the port the action was for.
        ASSERT_NE(Tree()->currentItem(), nullptr);
        EXPECT_TRUE(
            Tree()->currentItem()->text(0).startsWith(QStringLiteral("Port %1:").arg(step.port)));
    }
}

// What the world refuses shows its own message in the status line, and the
// world stays as it was.
TEST_F(SimulatorDockTest, RefusedActionsShowTheWorldsMessageAndChangeNothing) {
    std::string id;
    ASSERT_EQ(m_world->PlugReader({1, 1, 0}, "default", 0, 0, &id), "");
    Refresh();
    struct Refusal {
        const char* name;
        int port;
        std::function<void()> act;
        QString message;  // the status line starts with it
    };
    const QString noReader = QStringLiteral("no reader on hub 1 port 3");
    const std::vector<Refusal> refusals = {
        {"insert into an empty port", 3,
         [&] {
             Choose("simCardKind", QStringLiteral("SD"));
             Click("simInsert");
         },
         noReader},
        {"remove from an empty port", 3, [&] { Click("simRemove"); }, noReader},
        {"button of an empty port", 3, [&] { Click("simButton"); }, noReader},
        {"fault on an empty port", 3, [&] { Click("simInjectFault"); }, noReader},
        {"clear faults of an empty port", 3, [&] { Click("simClearFaults"); }, noReader},
        {"unplug an empty port", 3, [&] { Click("simUnplug"); }, noReader},
        {"plug into a taken port", 1, [&] { Click("simPlugReader"); },
         QStringLiteral("hub 1 port 1 is taken by reader r1")},
        {"button of a reader without one", 1, [&] { Click("simButton"); },
         QStringLiteral("reader r1 (default) has no HID button")},
        {"smart card without a slot", 1,
         [&] {
             Choose("simCardKind", QStringLiteral("SIM"));
             Click("simInsert");
         },
         QStringLiteral("reader r1 (default) has no smart-card slot for a SIM card")},
        {"remove a card the reader lacks", 1, [&] { Click("simRemove"); },
         QStringLiteral("reader r1 holds no card")},
        {"unknown operation", 1,
         [&] {
             auto* op = Child<QComboBox>("simFaultOp");
             Type(op->lineEdit(), QStringLiteral("ZUBogus"));
             Click("simInjectFault");
         },
         QStringLiteral("unknown operation 'ZUBogus'")},
        {"malformed USB ID", 3,
         [&] {
             Type(Child<QLineEdit>("simUsbId"), QStringLiteral("12"));
             Click("simPlugDevice");
         },
         QStringLiteral("USB takes VID:PID in hexadecimal")},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        SelectPort(r.port);
        const std::string before = Show();
        r.act();
        EXPECT_TRUE(Status().startsWith(r.message)) << Status().toStdString();
        EXPECT_TRUE(StatusIsError());
        EXPECT_EQ(Show(), before);
        EXPECT_FALSE(Child<QAbstractButton>("simButton")->isChecked());
    }
}

// A change made by someone else (qmv-sim, the station's operator) shows up
// without an action in the dock.
TEST_F(SimulatorDockTest, FollowsChangesMadeOutsideTheDock) {
    std::string id;
    ASSERT_EQ(m_world->PlugReader({1, 3, 0}, "smartcard", 0, 0, &id), "");
    sim::InsertSpec spec;
    spec.kind = "SIM";
    ASSERT_EQ(m_world->Insert({1, 3, 0}, spec), "");
    EXPECT_TRUE(QTest::qWaitFor([&] { return Line(QStringLiteral("Smart card: SIM")) != nullptr; }))
        << "the periodic reading never showed the card";
    EXPECT_NE(Line(QStringLiteral("Port 3: reader r1 (smartcard)")), nullptr);

    // Its smart card is one of the cards to remove, chosen by its tree line.
    ClickLine(QStringLiteral("Smart card: SIM"));
    EXPECT_EQ(Child<QComboBox>("simCardInReader")->currentText(), "Smart card: SIM");
    Click("simRemove");
    EXPECT_FALSE(StatusIsError()) << Status().toStdString();
    EXPECT_FALSE(ReaderOn(3)->sc.Present());
    EXPECT_NE(Line(QStringLiteral("Smart card: empty")), nullptr);
}

// Every control is within reach of the keyboard: the dock starts on the first
// port, arrows choose another, Tab reaches every control of the page in front
// and Space presses a button; the menu key opens the same actions on the tree.
TEST_F(SimulatorDockTest, KeyboardReachesEveryAction) {
    m_dock->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(m_dock.get()));
    QTreeWidget* tree = Tree();
    ASSERT_NE(tree->currentItem(), nullptr);
    EXPECT_TRUE(tree->currentItem()->text(0).startsWith(QStringLiteral("Port 1:")));
    tree->setFocus();
    QTest::keyClick(tree, Qt::Key_Down);
    ASSERT_TRUE(tree->currentItem()->text(0).startsWith(QStringLiteral("Port 2:")));

    // Tab from the tree until focus comes back to it, the dock's own chain.
    auto tabRound = [&] {
        std::vector<QWidget*> reached;
        tree->setFocus();
        for (int i = 0; i < 40; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            if (QApplication::focusWidget() == tree) {
                break;
            }
            reached.push_back(QApplication::focusWidget());
        }
        return reached;
    };
    auto* tabs = Child<QTabWidget>("simActions");
    for (int page = 0; page < tabs->count(); ++page) {
        SCOPED_TRACE(tabs->tabText(page).toStdString());
        tabs->setCurrentIndex(page);
        const std::vector<QWidget*> reached = tabRound();
        for (QWidget* w : tabs->widget(page)->findChildren<QWidget*>()) {
            if (!w->isVisible() || !w->isEnabled() ||
                !(w->inherits("QAbstractButton") || w->inherits("QComboBox") ||
                  w->inherits("QLineEdit") || w->inherits("QAbstractSpinBox"))) {
                continue;
            }
            const bool got = std::any_of(reached.begin(), reached.end(), [&](QWidget* f) {
                return f == w || w->isAncestorOf(f) || f->isAncestorOf(w);
            });
            EXPECT_TRUE(got) << w->metaObject()->className() << " "
                             << w->objectName().toStdString();
        }
    }

    // Plug a reader with the keyboard alone.
    tabs->setCurrentIndex(0);
    tree->setFocus();
    auto* plug = Child<QAbstractButton>("simPlugReader");
    for (int i = 0; i < 40 && QApplication::focusWidget() != plug; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    ASSERT_EQ(QApplication::focusWidget(), plug);
    QTest::keyClick(plug, Qt::Key_Space);
    EXPECT_FALSE(StatusIsError()) << Status().toStdString();
    ASSERT_TRUE(ReaderOn(2));

    // The menu key on the tree: its Unplug takes the reader off again.
    tree->setFocus();
    bool menuShown = false;
    QTimer::singleShot(0, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (menu == nullptr) {
            return;
        }
        menuShown = true;
        for (QAction* action : menu->actions()) {
            if (action->text() == QLatin1String("Unplug")) {
                menu->setActiveAction(action);
            }
        }
        QTest::keyClick(menu, Qt::Key_Return);
    });
    QContextMenuEvent menuKey(QContextMenuEvent::Keyboard, QPoint(0, 0),
                              tree->viewport()->mapToGlobal(QPoint(0, 0)));
    QCoreApplication::sendEvent(tree->viewport(), &menuKey);
    EXPECT_TRUE(menuShown);
    EXPECT_FALSE(ReaderOn(2));
    EXPECT_NE(Line(QStringLiteral("Port 2: empty")), nullptr);
}

// PCIe slots take PCIe models only, and the dock offers just those there.
TEST_F(SimulatorDockTest, PcieSlotsOfferPcieModels) {
    Tree()->expandAll();
    ClickLine(QStringLiteral("Slot 2:"));
    auto* model = Child<QComboBox>("simModel");
    for (int i = 0; i < model->count(); ++i) {
        const sim::ReaderModel* m = sim::FindModel(model->itemText(i).toStdString());
        ASSERT_NE(m, nullptr);
        EXPECT_TRUE(m->pcie) << m->name;
    }
    EXPECT_FALSE(Child<QAbstractButton>("simPlugDevice")->isEnabled());
    Click("simPlugReader");
    EXPECT_FALSE(StatusIsError()) << Status().toStdString();
    std::string id;
    EXPECT_EQ(m_world->FindReaderId({0, 0, 2}, &id), "");
    EXPECT_NE(Line(QStringLiteral("Slot 2: reader r1 (pcie)")), nullptr);
    SelectPort(1);
    EXPECT_EQ(model->findText(QStringLiteral("pcie")), -1);
    EXPECT_EQ(model->currentText(), "default");
}

// At a dock width of 320 pixels every control and every tree line is whole,
// with a busy line: a reader on a hub behind a hub, cards and faults. With
// QMV_GUI_SHOTS set, the dock's picture goes there.
TEST_F(SimulatorDockTest, NothingIsClippedAtItsNarrowWidth) {
    int hub = 0;
    ASSERT_EQ(m_world->AddHub(1, 4, 4, false, &hub), "");
    std::string id;
    ASSERT_EQ(m_world->PlugReader({1, 1, 0}, "default", 0, 0, &id), "");
    ASSERT_EQ(m_world->PlugReader({hub, 3, 0}, "disk-only", 0, 0, &id), "");
    ASSERT_EQ(m_world->PlugForeign(1, 2, 0x046D, 0x0825, "storage"), "");
    for (const char* kind : {"MSPRO-HG DUO", "xD", "MMC Mobile"}) {
        sim::InsertSpec spec;
        spec.kind = kind;
        spec.wp = true;
        spec.bad = true;
        ASSERT_EQ(m_world->Insert({hub, 3, 0}, spec), "");
    }
    ASSERT_EQ(m_world->SetFault({hub, 3, 0}, "ZUDmVerifyFlashWithRetry", {12, 0, 0}), "");
    Refresh();
    ClickLine(QStringLiteral("LUN 2 SM/xD"));
    Choose("simFaultOp", QStringLiteral("ZUDmVerifyFlashWithRetry"));
    Click("simRemove");  // a long status line
    Tree()->expandAll();

    EXPECT_LE(m_dock->minimumSizeHint().width(), kDockWidth);

    auto* tabs = Child<QTabWidget>("simActions");
    for (int page = 0; page < tabs->count(); ++page) {
        tabs->setCurrentIndex(page);
        QCoreApplication::processEvents();
        for (QWidget* w : m_dock->findChildren<QWidget*>()) {
            if (!w->isVisible() || w->inherits("QTreeWidget") ||
                w->parentWidget()->inherits("QAbstractScrollArea")) {
                continue;
            }
            const QString what = QString::fromLatin1(w->metaObject()->className()) +
                                 QLatin1Char(' ') + w->objectName();
            EXPECT_GE(w->width(), w->minimumSizeHint().width()) << what.toStdString();
            const QRect inDock(w->mapTo(m_dock.get(), QPoint(0, 0)), w->size());
            EXPECT_TRUE(m_dock->rect().contains(inDock)) << what.toStdString();
        }
    }
    QTreeWidget* tree = Tree();
    const QFontMetrics metrics(tree->font());
    for (QTreeWidgetItemIterator it(tree); *it != nullptr; ++it) {
        const QTreeWidgetItem* item = *it;
        tree->scrollToItem(item);
        const int icon =
            item->icon(0).isNull() ? 0 : tree->style()->pixelMetric(QStyle::PM_SmallIconSize) + 4;
        EXPECT_LE(metrics.horizontalAdvance(item->text(0)) + icon + 8,
                  tree->visualItemRect(item).width())
            << item->text(0).toStdString();
    }

    if (const QByteArray shots = qgetenv("QMV_GUI_SHOTS"); !shots.isEmpty()) {
        const QString dir = QString::fromLocal8Bit(shots);
        QDir().mkpath(dir);
        tree->scrollToTop();
        for (int page = 0; page < tabs->count(); ++page) {
            tabs->setCurrentIndex(page);
            EXPECT_TRUE(m_dock->grab().save(
                QStringLiteral("%1/simulator-dock-%2.png").arg(dir).arg(page + 1)));
        }
    }
}

}  // namespace
}  // namespace qmv::ui

#endif  // __has_include("sim/World.h")
