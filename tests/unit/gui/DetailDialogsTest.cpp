// The per-card detail window and the RS-232 dialog, driven as an operator
// drives them: list lines clicked, combo boxes stepped with the keyboard,
// numbers typed, OK and Cancel pressed.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/CardTypes.h"
#include "config/IniFile.h"
#include "config/QmvRs232Dlg.h"
#include "config/SettingsStore.h"
#include "io/ComMode.h"
#include "log/StringTable.h"
#include "ui/CardDetailDialog.h"
#include "ui/Rs232Dialog.h"

namespace qmv::ui {
namespace {

// Finds a child of any depth by type and object name, so the names given in the tests must match
// those the dialogs set. EXPECT_NE lets the function go on: a name that isn't found is recorded as
// a failure and the null pointer is still returned to the caller.
template <typename T>
T* Child(QWidget* parent, const char* name) {
    T* w = parent->findChild<T*>(QLatin1String(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
}

// Steps a combo box to an item with the keyboard (Home, then Down).
void Choose(QComboBox* combo, int index) {
    // An ASSERT ends just this helper, not the test that called it, and it needs a void function;
    // the same holds for Retype, ClickLine and Open.
    ASSERT_TRUE(combo->isEnabled()) << combo->objectName().toStdString();
    combo->setFocus();
    // Home reaches item 0 even when nothing is chosen yet (index -1). The Downs then pass over
    // each item in between, so the dialog sees every step: choosing index 3 goes through 0, 1 and
    // 2 first.
    QTest::keyClick(combo, Qt::Key_Home);
    for (int i = 0; i < index; ++i) {
        QTest::keyClick(combo, Qt::Key_Down);
    }
    ASSERT_EQ(combo->currentIndex(), index) << combo->objectName().toStdString();
}

// Replaces the text of an edit as typed: select all, then the keys.
void Retype(QLineEdit* edit, const QString& text) {
    ASSERT_TRUE(edit->isEnabled()) << edit->objectName().toStdString();
    edit->setFocus();
    // With everything selected, the first typed key replaces the old text in one step. The dialog
    // therefore sees the new text grow key by key and no empty text in between.
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    // An empty text has no key to replace the selection with, so Delete has to clear it.
    if (text.isEmpty()) {
        QTest::keyClick(edit, Qt::Key_Delete);
    } else {
        QTest::keyClicks(edit, text);
    }
}

// Nothing in the window is narrower or lower than it needs to show its text.
void ExpectNothingClipped(QWidget* window) {
    const auto widgets = window->findChildren<QWidget*>();
    for (QWidget* w : widgets) {
        const bool showsText =
            qobject_cast<QLabel*>(w) != nullptr || qobject_cast<QAbstractButton*>(w) != nullptr ||
            qobject_cast<QComboBox*>(w) != nullptr || qobject_cast<QGroupBox*>(w) != nullptr;
        // Hidden widgets are skipped because the layout gives them no size to judge. isVisibleTo
        // asks about the state inside the window, so it doesn't depend on the window itself being
        // shown.
        if (!showsText || !w->isVisibleTo(window)) {
            continue;
        }
        const QSize need = w->minimumSizeHint();
        EXPECT_GE(w->width(), need.width())
            << w->metaObject()->className() << " " << w->objectName().toStdString();
        EXPECT_GE(w->height(), need.height())
            << w->metaObject()->className() << " " << w->objectName().toStdString();
        // A label on one line is also measured against the full width of its text. A label with
        // word wrap is left out here, since its text may rightly be wider than the label and run
        // over several lines.
        if (auto* label = qobject_cast<QLabel*>(w); label != nullptr && !label->wordWrap()) {
            EXPECT_GE(w->width(), label->fontMetrics().horizontalAdvance(label->text()))
                << label->text().toStdString();
        }
    }
}

// With QMV_DIALOG_PICTURES set, the window is also saved there as a picture.
void SavePicture(QWidget* window, const char* name) {
    // Without the variable nothing is written and nothing can fail. With it, the directory has to
    // exist already, because save() doesn't create it and a picture that can't be written fails
    // the test. The format follows from the .png ending of the name.
    const char* dir = std::getenv("QMV_DIALOG_PICTURES");
    if (dir != nullptr) {
        EXPECT_TRUE(window->grab().save(QDir(QString::fromLocal8Bit(dir)).filePath(name)));
    }
}

// ------------------------------------------------------------ card details

class CardDetailTest : public ::testing::Test {
public:  // the edit table below drives the window through these
    // The language is global to the process, so a test that switched to Chinese would otherwise
    // hand it on to the tests after it.
    void TearDown() override { SetCurrentLanguage(Language::English); }

    // Builds a new window over m_cards each time, so a test may call it in a loop and start every
    // round without a selection. The window works on the fixture's own vector: edits show up in
    // m_cards at once, and changes made to m_cards reach the window at the next Reload or
    // selection.
    void Open(const std::vector<int32_t>& codes, bool copyTests = false) {
        m_cards.clear();
        for (const int32_t code : codes) {
            m_cards.push_back(MakeCardTestEntry(code));
        }
        m_dlg = std::make_unique<CardDetailDialog>(m_cards, nullptr);
        m_dlg->SetCopyTests(copyTests);
        m_dlg->Reload();
        m_dlg->show();
        m_dlg->activateWindow();
        // Focus and leaving an edit depend on an active window, so no keys may be sent before this
        // wait has succeeded.
        ASSERT_TRUE(QTest::qWaitForWindowActive(m_dlg.get()));
        // The spy comes last, so signals sent while the window is set up are not counted.
        m_changed = std::make_unique<QSignalSpy>(m_dlg.get(), &CardDetailDialog::EntriesChanged);
    }

    // These accessors search the current window at each call. Open replaces the window, so a
    // pointer obtained from them must not be kept across it.
    QListWidget* List() { return Child<QListWidget>(m_dlg.get(), "cardList"); }
    QComboBox* Combo(const char* name) { return Child<QComboBox>(m_dlg.get(), name); }
    QLineEdit* Edit(const char* name) { return Child<QLineEdit>(m_dlg.get(), name); }
    QCheckBox* Wp() { return Child<QCheckBox>(m_dlg.get(), "wpCheck"); }
    QLabel* Label(const char* name) { return Child<QLabel>(m_dlg.get(), name); }

    // A click on a list line selects it, a second click deselects it.
    void ClickLine(int row) {
        QListWidget* list = List();
        ASSERT_LT(row, list->count());
        // Item views take mouse events on their viewport, and visualItemRect gives its rectangle
        // in the viewport's coordinates, so the two belong together.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier,
                          list->visualItemRect(list->item(row)).center());
    }

    // The members are destroyed in reverse order: first the spy, then the window, then the entries
    // the window works on. Keep the cards declared before the window.
    std::vector<CardTestEntry> m_cards;
    std::unique_ptr<CardDetailDialog> m_dlg;
    std::unique_ptr<QSignalSpy> m_changed;
};

// Code 99 stands for a type outside the known ones: it still gets a line in the list, with the
// text "Unknown". With no line selected, every control checked here is disabled and shows its
// first item or an empty text.
TEST_F(CardDetailTest, ListShowsTheCardNamesAndStartsWithEverythingDisabled) {
    Open({CARD_SD, CARD_XD, CARD_USB_DEVICE, 99});
    EXPECT_FALSE(m_dlg->isModal());
    EXPECT_EQ(m_dlg->windowTitle(), "Please Select one Card to config");
    QListWidget* list = List();
    EXPECT_EQ(list->selectionMode(), QAbstractItemView::MultiSelection);
    ASSERT_EQ(list->count(), 4);
    EXPECT_EQ(list->item(0)->text(), "SD");
    EXPECT_EQ(list->item(1)->text(), "xD");
    EXPECT_EQ(list->item(2)->text(), "USB Device");
    EXPECT_EQ(list->item(3)->text(), "Unknown");
    for (const char* name : {"lunCombo", "busCombo", "modeCombo", "hidCombo"}) {
        EXPECT_FALSE(Combo(name)->isEnabled()) << name;
        EXPECT_EQ(Combo(name)->currentIndex(), 0) << name;
    }
    for (const char* name : {"vidEdit", "pidEdit", "readSpeedEdit", "writeSpeedEdit"}) {
        EXPECT_FALSE(Edit(name)->isEnabled()) << name;
        EXPECT_TRUE(Edit(name)->text().isEmpty()) << name;
    }
    EXPECT_FALSE(Wp()->isEnabled());
    EXPECT_EQ(Combo("modeCombo")->count(), 1);
    EXPECT_EQ(Label("modeLabel")->text(), "Check Card Mode");
    // The port rule is kept but not offered.
    EXPECT_FALSE(Combo("portCombo")->isVisibleTo(m_dlg.get()));
    // The combo texts.
    QStringList lun;
    // The item index is one more than the LUN it stands for, because "Auto Detect" takes index 0;
    // LUN 7 is at index 8. In the entry, "Auto Detect" is stored as 255.
    for (int i = 0; i < Combo("lunCombo")->count(); ++i) {
        lun << Combo("lunCombo")->itemText(i);
    }
    EXPECT_EQ(lun.join(','), "Auto Detect,0,1,2,3,4,5,6,7");
    QStringList hid;
    for (int i = 0; i < Combo("hidCombo")->count(); ++i) {
        hid << Combo("hidCombo")->itemText(i);
    }
    // For the HID modes the index is the stored value itself: hidMode 4 is "TAVO SW2".
    EXPECT_EQ(hid.join(','), "Auto,VKL2208 HID,VKL7752 HID,TAVO SW1,TAVO SW2,TAVO SW3");
}

// Which controls one selected entry enables, by card type and copy test.
TEST_F(CardDetailTest, EnableRulesByCardType) {
    struct Case {
        int32_t code;
        bool copyTests;
        bool lun, wp, bus, mode, ids, speeds, hid;
    };
    // The speeds need both a card type that has them and a copy test: the two CARD_SD rows differ
    // in that column alone. CARD_SIM and CARD_LED_ON stay without speeds although copyTests is
    // true. Of the SD family, CARD_SDHC has LUN, write protection and bus width but no SD mode.
    const Case cases[] = {
        {CARD_SD, false, true, true, true, true, false, false, false},
        {CARD_SD, true, true, true, true, true, false, true, false},
        {CARD_MS, false, true, true, true, false, false, false, false},
        {CARD_CF, true, true, true, true, false, false, true, false},
        {CARD_MICRO_SD, false, true, true, true, true, false, false, false},
        {CARD_SDHC, false, true, true, true, false, false, false, false},
        {CARD_SD_WP, false, true, true, true, true, false, false, false},
        {CARD_SIM, true, false, false, false, false, false, false, false},
        {CARD_LED_ON, true, false, false, false, false, false, false, false},
        {CARD_HID_BTN, true, false, false, false, false, false, false, true},
        {CARD_USB_DEVICE, true, false, false, false, false, true, false, false},
        {99, true, false, false, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << " copy " << c.copyTests);
        // The xD line in row 0 is never clicked, so it must not add to what is enabled; only the
        // selected entry in row 1 counts.
        Open({CARD_XD, c.code}, c.copyTests);
        ClickLine(1);
        EXPECT_EQ(Combo("lunCombo")->isEnabled(), c.lun);
        EXPECT_EQ(Wp()->isEnabled(), c.wp);
        EXPECT_EQ(Combo("busCombo")->isEnabled(), c.bus);
        EXPECT_EQ(Combo("modeCombo")->isEnabled(), c.mode);
        // The mode list is rebuilt to suit the selection: "No Check" alone, or three items with
        // "SD 2.0" and "SD 3.0" when an SD mode applies. The label changes along with it.
        EXPECT_EQ(Combo("modeCombo")->count(), c.mode ? 3 : 1);
        EXPECT_EQ(Label("modeLabel")->text(), c.mode ? "Check SD Mode" : "Check Card Mode");
        EXPECT_EQ(Edit("vidEdit")->isEnabled(), c.ids);
        EXPECT_EQ(Edit("pidEdit")->isEnabled(), c.ids);
        EXPECT_EQ(Edit("readSpeedEdit")->isEnabled(), c.speeds);
        EXPECT_EQ(Edit("writeSpeedEdit")->isEnabled(), c.speeds);
        EXPECT_EQ(Combo("hidCombo")->isEnabled(), c.hid);
    }
}

// The controls show the entry's values; with several lines the last one
// that has the detail, and each control is enabled when any has it.
TEST_F(CardDetailTest, ControlsShowTheLastSelectedEntrysValues) {
    // The order of the rows matters, because the later selected row wins. Row 5, the SIM entry, is
    // never selected.
    Open({CARD_SD, CARD_MS, CARD_SD_WP, CARD_USB_DEVICE, CARD_HID_BTN, CARD_SIM}, true);
    m_cards[0].lun = 1;
    m_cards[0].busWidth = 4;
    m_cards[0].cardMode = 2;
    m_cards[0].readSpeedMin = 1500;
    m_cards[1].lun = 255;
    m_cards[1].busWidth = 8;
    m_cards[1].writeSpeedMin = 800;
    m_cards[3].usbVid = 0x1A;
    m_cards[3].usbPid = 0xBEEF;
    m_cards[4].hidMode = 4;
    // The entries were changed behind the window's back, so it has to read them again before a
    // line is clicked.
    m_dlg->Reload();

    ClickLine(0);
    EXPECT_EQ(Combo("lunCombo")->currentText(), "1");
    EXPECT_EQ(Combo("busCombo")->currentText(), "4");
    EXPECT_EQ(Combo("modeCombo")->currentText(), "SD 3.0");
    EXPECT_FALSE(Wp()->isChecked());
    EXPECT_EQ(Edit("readSpeedEdit")->text(), "1500");
    EXPECT_EQ(Edit("writeSpeedEdit")->text(), "0");

    // Each control looks for its own last entry. LUN, bus width and speeds now come from row 1,
    // where 255 shows as "Auto Detect", but row 1 has no SD mode, so the mode still comes from row
    // 0.
    ClickLine(1);  // SD and MS: the MS entry shows, the SD mode stays offered
    EXPECT_EQ(Combo("lunCombo")->currentText(), "Auto Detect");
    EXPECT_EQ(Combo("busCombo")->currentText(), "8");
    EXPECT_EQ(Edit("readSpeedEdit")->text(), "0");
    EXPECT_EQ(Edit("writeSpeedEdit")->text(), "800");
    EXPECT_TRUE(Combo("modeCombo")->isEnabled());
    EXPECT_EQ(Combo("modeCombo")->count(), 3);
    EXPECT_EQ(Combo("modeCombo")->currentText(), "SD 3.0");

    // No line of this test sets checkWp for row 2; an entry of type CARD_SD_WP is made with the
    // check already on. Its cardMode was not set either, so it shows "No Check" in place of the
    // "SD 3.0" of row 0.
    ClickLine(2);  // SD WP: write protection checked
    EXPECT_TRUE(Wp()->isChecked());
    EXPECT_EQ(Combo("modeCombo")->currentText(), "No Check");

    ClickLine(3);
    ClickLine(4);
    // IDs are shown as four upper-case digits padded with zeros, so 0x1A becomes "001A".
    EXPECT_EQ(Edit("vidEdit")->text(), "001A");
    EXPECT_EQ(Edit("pidEdit")->text(), "BEEF");
    EXPECT_EQ(Combo("hidCombo")->currentText(), "TAVO SW2");
    // Rows 3 and 4 have no LUN, but rows 0 to 2 are still selected and keep the control enabled.
    EXPECT_TRUE(Combo("lunCombo")->isEnabled());
    EXPECT_TRUE(Combo("hidCombo")->isEnabled());
    EXPECT_TRUE(Edit("vidEdit")->isEnabled());
    // Showing values changed nothing.
    EXPECT_EQ(m_changed->count(), 0);
}

// Every edit goes at once into every selected entry and into no other.
TEST_F(CardDetailTest, EditsGoIntoEverySelectedEntry) {
    struct Case {
        const char* what;
        std::function<void(CardDetailTest&)> edit;
        std::function<bool(const CardTestEntry&)> changed;
    };
    // The numbers given to Choose are item indexes, not values: LUN index 3 gives lun 2, and bus
    // index 3 gives width 8. The write speed 70000 is above 65535, so it would show a value cut to
    // 16 bits.
    const std::vector<Case> cases = {
        {"LUN 2", [](CardDetailTest& t) { Choose(t.Combo("lunCombo"), 3); },
         [](const CardTestEntry& e) { return e.lun == 2; }},
        {"LUN 7", [](CardDetailTest& t) { Choose(t.Combo("lunCombo"), 8); },
         [](const CardTestEntry& e) { return e.lun == 7; }},
        {"bus 1", [](CardDetailTest& t) { Choose(t.Combo("busCombo"), 1); },
         [](const CardTestEntry& e) { return e.busWidth == 1; }},
        {"bus 8", [](CardDetailTest& t) { Choose(t.Combo("busCombo"), 3); },
         [](const CardTestEntry& e) { return e.busWidth == 8; }},
        {"SD 2.0", [](CardDetailTest& t) { Choose(t.Combo("modeCombo"), 1); },
         [](const CardTestEntry& e) { return e.cardMode == 1; }},
        {"SD 3.0", [](CardDetailTest& t) { Choose(t.Combo("modeCombo"), 2); },
         [](const CardTestEntry& e) { return e.cardMode == 2; }},
        {"check WP", [](CardDetailTest& t) { QTest::keyClick(t.Wp(), Qt::Key_Space); },
         [](const CardTestEntry& e) { return e.checkWp == 1; }},
        {"read speed", [](CardDetailTest& t) { Retype(t.Edit("readSpeedEdit"), "2500"); },
         [](const CardTestEntry& e) { return e.readSpeedMin == 2500; }},
        {"write speed", [](CardDetailTest& t) { Retype(t.Edit("writeSpeedEdit"), "70000"); },
         [](const CardTestEntry& e) { return e.writeSpeedMin == 70000; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Two SD cards selected out of four.
        Open({CARD_SD, CARD_MS, CARD_SD, CARD_XD}, true);
        ClickLine(0);
        ClickLine(2);
        c.edit(*this);
        EXPECT_TRUE(c.changed(m_cards[0]));
        EXPECT_TRUE(c.changed(m_cards[2]));
        // The whole entry is compared with a newly made one, so a stray write to any compared
        // field of an unselected entry is caught, not just one to the edited field.
        EXPECT_EQ(m_cards[1], MakeCardTestEntry(CARD_MS));
        EXPECT_EQ(m_cards[3], MakeCardTestEntry(CARD_XD));
        // The exact count is left open, because a combo box passes over items and a typed number
        // grows key by key; each step may be an edit of its own.
        EXPECT_GE(m_changed->count(), 1);
    }
}

TEST_F(CardDetailTest, WpAndAutoDetectLunTurnBack) {
    Open({CARD_SD, CARD_MS});
    ClickLine(0);
    ClickLine(1);
    // Index 4 is LUN 3, since index 0 is "Auto Detect".
    Choose(Combo("lunCombo"), 4);
    EXPECT_EQ(m_cards[0].lun, 3);
    EXPECT_EQ(m_cards[1].lun, 3);
    Choose(Combo("lunCombo"), 0);  // "Auto Detect"
    EXPECT_EQ(m_cards[0].lun, 255);
    EXPECT_EQ(m_cards[1].lun, 255);
    // Drops the signals of the LUN steps, so that the count below covers the two key presses on
    // the box alone.
    m_changed->clear();
    QTest::keyClick(Wp(), Qt::Key_Space);
    EXPECT_EQ(m_cards[0].checkWp, 1);
    EXPECT_EQ(m_cards[1].checkWp, 1);
    QTest::keyClick(Wp(), Qt::Key_Space);
    EXPECT_EQ(m_cards[0].checkWp, 0);
    EXPECT_EQ(m_cards[1].checkWp, 0);
    // One signal per edit, not per entry: two presses on two selected entries give 2, not 4.
    EXPECT_EQ(m_changed->count(), 2);
}

// The ID edits are hexadecimal up to the first other character.
TEST_F(CardDetailTest, UsbIdsAreTypedInHexadecimal) {
    struct Case {
        const char* text;
        uint16_t value;
    };
    // Reading stops at the first character that isn't a hexadecimal digit: "1G2" gives 0x1, "G"
    // gives 0, and "0x12" gives 0 because the x ends it after the 0. There is no special treatment
    // of a 0x prefix. Small letters count like capitals.
    const Case cases[] = {{"12AB", 0x12AB}, {"12", 0x12}, {"ffff", 0xFFFF}, {"", 0},
                          {"1G2", 0x1},     {"G", 0},     {"0x12", 0},      {"beef", 0xBEEF}};
    Open({CARD_USB_DEVICE, CARD_SD, CARD_USB_DEVICE});
    ClickLine(0);
    ClickLine(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Retype(Edit("vidEdit"), c.text);
        Retype(Edit("pidEdit"), c.text);
        EXPECT_EQ(m_cards[0].usbVid, c.value);
        EXPECT_EQ(m_cards[2].usbVid, c.value);
        EXPECT_EQ(m_cards[0].usbPid, c.value);
        EXPECT_EQ(m_cards[2].usbPid, c.value);
        EXPECT_EQ(m_cards[1], MakeCardTestEntry(CARD_SD));
    }
    // Four digits are just what a 16-bit ID can hold, so no typed text can overflow it.
    EXPECT_EQ(Edit("vidEdit")->maxLength(), 4);
}

// A speed text that is no integer shows a message and leaves the entries at
// the last integer typed; leaving the edit shows that value again.
TEST_F(CardDetailTest, SpeedMustBeAnInteger) {
    struct Case {
        const char* text;  // typed key by key
        uint32_t value;    // entries afterwards
        const char* message;
    };
    const char* kInteger = "Please enter an integer.";
    const char* kRange = "Please enter an integer from 0 to 4294967295.";
    // The value follows from typing key by key, starting at 100. "12x" passes 1 and 12, then the x
    // is refused and 12 stays. "4294967296" is one above the 32-bit maximum, so its last key is
    // refused and 429496729 stays. "-5" is wrong from its first key, so 100 stays. Blanks around a
    // number are accepted.
    const Case cases[] = {
        {"abc", 100, kInteger}, {"", 100, kInteger},  {"12x", 12, kInteger},
        {"-5", 100, kInteger},  {"1.5", 1, kInteger}, {"4294967296", 429496729, kRange},
        {" 42 ", 42, ""},       {"0", 0, ""},         {"4294967295", 4294967295u, ""},
    };
    for (const char* name : {"readSpeedEdit", "writeSpeedEdit"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << name << " '" << c.text << "'");
            Open({CARD_SD, CARD_SD}, true);
            // No Reload is needed here: nothing is selected yet, and the clicks below read the
            // entries as they are then.
            for (CardTestEntry& e : m_cards) {
                e.readSpeedMin = 100;
                e.writeSpeedMin = 100;
            }
            ClickLine(0);
            ClickLine(1);
            QLineEdit* edit = Edit(name);
            Retype(edit, c.text);
            const bool read = std::string(name) == "readSpeedEdit";
            for (const CardTestEntry& e : m_cards) {
                EXPECT_EQ(read ? e.readSpeedMin : e.writeSpeedMin, c.value);
                // The speed that wasn't typed must keep its 100, in both entries.
                EXPECT_EQ(read ? e.writeSpeedMin : e.readSpeedMin, 100u);
            }
            // An empty message in the table marks a text that is accepted.
            const bool valid = *c.message == 0;
            QLabel* message = Label("speedMessage");
            EXPECT_EQ(message->isVisibleTo(m_dlg.get()), !valid);
            EXPECT_EQ(message->text().toStdString(), c.message);
            // Tab to the next control.
            QTest::keyClick(edit, Qt::Key_Tab);
            EXPECT_FALSE(edit->hasFocus());
            EXPECT_FALSE(message->isVisibleTo(m_dlg.get()));
            // A refused text is replaced by the stored value, so "1.5" turns into "1" and "abc"
            // into "100". An accepted text is left as typed, blanks included: " 42 " stays " 42 ".
            EXPECT_EQ(edit->text().toStdString(),
                      valid ? std::string(c.text) : std::to_string(c.value));
        }
    }
}

TEST_F(CardDetailTest, SpeedMessageInChinese) {
    // The language is set before Open, so the window is built and used in Chinese throughout.
    SetCurrentLanguage(Language::Chinese);
    Open({CARD_SD}, true);
    ClickLine(0);
    Retype(Edit("readSpeedEdit"), "x");
    EXPECT_EQ(Label("speedMessage")->text(), QString::fromUtf8("请输入一个整数。"));
}

// The SD mode belongs to SD-type entries only.
TEST_F(CardDetailTest, SdModeStaysWithTheSdEntry) {
    Open({CARD_SD, CARD_MS, CARD_SD});
    ClickLine(0);
    ClickLine(2);
    Choose(Combo("modeCombo"), 2);  // "SD 3.0"
    EXPECT_EQ(m_cards[0].cardMode, 2);
    EXPECT_EQ(m_cards[2].cardMode, 2);
    // Both SD lines are deselected before MS is selected, which cuts the mode list down to "No
    // Check". That change of the list must not be written back as mode 0 into the SD entries,
    // which the checks below show.
    ClickLine(0);
    ClickLine(2);
    ClickLine(1);  // MS alone
    EXPECT_EQ(Label("modeLabel")->text(), "Check Card Mode");
    EXPECT_EQ(Combo("modeCombo")->count(), 1);
    EXPECT_EQ(Combo("modeCombo")->itemText(0), "No Check");
    EXPECT_FALSE(Combo("modeCombo")->isEnabled());
    EXPECT_EQ(m_cards[0].cardMode, 2);
    EXPECT_EQ(m_cards[1].cardMode, 0);
    ClickLine(1);
    // Selecting the SD entry again has to bring back all the modes and then its stored one.
    ClickLine(0);
    EXPECT_EQ(Label("modeLabel")->text(), "Check SD Mode");
    EXPECT_EQ(Combo("modeCombo")->currentText(), "SD 3.0");
}

// Without a copy test on the page no entry offers its speeds.
TEST_F(CardDetailTest, NoCopyTestNoSpeeds) {
    std::vector<int32_t> codes;
    for (int32_t code = 0; code < CARD_TYPE_COUNT; ++code) {
        codes.push_back(code);
    }
    Open(codes, false);
    // The clicks add up, so after row n the rows 0 to n are all selected, and the speeds must stay
    // disabled for each of these growing selections.
    for (int row = 0; row < CARD_TYPE_COUNT; ++row) {
        ClickLine(row);
        EXPECT_FALSE(Edit("readSpeedEdit")->isEnabled()) << row;
        EXPECT_FALSE(Edit("writeSpeedEdit")->isEnabled()) << row;
    }
    // Proves that every click reached its line. Without this, clicks that missed would leave the
    // edits disabled too and the loop would pass for the wrong reason.
    EXPECT_EQ(List()->selectedItems().size(), CARD_TYPE_COUNT);
}

// Reload takes a changed list and resets the controls.
TEST_F(CardDetailTest, ReloadTakesTheListAgain) {
    Open({CARD_SD, CARD_MS});
    ClickLine(0);
    ASSERT_TRUE(Combo("lunCombo")->isEnabled());
    // Adding an entry may move the whole vector in memory and leaves the list one line short, so
    // Reload has to follow before the window is used again.
    m_cards.push_back(MakeCardTestEntry(CARD_HID_BTN));
    m_dlg->Reload();
    EXPECT_EQ(List()->count(), 3);
    EXPECT_EQ(List()->item(2)->text(), "HID Btn");
    EXPECT_TRUE(List()->selectedItems().isEmpty());
    EXPECT_FALSE(Combo("lunCombo")->isEnabled());
    ClickLine(2);
    Choose(Combo("hidCombo"), 5);
    EXPECT_EQ(m_cards[2].hidMode, 5);
    EXPECT_GE(m_changed->count(), 1);
}

// Closing hides the window through the page, or by itself when no page
// listens; it is never destroyed.
TEST_F(CardDetailTest, CloseAsksThePage) {
    Open({CARD_SD});
    // A QPointer turns null when its object is destroyed, so the last check tells a hidden window
    // from a deleted one.
    QPointer<CardDetailDialog> alive(m_dlg.get());
    QTest::keyClick(m_dlg.get(), Qt::Key_Escape);
    EXPECT_FALSE(m_dlg->isVisible());
    m_dlg->show();
    // The spy is itself a connection to CloseRequested, so from here on the window has a listener.
    // The same Escape that hid the window above now just sends the signal.
    QSignalSpy asked(m_dlg.get(), &CardDetailDialog::CloseRequested);
    QTest::keyClick(m_dlg.get(), Qt::Key_Escape);
    EXPECT_EQ(asked.count(), 1);
    EXPECT_TRUE(m_dlg->isVisible());  // the page decides
    // close() takes another way in than Escape, but it has to end in the same request and leave
    // the window visible.
    m_dlg->close();
    EXPECT_EQ(asked.count(), 2);
    EXPECT_TRUE(m_dlg->isVisible());
    EXPECT_FALSE(alive.isNull());
}

TEST_F(CardDetailTest, NothingClippedInEitherLanguage) {
    for (const Language lang : {Language::English, Language::Chinese}) {
        SCOPED_TRACE(static_cast<int>(lang));
        SetCurrentLanguage(lang);
        Open({CARD_SD, CARD_MSPRO_MICRO, CARD_USB_DEVICE, CARD_HID_BTN, CARD_REMOVE_ALL}, true);
        m_dlg->adjustSize();
        ClickLine(0);
        ClickLine(2);
        ClickLine(3);
        // The longest number accepted, followed by a refused x, shows the edit at its fullest
        // together with the message. After Tab the message is gone and the number is back, so both
        // layouts are measured.
        Retype(Edit("readSpeedEdit"), "4294967295x");  // the message shows
        // A pending layout change is carried out in the event loop, so the sizes are right only
        // after this call.
        QApplication::processEvents();
        ExpectNothingClipped(m_dlg.get());
        SavePicture(m_dlg.get(), lang == Language::English ? "card-detail-en-msg.png"
                                                           : "card-detail-zh-msg.png");
        QTest::keyClick(Edit("readSpeedEdit"), Qt::Key_Tab);
        QApplication::processEvents();
        ExpectNothingClipped(m_dlg.get());
        SavePicture(m_dlg.get(),
                    lang == Language::English ? "card-detail-en.png" : "card-detail-zh.png");
    }
}

// ------------------------------------------------------------ RS-232

class Rs232DialogTest : public ::testing::Test {
protected:
    // The settings store is global, so any earlier one is dropped first. The new one lives in a
    // temporary directory, which keeps the tests away from real settings and gives every test an
    // empty store.
    void SetUp() override {
        ASSERT_TRUE(m_tmp.isValid());
        DestroySettingsStore();
        CreateSettingsStore(m_tmp.filePath("config.ini").toStdString());
    }
    void TearDown() override {
        // TearDown runs before the members are destroyed, so the store is gone before m_tmp
        // removes the directory with its file.
        DestroySettingsStore();
        SetCurrentLanguage(Language::English);
    }

    // The default ports cover both kinds: ttyS names get a COM number one above their own, so
    // ttyS11 is COM12, while ttyUSB0 gets none and is listed by its name.
    void Open(std::vector<SerialPortInfo> ports = {{"ttyS0", "/dev/ttyS0"},
                                                   {"ttyS2", "/dev/ttyS2"},
                                                   {"ttyS11", "/dev/ttyS11"},
                                                   {"ttyUSB0", "/dev/ttyUSB0"}}) {
        m_dlg = std::make_unique<Rs232Dialog>(m_settings, std::move(ports), nullptr);
        m_dlg->open();  // window-modal, does not block
        m_dlg->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(m_dlg.get()));
    }

    QComboBox* Combo(const char* name) { return Child<QComboBox>(m_dlg.get(), name); }
    QLineEdit* Device() { return Child<QLineEdit>(m_dlg.get(), "deviceEdit"); }
    QCheckBox* Enable() { return Child<QCheckBox>(m_dlg.get(), "enableCheck"); }
    void Press(const char* button) {
        QTest::mouseClick(Child<QPushButton>(m_dlg.get(), button), Qt::LeftButton);
    }
    // Looks for the exact text as shown. If it is missing, -1 is returned and Choose then fails
    // too, as it ends on item 0 and not on -1.
    int IndexOf(const char* combo, const QString& text) {
        const int i = Combo(combo)->findText(text);
        EXPECT_GE(i, 0) << combo << " " << text.toStdString();
        return i;
    }
    // The settings as the store holds them.
    CQmvRs232Dlg Stored() {
        CQmvRs232Dlg s;
        s.LoadSettings();
        return s;
    }

    QTemporaryDir m_tmp;
    CQmvRs232Dlg m_settings;
    std::unique_ptr<Rs232Dialog> m_dlg;
};

// The mode the robot thread opens the port with is what the dialog shows.
TEST_F(Rs232DialogTest, ModeTextRoundTripsThroughTheRobotsParser) {
    struct Case {
        const char* baud;
        const char* parity;
        const char* dataBits;
        const char* stopBits;
        const char* flow;
        ComMode expected;
    };
    // The expected side holds the parsed form: parity as one small letter, flow control as 'p' for
    // hardware, 'x' for XON/XOFF and 0 for none. "1.5" stop bits come out as 2, because the mode
    // has whole numbers only.
    const Case cases[] = {
        {"9600", "No Parity", "8", "1", "None", {9600, 'n', 8, 1, 0}},
        {"19200", "Even Parity", "7", "2", "Hardware", {19200, 'e', 7, 2, 'p'}},
        {"110", "Odd Parity", "5", "1.5", "XON/XOFF", {110, 'o', 5, 2, 'x'}},
        {"115200", "Mark Parity", "6", "1", "Hardware", {115200, 'm', 6, 1, 'p'}},
        {"256000", "Space Parity", "8", "2", "None", {256000, 's', 8, 2, 0}},
        {"56000", "No Parity", "8", "1", "XON/XOFF", {56000, 'n', 8, 1, 'x'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.baud);
        // Back to the defaults, where the port is disabled; the Space below would otherwise turn
        // it off in the second round.
        m_settings = CQmvRs232Dlg{};
        Open();
        QTest::keyClick(Enable(), Qt::Key_Space);
        Choose(Combo("portCombo"), IndexOf("portCombo", "COM3 (ttyS2)"));
        Choose(Combo("baudCombo"), IndexOf("baudCombo", c.baud));
        Choose(Combo("parityCombo"), IndexOf("parityCombo", c.parity));
        Choose(Combo("dataBitsCombo"), IndexOf("dataBitsCombo", c.dataBits));
        Choose(Combo("stopBitsCombo"), IndexOf("stopBitsCombo", c.stopBits));
        Choose(Combo("flowCombo"), IndexOf("flowCombo", c.flow));
        Press("okButton");
        EXPECT_EQ(m_dlg->result(), QDialog::Accepted);
        EXPECT_EQ(m_settings.m_bEnableRs232, 1);
        EXPECT_EQ(m_settings.m_nComPort, 3);
        EXPECT_EQ(m_settings.m_strComDevice, "");
        // Goes from the settings through the mode text and back, so the dialog's texts are checked
        // in the form the parser accepts.
        const auto mode = ParseComMode(BuildComMode(m_settings));
        ASSERT_TRUE(mode.has_value()) << BuildComMode(m_settings);
        EXPECT_EQ(mode->nBaudrate, c.expected.nBaudrate);
        EXPECT_EQ(mode->cParity, c.expected.cParity);
        EXPECT_EQ(mode->nDataBits, c.expected.nDataBits);
        EXPECT_EQ(mode->nStopBits, c.expected.nStopBits);
        EXPECT_EQ(mode->cFlow, c.expected.cFlow);
        // OK saved the same into the settings store.
        const auto stored = ParseComMode(BuildComMode(Stored()));
        ASSERT_TRUE(stored.has_value());
        EXPECT_TRUE(*stored == *mode);
        EXPECT_EQ(Stored().m_nComPort, 3);
        EXPECT_EQ(Stored().m_bEnableRs232, 1);
    }
}

// The port list and what OK makes of a choice.
TEST_F(Rs232DialogTest, PortChoice) {
    struct Case {
        const char* item;
        int32_t comPort;
        const char* device;
    };
    // A port with a COM number is kept as that number with an empty device; one without is kept as
    // its device path.
    const Case cases[] = {
        {"COM1 (ttyS0)", 1, ""},
        {"COM12 (ttyS11)", 12, ""},
        {"ttyUSB0", 5, "/dev/ttyUSB0"},  // no COM number: the port stays
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        m_settings = CQmvRs232Dlg{};
        m_settings.m_bEnableRs232 = 1;
        m_settings.m_nComPort = 5;
        Open();
        QStringList items;
        for (int i = 0; i < Combo("portCombo")->count(); ++i) {
            items << Combo("portCombo")->itemText(i);
        }
        EXPECT_EQ(items.join(','), "COM1 (ttyS0),COM3 (ttyS2),COM12 (ttyS11),ttyUSB0");
        EXPECT_EQ(Combo("portCombo")->currentIndex(), -1);  // COM5 is not here
        // On the way to ttyUSB0 the keys pass over COM1, COM3 and COM12. The port still has to be
        // 5 afterwards, so passing over an item must leave no number behind.
        Choose(Combo("portCombo"), IndexOf("portCombo", c.item));
        EXPECT_EQ(Device()->text(), c.device);
        Press("okButton");
        EXPECT_EQ(m_settings.m_nComPort, c.comPort);
        EXPECT_EQ(m_settings.m_strComDevice, c.device);
        EXPECT_EQ(Stored().m_nComPort, c.comPort);
        EXPECT_EQ(Stored().m_strComDevice, c.device);
    }
}

// The dialog opens on the settings; OK without a change keeps them, texts
// that the lists do not offer included.
TEST_F(Rs232DialogTest, OkWithoutChangeKeepsTheSettings) {
    m_settings.m_bEnableRs232 = 1;
    m_settings.m_nComPort = 12;
    // 57600 is not among the rates the list offers and "/dev/ttyAMA0" is not among the ports. Both
    // must still be shown and come back unchanged from OK. The parity is kept as "Even" but shown
    // as "Even Parity".
    m_settings.m_strBaudrate = "57600";
    m_settings.m_strParity = "Even";
    m_settings.m_strDataSize = "7";
    m_settings.m_strStopBit = "2";
    m_settings.m_nFlowCtrl = 1;
    m_settings.m_strComDevice = "/dev/ttyAMA0";
    const CQmvRs232Dlg before = m_settings;
    Open();
    EXPECT_TRUE(Enable()->isChecked());
    EXPECT_EQ(Combo("portCombo")->currentText(), "COM12 (ttyS11)");
    EXPECT_EQ(Device()->text(), "/dev/ttyAMA0");
    EXPECT_EQ(Combo("baudCombo")->currentText(), "57600");
    EXPECT_EQ(Combo("parityCombo")->currentText(), "Even Parity");
    EXPECT_EQ(Combo("dataBitsCombo")->currentText(), "7");
    EXPECT_EQ(Combo("stopBitsCombo")->currentText(), "2");
    EXPECT_EQ(Combo("flowCombo")->currentText(), "XON/XOFF");
    Press("okButton");
    // Checks the object the dialog worked on and, separately, what was written to the store.
    for (const CQmvRs232Dlg& s : {m_settings, Stored()}) {
        EXPECT_EQ(s.m_bEnableRs232, before.m_bEnableRs232);
        EXPECT_EQ(s.m_nComPort, before.m_nComPort);
        EXPECT_EQ(s.m_strBaudrate, before.m_strBaudrate);
        EXPECT_EQ(s.m_strParity, before.m_strParity);
        EXPECT_EQ(s.m_strDataSize, before.m_strDataSize);
        EXPECT_EQ(s.m_strStopBit, before.m_strStopBit);
        EXPECT_EQ(s.m_nFlowCtrl, before.m_nFlowCtrl);
        EXPECT_EQ(s.m_strComDevice, before.m_strComDevice);
    }
    EXPECT_EQ(BuildComMode(m_settings), "57600,e,7,2,x");
}

// A device listed among the ports is chosen in the list.
TEST_F(Rs232DialogTest, DeviceOfTheSettingsIsChosenInTheList) {
    // A device that is listed decides the chosen line. In the test above the device was not
    // listed, and the line of the COM number was chosen instead.
    m_settings.m_strComDevice = "/dev/ttyUSB0";
    Open();
    EXPECT_EQ(Combo("portCombo")->currentText(), "ttyUSB0");
    EXPECT_EQ(Device()->text(), "/dev/ttyUSB0");
}

TEST_F(Rs232DialogTest, CancelLeavesTheSettings) {
    m_settings.m_nComPort = 3;
    const CQmvRs232Dlg before = m_settings;
    Open();
    QTest::keyClick(Enable(), Qt::Key_Space);
    Choose(Combo("portCombo"), 2);
    Choose(Combo("baudCombo"), 0);
    Choose(Combo("parityCombo"), 1);
    Choose(Combo("flowCombo"), 2);
    // Typed after the port was chosen, because choosing a port sets this text itself.
    Retype(Device(), "/dev/ttyACM3");
    Press("cancelButton");
    EXPECT_EQ(m_dlg->result(), QDialog::Rejected);
    EXPECT_EQ(m_settings.m_bEnableRs232, before.m_bEnableRs232);
    EXPECT_EQ(m_settings.m_nComPort, before.m_nComPort);
    EXPECT_EQ(m_settings.m_strBaudrate, before.m_strBaudrate);
    EXPECT_EQ(m_settings.m_strParity, before.m_strParity);
    EXPECT_EQ(m_settings.m_nFlowCtrl, before.m_nFlowCtrl);
    EXPECT_EQ(m_settings.m_strComDevice, before.m_strComDevice);
    // The store began empty, so getting the fallback "none" back shows that Cancel wrote no rate
    // at all.
    EXPECT_EQ(SettingsStore().GetString(kSecRs232, "Baudrate", "none"), "none");
}

// The port controls work only while the port is enabled.
TEST_F(Rs232DialogTest, ControlsFollowTheEnableBox) {
    Open();
    const char* combos[] = {"portCombo",     "baudCombo",     "parityCombo",
                            "dataBitsCombo", "stopBitsCombo", "flowCombo"};
    // The state is checked first and then toggled by Space, so the rounds see the box off, on and
    // off again; the last round proves that the controls are disabled once more.
    for (const bool on : {false, true, false}) {
        EXPECT_EQ(Enable()->isChecked(), on);
        for (const char* name : combos) {
            EXPECT_EQ(Combo(name)->isEnabled(), on) << name;
        }
        EXPECT_EQ(Device()->isEnabled(), on);
        QTest::keyClick(Enable(), Qt::Key_Space);
    }
    QStringList bauds;
    for (int i = 0; i < Combo("baudCombo")->count(); ++i) {
        bauds << Combo("baudCombo")->itemText(i);
    }
    EXPECT_EQ(bauds.join(','),
              "110,300,600,1200,2400,4800,9600,19200,38400,56000,115200,128000,256000");
    EXPECT_EQ(m_dlg->windowTitle(), "QMV RS232");
    EXPECT_EQ(Enable()->text(), "Enable COM Port");
}

// Run modally with exec(), answered by a timer.
TEST_F(Rs232DialogTest, ExecReturnsAcceptedOnOk) {
    Rs232Dialog dlg(m_settings, {{"ttyS0", "/dev/ttyS0"}}, nullptr);
    bool answered = false;
    // exec() blocks, so the answer has to be queued before it. A timer of 0 fires as soon as the
    // dialog's own event loop runs.
    QTimer::singleShot(0, &dlg, [&] {
        auto* enable = dlg.findChild<QCheckBox*>("enableCheck");
        auto* ok = dlg.findChild<QPushButton*>("okButton");
        // If a widget is missing, the dialog must still be closed, or exec() would never return
        // and the test run would hang. The reject then fails the check for Accepted.
        if (enable == nullptr || ok == nullptr) {
            dlg.reject();
            return;
        }
        QTest::keyClick(enable, Qt::Key_Space);
        QTest::mouseClick(ok, Qt::LeftButton);
        answered = true;
    });
    EXPECT_EQ(dlg.exec(), QDialog::Accepted);
    EXPECT_TRUE(answered);
    EXPECT_EQ(m_settings.m_bEnableRs232, 1);
    EXPECT_EQ(Stored().m_bEnableRs232, 1);
}

TEST_F(Rs232DialogTest, NothingClippedInEitherLanguage) {
    for (const Language lang : {Language::English, Language::Chinese}) {
        SCOPED_TRACE(static_cast<int>(lang));
        SetCurrentLanguage(lang);
        // An enabled port that is in the list gives the controls their normal look with texts
        // chosen. Cancel at the end of the round leaves these settings as they are for the next
        // language.
        m_settings.m_bEnableRs232 = 1;
        m_settings.m_nComPort = 12;
        Open();
        QApplication::processEvents();
        ExpectNothingClipped(m_dlg.get());
        if (lang == Language::Chinese) {
            EXPECT_EQ(Enable()->text(), QString::fromUtf8("启用串口"));
            EXPECT_EQ(Combo("parityCombo")->currentText(), QString::fromUtf8("无校验"));
        }
        SavePicture(m_dlg.get(), lang == Language::English ? "rs232-en.png" : "rs232-zh.png");
        Press("cancelButton");
    }
}

}  // namespace
}  // namespace qmv::ui
