#include "ui/CardPage.h"

#include <QCheckBox>
#include <QEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <QValidator>

#include <algorithm>

#include "config/CardTestSettings.h"
#include "config/CardTypes.h"
#include "config/StationSettings.h"
#include "log/StringTable.h"
#include "platform/FileHelpers.h"
#include "ui/CardDetailDialog.h"
#include "ui/DialogText.h"

namespace qmv::ui {

namespace {

// Whole seconds of "Wait Time (s) :": digits only, nothing above the top;
// a number below the bottom (or none) is a beginning, not a value.
class WaitTimeValidator : public QValidator {
public:
    WaitTimeValidator(int bottom, int top, QObject* parent)
        : QValidator(parent), m_bottom(bottom), m_top(top) {}
    State validate(QString& input, int&) const override {
        if (input.isEmpty()) {
            return Intermediate;
        }
        for (const QChar c : input) {
            if (!c.isDigit()) {
                return Invalid;
            }
        }
        bool ok = false;
        const int value = input.toInt(&ok);
        if (!ok || value > m_top) {
            return Invalid;
        }
        return value < m_bottom ? Intermediate : Acceptable;
    }

private:
    int m_bottom;
    int m_top;
};

// The volume label of the quick format: what the FAT format tools take. A
// character that would make the label one they refuse is not taken; taking
// characters away always is, so that a label read from config.ini that is
// too long can be shortened one by one.
class FormatLabelValidator : public QValidator {
public:
    explicit FormatLabelValidator(QLineEdit* edit) : QValidator(edit), m_edit(edit) {}
    State validate(QString& input, int&) const override {
        if (IsValidFormatLabel(input.toStdString())) {
            return Acceptable;
        }
        return input.size() < m_edit->text().size() ? Intermediate : Invalid;
    }

private:
    QLineEdit* m_edit;
};

constexpr uint32_t kFormatLabelRule = 46212;
constexpr uint32_t kHelpDetail = 42761;
constexpr uint32_t kHelpBurning = 42762;
constexpr uint32_t kHelpFormat = 42763;
constexpr uint32_t kHelpCopyFile = 42764;
constexpr uint32_t kHelpCopyDir = 42765;
constexpr uint32_t kHelpDetailType = 42766;
constexpr uint32_t kHelpWaitTime = 42767;

constexpr int32_t kModeNormal = 1;
constexpr int32_t kModeRandom = 2;
constexpr int32_t kPhyUsb = 0;
constexpr int32_t kLastOfferedCode = CARD_USB_DEVICE;

QString Help(uint32_t id) {
    const std::string_view t = LoadText(id);
    return QString::fromUtf8(t.data(), static_cast<qsizetype>(t.size()));
}

bool On(int32_t flag) {
    return flag != 0;
}

}  // namespace

QString CardEntryText(int32_t cardType, uint8_t lun) {
    const std::string_view name = CardTypeName(cardType);
    QString text = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
    if (lun != 0xFF) {
        text += QStringLiteral(".%1").arg(lun);
    }
    return text;
}

CardPage::CardPage(CStationSettings& settings, QWidget* parent) : ConfigPage(settings, parent) {
    Build();
    ApplyHelpTexts();
    UpdateControls();
}

CardPage::~CardPage() {
    if (m_detail != nullptr) {
        m_detail->removeEventFilter(this);
    }
}

QString CardPage::Title() const {
    return DialogText("3.Card and Device");
}

QWidget* CardPage::DetailDialog() const {
    return m_detail;
}

void CardPage::Build() {
    auto* top = new QVBoxLayout(this);

    // The two lists with the list buttons between them.
    auto* lists = new QHBoxLayout;
    m_c.testList = new QListWidget(this);
    m_c.testList->setSelectionMode(QAbstractItemView::MultiSelection);
    lists->addWidget(m_c.testList, 1);

    auto* buttons = new QVBoxLayout;
    m_c.add = new QPushButton(QStringLiteral("<<"), this);
    m_c.remove = new QPushButton(QStringLiteral(">>"), this);
    m_c.up = new QPushButton(DialogText("UP"), this);
    m_c.down = new QPushButton(DialogText("DN"), this);
    m_c.detail = new QPushButton(DialogText("Detail ..."), this);
    m_c.detail->setCheckable(true);
    for (QPushButton* b : {m_c.add, m_c.remove, m_c.up, m_c.down}) {
        buttons->addWidget(b);
    }
    buttons->addStretch(1);
    buttons->addWidget(m_c.detail);
    lists->addLayout(buttons);

    auto* right = new QVBoxLayout;
    m_c.typeLabel =
        new QLabel(DialogText("<- To be tested, move the card/device to the left list"), this);
    m_c.typeLabel->setWordWrap(true);
    m_c.typeList = new QListWidget(this);
    m_c.typeList->setSelectionMode(QAbstractItemView::MultiSelection);
    m_c.typeLabel->setBuddy(m_c.typeList);
    right->addWidget(m_c.typeLabel);
    right->addWidget(m_c.typeList, 1);
    lists->addLayout(right, 1);
    top->addLayout(lists, 1);

    // The options of the card tests.
    auto* grid = new QGridLayout;
    grid->setColumnStretch(3, 1);
    int row = 0;
    m_c.waitRemove = new QCheckBox(DialogText("Wait Card Remove"), this);
    m_c.waitTimeLabel = new QLabel(DialogText("Wait Time (s) :"), this);
    m_c.waitTime = new QLineEdit(this);
    m_c.waitTime->setValidator(new WaitTimeValidator(kMinWaitTime, kMaxWaitTime, m_c.waitTime));
    m_c.waitTime->setMaxLength(3);
    m_c.waitTime->setFixedWidth(
        m_c.waitTime->fontMetrics().horizontalAdvance(QStringLiteral("0000")) + 16);
    m_c.waitTimeLabel->setBuddy(m_c.waitTime);
    m_c.waitTimeError =
        new QLabel(DialogText("Please enter an integer between %d and %d.",
                              {QString::number(kMinWaitTime), QString::number(kMaxWaitTime)}),
                   this);
    m_c.waitTimeError->setStyleSheet(QStringLiteral("color: #c00000;"));
    {
        // Keeps its place while hidden, so nothing moves when it appears.
        QSizePolicy keep = m_c.waitTimeError->sizePolicy();
        keep.setRetainSizeWhenHidden(true);
        m_c.waitTimeError->setSizePolicy(keep);
    }
    m_c.waitTimeError->hide();
    grid->addWidget(m_c.waitRemove, row, 0);
    grid->addWidget(m_c.waitTimeLabel, row, 1);
    grid->addWidget(m_c.waitTime, row, 2);
    grid->addWidget(m_c.waitTimeError, row, 3);
    ++row;

    m_c.burning = new QCheckBox(DialogText("Burning Test"), this);
    m_c.detailType = new QCheckBox(DialogText("Distinguish Detail Type"), this);
    grid->addWidget(m_c.burning, row, 0);
    grid->addWidget(m_c.detailType, row, 1, 1, 3);
    ++row;

    m_c.quickFormat = new QCheckBox(DialogText("Quickly Format"), this);
    m_c.formatLabelLabel = new QLabel(DialogText("Label :"), this);
    m_c.formatLabel = new QLineEdit(this);
    m_c.formatLabel->setValidator(new FormatLabelValidator(m_c.formatLabel));
    m_c.formatLabelLabel->setBuddy(m_c.formatLabel);
    m_c.formatLabelError = new QLabel(Help(kFormatLabelRule), this);
    m_c.formatLabelError->setWordWrap(true);
    m_c.formatLabelError->setStyleSheet(QStringLiteral("color: #c00000;"));
    m_c.formatLabelError->hide();
    grid->addWidget(m_c.quickFormat, row, 0);
    grid->addWidget(m_c.formatLabelLabel, row, 1);
    grid->addWidget(m_c.formatLabel, row, 2, 1, 2);
    ++row;
    grid->addWidget(m_c.formatLabelError, row, 1, 1, 3);
    ++row;

    const int browseWidth = fontMetrics().horizontalAdvance(QStringLiteral("...")) + 24;
    m_c.copyFile = new QCheckBox(DialogText("Copy File Test :"), this);
    m_c.browseFile = new QPushButton(QStringLiteral("..."), this);
    m_c.browseFile->setFixedWidth(browseWidth);
    grid->addWidget(m_c.copyFile, row, 0);
    grid->addWidget(m_c.browseFile, row, 1, Qt::AlignLeft);
    ++row;
    m_c.copyDir = new QCheckBox(DialogText("Copy Dir Test :"), this);
    m_c.browseDir = new QPushButton(QStringLiteral("..."), this);
    m_c.browseDir->setFixedWidth(browseWidth);
    grid->addWidget(m_c.copyDir, row, 0);
    grid->addWidget(m_c.browseDir, row, 1, Qt::AlignLeft);
    ++row;
    m_c.copyPath = new QLineEdit(this);
    grid->addWidget(m_c.copyPath, row, 0, 1, 4);
    ++row;

    // Not used by the station; kept out of sight.
    m_c.checkCapacity = new QCheckBox(QStringLiteral("Check Capacity"), this);
    m_c.checkCapacity->hide();
    top->addLayout(grid);

    connect(m_c.add, &QPushButton::clicked, this, &CardPage::OnAdd);
    connect(m_c.remove, &QPushButton::clicked, this, &CardPage::OnRemove);
    connect(m_c.up, &QPushButton::clicked, this, [this] { OnMove(true); });
    connect(m_c.down, &QPushButton::clicked, this, [this] { OnMove(false); });
    connect(m_c.detail, &QPushButton::clicked, this, &CardPage::OnDetail);
    connect(m_c.waitRemove, &QCheckBox::clicked, this, [this] { UpdateFields(); });
    connect(m_c.waitTime, &QLineEdit::textEdited, this, &CardPage::OnWaitTimeEdited);
    connect(m_c.burning, &QCheckBox::clicked, this, &CardPage::OnBurnOrFormatClicked);
    connect(m_c.quickFormat, &QCheckBox::clicked, this, &CardPage::OnBurnOrFormatClicked);
    connect(m_c.formatLabel, &QLineEdit::textEdited, this, [this] { UpdateFields(); });
    // A refused character says why, and so does a label the format would
    // refuse (one read from config.ini) until it is mended.
    connect(m_c.formatLabel, &QLineEdit::inputRejected, this,
            [this] { m_c.formatLabelError->show(); });
    connect(m_c.formatLabel, &QLineEdit::textChanged, this,
            [this] { m_c.formatLabelError->setVisible(!m_c.formatLabel->hasAcceptableInput()); });
    connect(m_c.copyFile, &QCheckBox::clicked, this, [this] { OnCopyClicked(true); });
    connect(m_c.copyDir, &QCheckBox::clicked, this, [this] { OnCopyClicked(false); });
    connect(m_c.browseFile, &QPushButton::clicked, this, [this] { OnBrowse(true); });
    connect(m_c.browseDir, &QPushButton::clicked, this, [this] { OnBrowse(false); });
    connect(m_c.copyPath, &QLineEdit::textEdited, this, [this] { UpdateFields(); });
    connect(m_c.detailType, &QCheckBox::clicked, this, [this] { UpdateFields(); });

    // Keyboard order: the lists and their buttons, then the options top down.
    QWidget* order[] = {m_c.testList,    m_c.add,      m_c.remove,     m_c.up,
                        m_c.down,        m_c.detail,   m_c.typeList,   m_c.waitRemove,
                        m_c.waitTime,    m_c.burning,  m_c.detailType, m_c.quickFormat,
                        m_c.formatLabel, m_c.copyFile, m_c.browseFile, m_c.copyDir,
                        m_c.browseDir,   m_c.copyPath};
    for (size_t i = 1; i < std::size(order); ++i) {
        setTabOrder(order[i - 1], order[i]);
    }
}

void CardPage::ApplyHelpTexts() {
    m_c.detail->setToolTip(Help(kHelpDetail));
    m_c.waitTime->setToolTip(Help(kHelpWaitTime));
    m_c.burning->setToolTip(Help(kHelpBurning));
    m_c.quickFormat->setToolTip(Help(kHelpFormat));
    m_c.formatLabelError->setText(Help(kFormatLabelRule));
    m_c.copyFile->setToolTip(Help(kHelpCopyFile));
    m_c.copyDir->setToolTip(Help(kHelpCopyDir));
    m_c.detailType->setToolTip(Help(kHelpDetailType));
}

void CardPage::MakeDetailDialog() {
    if (m_detail != nullptr) {
        return;
    }
    // A pop-up of its own beside the page, hidden until "Detail ..." shows it.
    m_detail = new CardDetailDialog(m_settings.m_cardTests.m_cardList, this);
    m_detail->hide();
    m_detail->installEventFilter(this);
    connect(m_detail, &CardDetailDialog::EntriesChanged, this, &CardPage::OnDetailEntriesChanged);
    // Its close button and Escape act as "Detail ..." does.
    connect(m_detail, &CardDetailDialog::CloseRequested, this, [this] {
        if (m_detailShown) {
            OnDetail();
        }
    });
}

void CardPage::Activate(bool first) {
    if (first) {
        MakeDetailDialog();
        ApplyHelpTexts();
        FillTypeList();
    }
    // Burn-in needs a USB reader.
    if (m_settings.m_mode.m_nPhyType != kPhyUsb) {
        m_settings.m_cardTests.m_bBurningTest = 0;
    }
    UpdateControls();
    FillTestList({});
}

void CardPage::Accept() {
    UpdateFields();
    if (m_detail != nullptr) {
        m_detail->hide();
    }
    m_settings.m_cardTests.SaveSettings();
}

void CardPage::Reject() {
    if (m_detail != nullptr) {
        m_detail->hide();
    }
    m_settings.m_cardTests.LoadSettings();
    UpdateControls();
    FillTestList({});
}

void CardPage::UpdateFields() {
    CardTestSettings& d = m_settings.m_cardTests;
    d.m_bWaitRemoveCard = m_c.waitRemove->isChecked() ? 1 : 0;
    // Text outside 4 to 255 (the validator lets only a beginning through)
    // keeps the wait time it had.
    if (m_c.waitTime->hasAcceptableInput()) {
        d.m_nWaitTime = static_cast<uint8_t>(m_c.waitTime->text().toInt());
    }
    d.m_bBurningTest = m_c.burning->isChecked() ? 1 : 0;
    d.m_bQuickFormat = m_c.quickFormat->isChecked() ? 1 : 0;
    d.m_strFormatLabel = m_c.formatLabel->text().toStdString();
    d.m_bCopyFileFlag = m_c.copyFile->isChecked() ? 1 : 0;
    d.m_bCopyDirFlag = m_c.copyDir->isChecked() ? 1 : 0;
    d.m_strCopyFilePath = m_c.copyPath->text().toStdString();
    d.m_bDetailCardType = m_c.detailType->isChecked() ? 1 : 0;
}

void CardPage::UpdateControls() {
    const CardTestSettings& d = m_settings.m_cardTests;
    m_c.waitRemove->setChecked(On(d.m_bWaitRemoveCard));
    m_c.waitTime->setText(QString::number(d.m_nWaitTime));
    m_c.waitTimeError->hide();
    m_c.burning->setChecked(On(d.m_bBurningTest));
    m_c.quickFormat->setChecked(On(d.m_bQuickFormat));
    const QString label = QString::fromStdString(d.m_strFormatLabel);
    if (m_c.formatLabel->text() != label) {
        m_c.formatLabel->setText(label);
    }
    // A label from config.ini that the format would refuse is shown as it
    // is, with the rule.
    m_c.formatLabelError->setVisible(!IsValidFormatLabel(d.m_strFormatLabel));
    m_c.copyFile->setChecked(On(d.m_bCopyFileFlag));
    m_c.copyDir->setChecked(On(d.m_bCopyDirFlag));
    const QString path = QString::fromStdString(d.m_strCopyFilePath);
    if (m_c.copyPath->text() != path) {
        m_c.copyPath->setText(path);
    }
    m_c.detailType->setChecked(On(d.m_bDetailCardType));
    UpdateStates();
}

void CardPage::UpdateStates() {
    const CardTestSettings& d = m_settings.m_cardTests;
    const int32_t mode = m_settings.m_mode.m_nDetectMode;
    const bool normal = mode == kModeNormal;
    const bool random = mode == kModeRandom;
    const bool usb = m_settings.m_mode.m_nPhyType == kPhyUsb;
    // While the card-detail dialog is shown, the list and the copy tests it
    // depends on stay as they are.
    const bool free = !random && !m_detailShown;

    m_c.waitRemove->setEnabled(normal);
    m_c.waitTimeLabel->setEnabled(normal);
    m_c.waitTime->setEnabled(normal);
    m_c.testList->setEnabled(!random);
    m_c.typeList->setEnabled(!random);
    m_c.typeLabel->setEnabled(!random);
    for (QPushButton* b : {m_c.add, m_c.remove, m_c.up, m_c.down}) {
        b->setEnabled(free);
    }
    m_c.detail->setEnabled(!random);
    m_c.detail->setChecked(m_detailShown);
    m_c.quickFormat->setEnabled(!random);
    m_c.formatLabelLabel->setEnabled(!random && On(d.m_bQuickFormat));
    m_c.formatLabel->setEnabled(!random && On(d.m_bQuickFormat));
    m_c.copyFile->setEnabled(free);
    m_c.copyDir->setEnabled(free);
    m_c.browseFile->setEnabled(free && On(d.m_bCopyFileFlag));
    m_c.browseDir->setEnabled(free && On(d.m_bCopyDirFlag));
    m_c.copyPath->setEnabled(free && (On(d.m_bCopyFileFlag) || On(d.m_bCopyDirFlag)));
    m_c.burning->setEnabled(usb && !random);
}

void CardPage::FillTypeList() {
    m_c.typeList->clear();
    for (int32_t code = 0; code <= kLastOfferedCode; ++code) {
        auto* item = new QListWidgetItem(CardEntryText(code, 0xFF), m_c.typeList);
        item->setData(Qt::UserRole, code);
    }
}

void CardPage::FillTestList(const std::vector<int>& selected) {
    m_c.testList->clear();
    for (const CardTestEntry& e : m_settings.m_cardTests.m_cardList) {
        m_c.testList->addItem(CardEntryText(e.cardType, e.lun));
    }
    for (const int row : selected) {
        if (QListWidgetItem* item = m_c.testList->item(row)) {
            item->setSelected(true);
        }
    }
}

std::vector<int> CardPage::SelectedTestRows() const {
    std::vector<int> rows;
    for (int i = 0; i < m_c.testList->count(); ++i) {
        if (m_c.testList->item(i)->isSelected()) {
            rows.push_back(i);
        }
    }
    return rows;
}

void CardPage::OnWaitTimeEdited() {
    m_c.waitTimeError->setVisible(!m_c.waitTime->hasAcceptableInput());
    UpdateFields();
}

void CardPage::OnBurnOrFormatClicked() {
    UpdateFields();
    CardTestSettings& d = m_settings.m_cardTests;
    // Burn-in overwrites what a copy test would leave on an unformatted card.
    if (!On(d.m_bQuickFormat) && On(d.m_bBurningTest)) {
        d.m_bCopyFileFlag = 0;
        d.m_bCopyDirFlag = 0;
    }
    UpdateControls();
}

void CardPage::OnCopyClicked(bool file) {
    UpdateFields();
    CardTestSettings& d = m_settings.m_cardTests;
    if (file && On(d.m_bCopyFileFlag)) {
        d.m_bCopyDirFlag = 0;
    } else if (!file && On(d.m_bCopyDirFlag)) {
        d.m_bCopyFileFlag = 0;
    }
    if ((On(d.m_bCopyFileFlag) || On(d.m_bCopyDirFlag)) && !On(d.m_bQuickFormat)) {
        d.m_bBurningTest = 0;
    }
    UpdateControls();
}

void CardPage::OnBrowse(bool file) {
    UpdateFields();
    const QString start = QString::fromStdString(GetProgramDir());
    QString path;
    if (file) {
        path = m_pickFile ? m_pickFile(start)
                          : QFileDialog::getOpenFileName(this, QString(), start,
                                                         DialogText("All Files (*)"));
    } else {
        path = m_pickFolder ? m_pickFolder(start)
                            : QFileDialog::getExistingDirectory(this, QString(), start);
    }
    if (path.isEmpty()) {
        return;
    }
    m_settings.m_cardTests.m_strCopyFilePath = path.toStdString();
    UpdateControls();
}

void CardPage::OnAdd() {
    std::vector<CardTestEntry>& list = m_settings.m_cardTests.m_cardList;
    for (int i = 0; i < m_c.typeList->count(); ++i) {
        const QListWidgetItem* item = m_c.typeList->item(i);
        if (item->isSelected()) {
            list.push_back(MakeCardTestEntry(item->data(Qt::UserRole).toInt()));
        }
    }
    FillTestList({});
}

void CardPage::OnRemove() {
    std::vector<CardTestEntry>& list = m_settings.m_cardTests.m_cardList;
    const std::vector<int> rows = SelectedTestRows();
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        if (static_cast<size_t>(*it) < list.size()) {
            list.erase(list.begin() + *it);
        }
    }
    FillTestList({});
}

void CardPage::OnMove(bool up) {
    std::vector<CardTestEntry>& list = m_settings.m_cardTests.m_cardList;
    const int n =
        static_cast<int>(std::min(list.size(), static_cast<size_t>(m_c.testList->count())));
    std::vector<bool> sel(static_cast<size_t>(n), false);
    for (const int row : SelectedTestRows()) {
        if (row < n) {
            sel[static_cast<size_t>(row)] = true;
        }
    }
    // Each run of selected entries trades places with the unselected entry
    // next to it; a run at the end it moves towards stays.
    std::vector<bool> moved = sel;
    int i = 0;
    while (i < n) {
        if (!sel[static_cast<size_t>(i)]) {
            ++i;
            continue;
        }
        int end = i;
        while (end + 1 < n && sel[static_cast<size_t>(end + 1)]) {
            ++end;
        }
        const auto first = list.begin() + i;
        const auto last = list.begin() + end + 1;
        if (up && i > 0) {
            std::rotate(first - 1, first, last);
            moved[static_cast<size_t>(i - 1)] = true;
            moved[static_cast<size_t>(end)] = false;
        } else if (!up && end + 1 < n) {
            std::rotate(first, last, last + 1);
            moved[static_cast<size_t>(i)] = false;
            moved[static_cast<size_t>(end + 1)] = true;
        }
        i = end + 1;
    }
    std::vector<int> rows;
    for (int r = 0; r < n; ++r) {
        if (moved[static_cast<size_t>(r)]) {
            rows.push_back(r);
        }
    }
    FillTestList(rows);
}

void CardPage::OnDetail() {
    MakeDetailDialog();
    if (!m_detailShown) {
        const CardTestSettings& d = m_settings.m_cardTests;
        m_detail->SetCopyTests(On(d.m_bCopyFileFlag) || On(d.m_bCopyDirFlag));
        m_detail->Reload();
        // To the right of the button: 10 pixels past its right edge, 5 above its top.
        const QPoint origin = m_c.detail->mapToGlobal(QPoint(0, 0));
        m_detail->move(origin.x() + m_c.detail->width() + 10, origin.y() - 5);
        m_detailShown = true;
        m_detail->show();
        UpdateStates();
    } else {
        // The hide event brings the page back (as when the dialog is closed).
        m_detail->hide();
    }
}

void CardPage::OnDetailHidden() {
    if (!m_detailShown) {
        return;
    }
    m_detailShown = false;
    // The dialog may have changed logical units, and with them the names.
    FillTestList(SelectedTestRows());
    UpdateStates();
}

void CardPage::OnDetailEntriesChanged() {
    const std::vector<CardTestEntry>& list = m_settings.m_cardTests.m_cardList;
    for (int i = 0; i < m_c.testList->count() && static_cast<size_t>(i) < list.size(); ++i) {
        const CardTestEntry& e = list[static_cast<size_t>(i)];
        m_c.testList->item(i)->setText(CardEntryText(e.cardType, e.lun));
    }
}

bool CardPage::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_detail && event->type() == QEvent::Hide) {
        OnDetailHidden();
    }
    return ConfigPage::eventFilter(watched, event);
}

void CardPage::hideEvent(QHideEvent* event) {
    // The dialog belongs beside the page; it goes when the page goes.
    if (m_detail != nullptr && m_detailShown) {
        m_detail->hide();
    }
    ConfigPage::hideEvent(event);
}

}  // namespace qmv::ui
