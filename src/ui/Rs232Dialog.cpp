#include "ui/Rs232Dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "config/SettingsStore.h"
#include "log/StringTable.h"
#include "ui/DialogText.h"

namespace qmv::ui {

namespace {

QString FromStd(const std::string& s) {
    return QString::fromStdString(s);
}

constexpr const char* kBaudrates[] = {"110",    "300",    "600",   "1200",  "2400",
                                      "4800",   "9600",   "19200", "38400", "56000",
                                      "115200", "128000", "256000"};
// Parity texts as the settings keep them; only the first letter counts.
constexpr const char* kParities[] = {"No Parity", "Even Parity", "Odd Parity", "Mark Parity",
                                     "Space Parity"};
constexpr const char* kDataBits[] = {"5", "6", "7", "8"};
constexpr const char* kStopBits[] = {"1", "1.5", "2"};
constexpr const char* kFlows[] = {"None", "XON/XOFF", "Hardware"};

// Selects the item whose data is `value`. A value the list does not offer
// (a file edited by hand) is added as an item of its own, so that OK keeps it.
void SelectData(QComboBox* combo, const QString& value, const QString& shownIfAdded) {
    int index = combo->findData(value);
    if (index < 0) {
        combo->addItem(shownIfAdded, value);
        index = combo->count() - 1;
    }
    combo->setCurrentIndex(index);
}

QLabel* Buddy(const QString& text, QWidget* control) {
    auto* label = new QLabel(text);
    label->setBuddy(control);
    return label;
}

// "ttyS<k>" is COM<k+1>; other ports have no COM number.
int ComNumber(const SerialPortInfo& port) {
    static const QRegularExpression uart(QStringLiteral("^ttyS(\\d+)$"));
    const QRegularExpressionMatch m = uart.match(FromStd(port.name));
    return m.hasMatch() ? m.captured(1).toInt() + 1 : 0;
}

}  // namespace

Rs232Dialog::Rs232Dialog(CQmvRs232Dlg& settings, QWidget* parent)
    : Rs232Dialog(settings, ListSerialPorts(), parent) {}

Rs232Dialog::Rs232Dialog(CQmvRs232Dlg& settings, std::vector<SerialPortInfo> ports, QWidget* parent)
    : QDialog(parent), m_settings(settings), m_ports(std::move(ports)) {
    setObjectName(QStringLiteral("rs232Dialog"));
    setWindowTitle(QStringLiteral("QMV RS232"));
    setModal(true);
    BuildControls();
    FillControls();
    UpdateEnabled();
}

void Rs232Dialog::BuildControls() {
    m_enable = new QCheckBox(DialogText("Enable COM Port"));
    m_enable->setObjectName(QStringLiteral("enableCheck"));

    m_port = new QComboBox;
    m_port->setObjectName(QStringLiteral("portCombo"));
    for (const SerialPortInfo& p : m_ports) {
        const int com = ComNumber(p);
        const QString shown =
            com > 0 ? QStringLiteral("COM%1 (%2)").arg(com).arg(FromStd(p.name)) : FromStd(p.name);
        m_port->addItem(shown, FromStd(p.device));
    }
    m_port->setSizeAdjustPolicy(QComboBox::AdjustToContents);

    m_device = new QLineEdit;
    m_device->setObjectName(QStringLiteral("deviceEdit"));
    m_device->setToolTip(
        DialogText("A serial device to use instead of the COM port, such as /dev/ttyUSB0.\n"
                   "Empty: the COM port is used."));
    // Room for a device path such as /dev/serial/by-id/usb-...
    m_device->setMinimumWidth(m_device->fontMetrics().averageCharWidth() * 28);

    m_baud = new QComboBox;
    m_baud->setObjectName(QStringLiteral("baudCombo"));
    for (const char* b : kBaudrates) {
        m_baud->addItem(QString::fromLatin1(b), QString::fromLatin1(b));
    }
    m_parity = new QComboBox;
    m_parity->setObjectName(QStringLiteral("parityCombo"));
    for (const char* p : kParities) {
        m_parity->addItem(DialogText(p), QString::fromLatin1(p));
    }
    m_dataBits = new QComboBox;
    m_dataBits->setObjectName(QStringLiteral("dataBitsCombo"));
    for (const char* d : kDataBits) {
        m_dataBits->addItem(QString::fromLatin1(d), QString::fromLatin1(d));
    }
    m_stopBits = new QComboBox;
    m_stopBits->setObjectName(QStringLiteral("stopBitsCombo"));
    for (const char* s : kStopBits) {
        m_stopBits->addItem(QString::fromLatin1(s), QString::fromLatin1(s));
    }
    m_flow = new QComboBox;
    m_flow->setObjectName(QStringLiteral("flowCombo"));
    for (int i = 0; i < 3; ++i) {
        m_flow->addItem(DialogText(kFlows[i]), QString::number(i));
    }

    auto* grid = new QGridLayout;
    grid->addWidget(m_enable, 0, 0, 1, 2);
    const std::pair<const char*, QWidget*> rows[] = {
        {"COM Port : ", m_port},     {"Device : ", m_device},      {"Baudrate : ", m_baud},
        {"Parity : ", m_parity},     {"Data Bits : ", m_dataBits}, {"Stop Bits : ", m_stopBits},
        {"Flow Control : ", m_flow},
    };
    int row = 1;
    for (const auto& [text, control] : rows) {
        grid->addWidget(Buddy(DialogText(text), control), row, 0);
        grid->addWidget(control, row, 1);
        ++row;
    }
    grid->setColumnStretch(1, 1);

    m_ok = new QPushButton(DialogText("OK"));
    m_ok->setObjectName(QStringLiteral("okButton"));
    m_ok->setDefault(true);
    m_cancel = new QPushButton(DialogText("Cancel"));
    m_cancel->setObjectName(QStringLiteral("cancelButton"));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_ok);
    buttons->addWidget(m_cancel);

    auto* top = new QVBoxLayout(this);
    top->addLayout(grid);
    top->addSpacing(fontMetrics().height() / 2);
    top->addLayout(buttons);
    top->setSizeConstraint(QLayout::SetFixedSize);

    setTabOrder(m_enable, m_port);
    setTabOrder(m_port, m_device);
    setTabOrder(m_device, m_baud);
    setTabOrder(m_baud, m_parity);
    setTabOrder(m_parity, m_dataBits);
    setTabOrder(m_dataBits, m_stopBits);
    setTabOrder(m_stopBits, m_flow);
    setTabOrder(m_flow, m_ok);
    setTabOrder(m_ok, m_cancel);

    connect(m_enable, &QCheckBox::toggled, this, &Rs232Dialog::UpdateEnabled);
    connect(m_port, &QComboBox::activated, this, &Rs232Dialog::OnPortChosen);
    connect(m_ok, &QPushButton::clicked, this, &Rs232Dialog::accept);
    connect(m_cancel, &QPushButton::clicked, this, &Rs232Dialog::reject);
}

void Rs232Dialog::FillControls() {
    const CQmvRs232Dlg& s = m_settings;
    m_enable->setChecked(s.m_bEnableRs232 == 1);

    // The device of the settings when the list has it, else the port
    // "COM<n>"; neither leaves the list without a choice, and OK keeps the
    // port as it is.
    int port = -1;
    if (!s.m_strComDevice.empty()) {
        port = m_port->findData(FromStd(s.m_strComDevice));
    }
    if (port < 0) {
        for (size_t i = 0; i < m_ports.size(); ++i) {
            if (ComNumber(m_ports[i]) == s.m_nComPort) {
                port = static_cast<int>(i);
            }
        }
    }
    m_port->setCurrentIndex(port);
    m_device->setText(FromStd(s.m_strComDevice));

    SelectData(m_baud, FromStd(s.m_strBaudrate), FromStd(s.m_strBaudrate));
    // The parity item of the same first letter stands for the text as it is.
    const QString parity = FromStd(s.m_strParity);
    int parityIndex = -1;
    for (int i = 0; i < m_parity->count() && !parity.isEmpty(); ++i) {
        if (m_parity->itemData(i).toString().front().toLower() == parity.front().toLower()) {
            parityIndex = i;
        }
    }
    if (parityIndex >= 0) {
        m_parity->setItemData(parityIndex, parity);
    }
    SelectData(m_parity, parity, parity);
    SelectData(m_dataBits, FromStd(s.m_strDataSize), FromStd(s.m_strDataSize));
    SelectData(m_stopBits, FromStd(s.m_strStopBit), FromStd(s.m_strStopBit));
    SelectData(m_flow, QString::number(s.m_nFlowCtrl), QString::number(s.m_nFlowCtrl));
}

void Rs232Dialog::UpdateEnabled() {
    const bool on = m_enable->isChecked();
    for (QWidget* w : std::initializer_list<QWidget*>{m_port, m_device, m_baud, m_parity,
                                                      m_dataBits, m_stopBits, m_flow}) {
        w->setEnabled(on);
    }
}

void Rs232Dialog::OnPortChosen(int index) {
    // A COM port is found by its number; any other port by its device.
    if (index < 0 || static_cast<size_t>(index) >= m_ports.size()) {
        return;
    }
    const SerialPortInfo& p = m_ports[static_cast<size_t>(index)];
    m_device->setText(ComNumber(p) > 0 ? QString() : FromStd(p.device));
}

void Rs232Dialog::accept() {
    CQmvRs232Dlg& s = m_settings;
    s.m_bEnableRs232 = m_enable->isChecked() ? 1 : 0;
    const QString portText = m_port->currentText();
    const qsizetype com = portText.indexOf(QLatin1String("COM"));
    if (com >= 0) {
        static const QRegularExpression digits(QStringLiteral("^\\d+"));
        const QRegularExpressionMatch m = digits.match(portText.mid(com + 3));
        s.m_nComPort = m.hasMatch() ? m.captured(0).toInt() : 0;
    }
    s.m_strComDevice = m_device->text().trimmed().toStdString();
    s.m_strBaudrate = m_baud->currentData().toString().toStdString();
    s.m_strParity = m_parity->currentData().toString().toStdString();
    s.m_strDataSize = m_dataBits->currentData().toString().toStdString();
    s.m_strStopBit = m_stopBits->currentData().toString().toStdString();
    s.m_nFlowCtrl = m_flow->currentData().toString().toInt();
    if (HasSettingsStore()) {
        s.SaveSettings();
    }
    QDialog::accept();
}

}  // namespace qmv::ui
