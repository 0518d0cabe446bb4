#include "ui/CardDetailDialog.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMetaMethod>
#include <QVBoxLayout>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>

#include "log/StringTable.h"
#include "ui/DialogText.h"

namespace qmv::ui {

namespace {

// Bus widths of the bus combo's items.
constexpr uint8_t kBusWidths[] = {0, 1, 4, 8};
constexpr uint8_t kAuto = 0xFF;
constexpr uint8_t kSdMediaCode = 2;

// The attributes of a card type's row in the card type table; nothing for a
// code the table lacks ("LED ON", the chip items, unknown codes), which has
// no detail to edit.
struct TypeRow {
    bool memoryCard = false;
    bool hasWp = false;
    bool hasBus = false;
};

TypeRow RowOf(int32_t code) {
    const CardTestEntry built = MakeCardTestEntry(code);
    // A row of the table is either a memory card or a non-memory item with
    // "not applicable" (255) attributes; a code the table lacks is built with
    // neither.
    const bool inTable = built.isMemoryCard == 1 || built.checkWp == 0xFF;
    if (!inTable) {
        return {};
    }
    return {built.isMemoryCard == 1, built.checkWp != 0xFF, built.busWidth != 0xFF};
}

// The text of an ID edit with "0x" before it, read as a C number: hexadecimal
// up to the first character that is no hexadecimal digit; empty gives 0.
uint16_t HexId(const QString& text) {
    const std::string s = "0x" + text.toStdString();
    return static_cast<uint16_t>(std::strtoul(s.c_str(), nullptr, 0) & 0xFFFFu);
}

// A speed text as an unsigned 32-bit integer (blanks around it allowed); the
// message for the operator when it is none.
bool ParseSpeed(const QString& text, uint32_t& value, QString& error) {
    const std::string s = text.trimmed().toStdString();
    const char* first = s.data();
    const char* last = s.data() + s.size();
    uint32_t parsed = 0;
    const auto [end, ec] = std::from_chars(first, last, parsed);
    if (s.empty() || end != last || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
        error = DialogText("Please enter an integer.");
        return false;
    }
    if (ec == std::errc::result_out_of_range) {
        error = DialogText("Please enter an integer from 0 to 4294967295.");
        return false;
    }
    value = parsed;
    error.clear();
    return true;
}

QLabel* Buddy(const QString& text, QWidget* control) {
    auto* label = new QLabel(text);
    label->setBuddy(control);
    return label;
}

}  // namespace

CardDetailDialog::CardDetailDialog(std::vector<CardTestEntry>& cards, QWidget* parent)
    : QDialog(parent), m_cards(cards) {
    setObjectName(QStringLiteral("cardDetailDialog"));
    setWindowTitle(DialogText("Please Select one Card to config"));
    setModal(false);
    BuildControls();
    Reload();
}

CardDetailDialog::~CardDetailDialog() {
    // The controls outlive this part of the window: an edit that loses the
    // focus while it is destroyed must not reach the handlers any more.
    for (QWidget* control : findChildren<QWidget*>()) {
        QObject::disconnect(control, nullptr, this, nullptr);
    }
}

void CardDetailDialog::BuildControls() {
    BuildList();
    QGroupBox* memory = BuildMemoryBox();
    QGroupBox* usb = BuildUsbBox();
    QGroupBox* speeds = BuildSpeedBox();
    QGroupBox* hid = BuildHidBox();

    auto* right = new QVBoxLayout;
    right->addWidget(memory);
    right->addWidget(usb);
    right->addWidget(speeds);
    right->addWidget(hid);
    right->addStretch(1);
    auto* top = new QHBoxLayout(this);
    top->addWidget(m_list, 1);
    top->addLayout(right);

    setTabOrder(m_list, m_lun);
    setTabOrder(m_lun, m_wp);
    setTabOrder(m_wp, m_bus);
    setTabOrder(m_bus, m_mode);
    setTabOrder(m_mode, m_vid);
    setTabOrder(m_vid, m_pid);
    setTabOrder(m_pid, m_readSpeed);
    setTabOrder(m_readSpeed, m_writeSpeed);
    setTabOrder(m_writeSpeed, m_hid);
}

// The entries of the card test list, several selected at once.
void CardDetailDialog::BuildList() {
    m_list = new QListWidget;
    m_list->setObjectName(QStringLiteral("cardList"));
    m_list->setSelectionMode(QAbstractItemView::MultiSelection);
    m_list->setMinimumWidth(fontMetrics().horizontalAdvance(QStringLiteral("MSPRO Micro(M2)")) +
                            fontMetrics().averageCharWidth() * 6);

    connect(m_list, &QListWidget::itemSelectionChanged, this, &CardDetailDialog::ShowSelection);
}

// Memory card: LUN, write protection, bus width, card mode.
QGroupBox* CardDetailDialog::BuildMemoryBox() {
    auto* memory = new QGroupBox(DialogText("Memory Card"));
    m_lun = new QComboBox;
    m_lun->setObjectName(QStringLiteral("lunCombo"));
    m_lun->addItem(DialogText("Auto Detect"));
    for (int i = 0; i < 8; ++i) {
        m_lun->addItem(QString::number(i));
    }
    m_wp = new QCheckBox(DialogText("Check WP"));
    m_wp->setObjectName(QStringLiteral("wpCheck"));
    m_bus = new QComboBox;
    m_bus->setObjectName(QStringLiteral("busCombo"));
    m_bus->addItem(DialogText("No Check"));
    for (const char* width : {"1", "4", "8"}) {
        m_bus->addItem(QString::fromLatin1(width));
    }
    m_mode = new QComboBox;
    m_mode->setObjectName(QStringLiteral("modeCombo"));
    m_modeLabel = Buddy(DialogText("Check Card Mode"), m_mode);
    m_modeLabel->setObjectName(QStringLiteral("modeLabel"));
    // Room for the longer label, so that switching between them moves nothing.
    m_modeLabel->setMinimumWidth(
        std::max(m_modeLabel->fontMetrics().horizontalAdvance(DialogText("Check Card Mode")),
                 m_modeLabel->fontMetrics().horizontalAdvance(DialogText("Check SD Mode"))));
    auto* memoryGrid = new QGridLayout(memory);
    memoryGrid->addWidget(Buddy(DialogText("Set Card LUN"), m_lun), 0, 0);
    memoryGrid->addWidget(m_lun, 0, 1);
    memoryGrid->addWidget(m_wp, 1, 0, 1, 2);
    memoryGrid->addWidget(Buddy(DialogText("Check Card Bus"), m_bus), 2, 0);
    memoryGrid->addWidget(m_bus, 2, 1);
    memoryGrid->addWidget(m_modeLabel, 3, 0);
    memoryGrid->addWidget(m_mode, 3, 1);
    memoryGrid->setColumnStretch(1, 1);

    connect(m_lun, &QComboBox::activated, this, &CardDetailDialog::OnLunChosen);
    connect(m_wp, &QCheckBox::clicked, this, &CardDetailDialog::OnWpClicked);
    connect(m_bus, &QComboBox::activated, this, &CardDetailDialog::OnBusChosen);
    connect(m_mode, &QComboBox::activated, this, &CardDetailDialog::OnModeChosen);
    return memory;
}

// USB device: the port rule (kept, but not offered) and the two IDs.
QGroupBox* CardDetailDialog::BuildUsbBox() {
    auto* usb = new QGroupBox(DialogText("USB Device"));
    m_port = new QComboBox;
    m_port->setObjectName(QStringLiteral("portCombo"));
    for (const char* rule : {"Auto Detect", "Port - 1", "Port + 1", "Port - 2", "Port + 2"}) {
        m_port->addItem(DialogText(rule));
    }
    m_portLabel = Buddy(DialogText("Port"), m_port);
    m_port->hide();
    m_portLabel->hide();
    m_vid = new QLineEdit;
    m_vid->setObjectName(QStringLiteral("vidEdit"));
    m_pid = new QLineEdit;
    m_pid->setObjectName(QStringLiteral("pidEdit"));
    const int idWidth = fontMetrics().horizontalAdvance(QStringLiteral("WWWW")) +
                        fontMetrics().averageCharWidth() * 2;
    for (QLineEdit* e : {m_vid, m_pid}) {
        e->setMaxLength(4);
        e->setMinimumWidth(idWidth);
    }
    auto* usbGrid = new QGridLayout(usb);
    usbGrid->addWidget(m_portLabel, 0, 0);
    usbGrid->addWidget(m_port, 0, 1, 1, 3);
    usbGrid->addWidget(Buddy(QStringLiteral("VID  0x"), m_vid), 1, 0);
    usbGrid->addWidget(m_vid, 1, 1);
    usbGrid->addWidget(Buddy(QStringLiteral("PID  0x"), m_pid), 1, 2);
    usbGrid->addWidget(m_pid, 1, 3);
    usbGrid->setColumnStretch(1, 1);
    usbGrid->setColumnStretch(3, 1);

    connect(m_port, &QComboBox::activated, this, &CardDetailDialog::OnPortChosen);
    connect(m_vid, &QLineEdit::textEdited, this, &CardDetailDialog::OnVidEdited);
    connect(m_pid, &QLineEdit::textEdited, this, &CardDetailDialog::OnPidEdited);
    return usb;
}

// Copy test thresholds in KB/s.
QGroupBox* CardDetailDialog::BuildSpeedBox() {
    auto* speeds = new QGroupBox(DialogText("Copy File R/W threshold"));
    m_readSpeed = new QLineEdit;
    m_readSpeed->setObjectName(QStringLiteral("readSpeedEdit"));
    m_writeSpeed = new QLineEdit;
    m_writeSpeed->setObjectName(QStringLiteral("writeSpeedEdit"));
    for (QLineEdit* e : {m_readSpeed, m_writeSpeed}) {
        e->setMaxLength(12);
        e->setMinimumWidth(fontMetrics().horizontalAdvance(QStringLiteral("4294967295")) +
                           fontMetrics().averageCharWidth() * 2);
    }
    m_speedMessage = new QLabel;
    m_speedMessage->setObjectName(QStringLiteral("speedMessage"));
    m_speedMessage->setWordWrap(true);
    QPalette warn = m_speedMessage->palette();
    warn.setColor(QPalette::WindowText, Qt::red);
    m_speedMessage->setPalette(warn);
    m_speedMessage->hide();
    auto* speedGrid = new QGridLayout(speeds);
    speedGrid->addWidget(Buddy(DialogText("Read Speed :"), m_readSpeed), 0, 0);
    speedGrid->addWidget(m_readSpeed, 0, 1);
    speedGrid->addWidget(new QLabel(QStringLiteral("KB/s")), 0, 2);
    speedGrid->addWidget(Buddy(DialogText("Write Speed :"), m_writeSpeed), 1, 0);
    speedGrid->addWidget(m_writeSpeed, 1, 1);
    speedGrid->addWidget(new QLabel(QStringLiteral("KB/s")), 1, 2);
    speedGrid->addWidget(m_speedMessage, 2, 0, 1, 3);
    speedGrid->setColumnStretch(1, 1);

    connect(m_readSpeed, &QLineEdit::textEdited, this,
            [this](const QString& text) { OnSpeedEdited(true, text); });
    connect(m_writeSpeed, &QLineEdit::textEdited, this,
            [this](const QString& text) { OnSpeedEdited(false, text); });
    connect(m_readSpeed, &QLineEdit::editingFinished, this, [this] { OnSpeedFinished(true); });
    connect(m_writeSpeed, &QLineEdit::editingFinished, this, [this] { OnSpeedFinished(false); });
    return speeds;
}

// HID button mode.
QGroupBox* CardDetailDialog::BuildHidBox() {
    auto* hid = new QGroupBox(DialogText("HID Button"));
    m_hid = new QComboBox;
    m_hid->setObjectName(QStringLiteral("hidCombo"));
    m_hid->addItem(DialogText("Auto"));
    for (const char* mode : {"VKL2208 HID", "VKL7752 HID", "TAVO SW1", "TAVO SW2", "TAVO SW3"}) {
        m_hid->addItem(QString::fromLatin1(mode));
    }
    auto* hidGrid = new QGridLayout(hid);
    hidGrid->addWidget(Buddy(DialogText("HID Mode : "), m_hid), 0, 0);
    hidGrid->addWidget(m_hid, 0, 1);
    hidGrid->setColumnStretch(1, 1);

    connect(m_hid, &QComboBox::activated, this, [this](int index) {
        WriteSelected([index](CardTestEntry& e) { e.hidMode = static_cast<uint8_t>(index); });
    });
    return hid;
}

void CardDetailDialog::Reload() {
    FillList();
    ResetControls();
}

void CardDetailDialog::FillList() {
    const QSignalBlocker block(m_list);
    m_list->clear();
    for (const CardTestEntry& e : m_cards) {
        const std::string_view name = CardTypeName(e.cardType);
        m_list->addItem(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
    }
}

void CardDetailDialog::ResetControls() {
    for (QComboBox* c : {m_lun, m_bus, m_port, m_hid}) {
        c->setCurrentIndex(0);
        c->setEnabled(false);
    }
    m_mode->clear();
    m_mode->addItem(DialogText("No Check"));
    m_mode->setCurrentIndex(0);
    m_mode->setEnabled(false);
    m_modeLabel->setText(DialogText("Check Card Mode"));
    m_wp->setChecked(false);
    m_wp->setEnabled(false);
    for (QLineEdit* e : {m_vid, m_pid, m_readSpeed, m_writeSpeed}) {
        e->clear();
        e->setEnabled(false);
    }
    m_nReadSpeed = 0;
    m_nWriteSpeed = 0;
    m_strReadError.clear();
    m_strWriteError.clear();
    ShowSpeedMessage();
}

std::vector<size_t> CardDetailDialog::SelectedEntries() const {
    std::vector<size_t> rows;
    const int count = m_list->count();
    for (int i = 0; i < count; ++i) {
        const auto row = static_cast<size_t>(i);
        if (m_list->item(i)->isSelected() && row < m_cards.size()) {
            rows.push_back(row);
        }
    }
    return rows;
}

void CardDetailDialog::ShowSelection() {
    ResetControls();
    bool sdMode = false;
    // In list order: the last selected entry that has a detail shows its
    // value; a control is enabled when any selected entry has its detail.
    for (const size_t row : SelectedEntries()) {
        const CardTestEntry& e = m_cards[row];
        const TypeRow type = RowOf(e.cardType);
        if (type.hasWp) {
            m_wp->setEnabled(true);
            m_wp->setChecked(e.checkWp == 1);
        }
        if (type.memoryCard) {
            m_lun->setEnabled(true);
            m_lun->setCurrentIndex(e.lun == kAuto ? 0 : e.lun + 1);
        }
        if (type.hasBus) {
            m_bus->setEnabled(true);
            int index = 0;
            for (int i = 1; i < 4; ++i) {
                if (e.busWidth == kBusWidths[i]) {
                    index = i;
                }
            }
            m_bus->setCurrentIndex(index);
        }
        if (e.mediaCode == kSdMediaCode) {
            if (!sdMode) {
                m_mode->addItem(QStringLiteral("SD 2.0"));
                m_mode->addItem(QStringLiteral("SD 3.0"));
                sdMode = true;
            }
            m_modeLabel->setText(DialogText("Check SD Mode"));
            m_mode->setEnabled(true);
            m_mode->setCurrentIndex(e.cardMode);
        }
        if (type.memoryCard && m_bCopyTests) {
            m_readSpeed->setEnabled(true);
            m_writeSpeed->setEnabled(true);
            m_nReadSpeed = e.readSpeedMin;
            m_nWriteSpeed = e.writeSpeedMin;
            m_readSpeed->setText(QString::number(m_nReadSpeed));
            m_writeSpeed->setText(QString::number(m_nWriteSpeed));
        }
        if (HasUsbDeviceSettings(e.cardType)) {
            m_port->setEnabled(true);
            m_vid->setEnabled(true);
            m_pid->setEnabled(true);
            m_port->setCurrentIndex(e.usbPort == kAuto ? 0 : e.usbPort);
            m_vid->setText(QStringLiteral("%1").arg(e.usbVid, 4, 16, QLatin1Char('0')).toUpper());
            m_pid->setText(QStringLiteral("%1").arg(e.usbPid, 4, 16, QLatin1Char('0')).toUpper());
        }
        if (e.cardType == CARD_HID_BTN) {
            m_hid->setEnabled(true);
            m_hid->setCurrentIndex(e.hidMode);
        }
    }
}

template <typename Write>
void CardDetailDialog::WriteSelected(Write write) {
    const std::vector<size_t> rows = SelectedEntries();
    for (const size_t row : rows) {
        write(m_cards[row]);
    }
    if (!rows.empty()) {
        emit EntriesChanged();
    }
}

void CardDetailDialog::OnLunChosen(int index) {
    const uint8_t lun = index <= 0 ? kAuto : static_cast<uint8_t>(index - 1);
    WriteSelected([lun](CardTestEntry& e) { e.lun = lun; });
}

void CardDetailDialog::OnWpClicked(bool checked) {
    WriteSelected([checked](CardTestEntry& e) { e.checkWp = checked ? 1 : 0; });
}

void CardDetailDialog::OnBusChosen(int index) {
    const uint8_t width = index >= 0 && index < 4 ? kBusWidths[index] : 0;
    WriteSelected([width](CardTestEntry& e) { e.busWidth = width; });
}

void CardDetailDialog::OnModeChosen(int index) {
    const auto mode = static_cast<uint8_t>(index < 0 ? 0 : index);
    WriteSelected([mode](CardTestEntry& e) { e.cardMode = mode; });
}

void CardDetailDialog::OnPortChosen(int index) {
    const auto port = static_cast<uint8_t>(index < 0 ? 0 : index);
    WriteSelected([port](CardTestEntry& e) { e.usbPort = port; });
}

void CardDetailDialog::OnVidEdited(const QString& text) {
    const uint16_t vid = HexId(text);
    WriteSelected([vid](CardTestEntry& e) { e.usbVid = vid; });
}

void CardDetailDialog::OnPidEdited(const QString& text) {
    const uint16_t pid = HexId(text);
    WriteSelected([pid](CardTestEntry& e) { e.usbPid = pid; });
}

void CardDetailDialog::OnSpeedEdited(bool read, const QString& text) {
    uint32_t& field = read ? m_nReadSpeed : m_nWriteSpeed;
    QString& error = read ? m_strReadError : m_strWriteError;
    uint32_t value = field;
    const bool ok = ParseSpeed(text, value, error);
    ShowSpeedMessage();
    if (!ok) {
        return;  // the entries keep the value they have
    }
    field = value;
    if (read) {
        WriteSelected([value](CardTestEntry& e) { e.readSpeedMin = value; });
    } else {
        WriteSelected([value](CardTestEntry& e) { e.writeSpeedMin = value; });
    }
}

void CardDetailDialog::OnSpeedFinished(bool read) {
    // Leaving an edit that holds no integer shows the value that stayed.
    QString& error = read ? m_strReadError : m_strWriteError;
    if (error.isEmpty()) {
        return;
    }
    QLineEdit* edit = read ? m_readSpeed : m_writeSpeed;
    edit->setText(QString::number(read ? m_nReadSpeed : m_nWriteSpeed));
    error.clear();
    ShowSpeedMessage();
}

void CardDetailDialog::ShowSpeedMessage() {
    const QString& message = !m_strReadError.isEmpty() ? m_strReadError : m_strWriteError;
    m_speedMessage->setText(message);
    m_speedMessage->setVisible(!message.isEmpty());
}

void CardDetailDialog::RequestClose() {
    if (isSignalConnected(QMetaMethod::fromSignal(&CardDetailDialog::CloseRequested))) {
        emit CloseRequested();
    } else {
        hide();
    }
}

void CardDetailDialog::reject() {
    RequestClose();
}

void CardDetailDialog::closeEvent(QCloseEvent* event) {
    event->ignore();
    RequestClose();
}

}  // namespace qmv::ui
