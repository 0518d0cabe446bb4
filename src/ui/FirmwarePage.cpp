#include "ui/FirmwarePage.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include <algorithm>

#include "config/StationSettings.h"
#include "ui/DialogText.h"

namespace qmv::ui {

namespace {

constexpr int kRandom = 2;
constexpr int kPcie = 1;

QLineEdit* HexEdit(QWidget* parent, const char* name, const QString& hint) {
    auto* e = new QLineEdit(parent);
    e->setObjectName(name);
    e->setMaxLength(4);
    e->setPlaceholderText(hint);
    e->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9A-Fa-f]{0,4}"), e));
    e->setFixedWidth(e->fontMetrics().horizontalAdvance("WWWWW") + 16);
    return e;
}

QCheckBox* Check(QWidget* parent, const char* name, const QString& text) {
    auto* box = new QCheckBox(text, parent);
    box->setObjectName(name);
    return box;
}

}  // namespace

QString FirmwarePage::Title() const {
    return DialogText("2.Firmware Information");
}

FirmwarePage::FirmwarePage(CStationSettings& settings, QWidget* parent)
    : ConfigPage(settings, parent) {
    setObjectName("firmwarePage");
    m_checkVidPid = Check(this, "checkVidPid", DialogText("Check VID/PID"));
    m_vid = HexEdit(this, "vid", "VID");
    m_pid = HexEdit(this, "pid", "PID");
    m_checkMaxLun = Check(this, "checkMaxLun", DialogText("Check Disk Num"));
    m_maxLun = new QLineEdit(this);
    m_maxLun->setObjectName("maxLunNum");
    m_maxLun->setMaxLength(1);
    m_maxLun->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-8]"), m_maxLun));
    m_maxLun->setFixedWidth(m_maxLun->fontMetrics().horizontalAdvance("WWWWW") + 16);
    m_checkFw = Check(this, "checkFw", DialogText("Check FW Version"));
    m_firmware = HexEdit(this, "firmware", QString());
    // Wide enough for either of its texts (they change with the mode).
    m_checkSpeed = Check(this, "checkUsbSpeed", DialogText("Check USB Speed"));
    const int checkWidth = m_checkSpeed->sizeHint().width();
    m_checkSpeed->setText(DialogText("Display USB Speed"));
    m_checkSpeed->setMinimumWidth(std::max(checkWidth, m_checkSpeed->sizeHint().width()));
    m_speed = new QComboBox(this);
    m_speed->setObjectName("usbSpeed");
    m_speed->addItems({DialogText("Low Speed"), DialogText("Full Speed"), DialogText("High Speed"),
                       DialogText("Super Speed")});
    m_checkModeSel = Check(this, "checkModeSel", DialogText("Check Mode Sel"));
    m_modeSel = new QComboBox(this);
    m_modeSel->setObjectName("modeSel");
    m_modeSel->addItems({DialogText("VKL4461 Mode C6"), DialogText("VKL6720 Mode XTAL")});

    auto* box = new QGroupBox(this);
    auto* grid = new QGridLayout(box);
    grid->addWidget(m_checkVidPid, 0, 0);
    grid->addWidget(m_vid, 0, 1);
    grid->addWidget(m_pid, 0, 2);
    grid->addWidget(m_checkMaxLun, 1, 0);
    grid->addWidget(m_maxLun, 1, 1);
    grid->addWidget(m_checkFw, 2, 0);
    grid->addWidget(m_firmware, 2, 1);
    grid->addWidget(m_checkSpeed, 3, 0);
    grid->addWidget(m_speed, 3, 1, 1, 2);
    grid->addWidget(m_checkModeSel, 4, 0);
    grid->addWidget(m_modeSel, 4, 1, 1, 2);
    grid->setColumnStretch(3, 1);
    grid->setHorizontalSpacing(12);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(box);
    layout->addStretch(1);

    auto edited = [this] {
        if (!m_bFilling) {
            ToFields();
            UpdateStates();
        }
    };
    for (QCheckBox* c : {m_checkVidPid, m_checkMaxLun, m_checkFw, m_checkSpeed, m_checkModeSel}) {
        connect(c, &QCheckBox::clicked, this, edited);
    }
    for (QLineEdit* e : {m_vid, m_pid, m_maxLun, m_firmware}) {
        connect(e, &QLineEdit::textEdited, this, edited);
    }
    for (QComboBox* c : {m_speed, m_modeSel}) {
        connect(c, &QComboBox::activated, this, edited);
    }
    setTabOrder(m_checkVidPid, m_vid);
    setTabOrder(m_vid, m_pid);
    setTabOrder(m_pid, m_checkMaxLun);
    setTabOrder(m_checkMaxLun, m_maxLun);
    setTabOrder(m_maxLun, m_checkFw);
    setTabOrder(m_checkFw, m_firmware);
    setTabOrder(m_firmware, m_checkSpeed);
    setTabOrder(m_checkSpeed, m_speed);
    setTabOrder(m_speed, m_checkModeSel);
    setTabOrder(m_checkModeSel, m_modeSel);
    FromFields();
}

void FirmwarePage::ToFields() {
    FirmwareCheckSettings& d = m_settings.m_firmwareChecks;
    d.m_bCheckVidPid = m_checkVidPid->isChecked() ? 1 : 0;
    d.m_strVid = m_vid->text().toStdString();
    d.m_strPid = m_pid->text().toStdString();
    d.m_bCheckMaxLun = m_checkMaxLun->isChecked() ? 1 : 0;
    d.m_nMaxLunNum = static_cast<uint8_t>(std::clamp(m_maxLun->text().toInt(), 0, 8));
    d.m_bCheckFw = m_checkFw->isChecked() ? 1 : 0;
    d.m_strFirmware = m_firmware->text().toStdString();
    d.m_bCheckUsbSpeed = m_checkSpeed->isChecked() ? 1 : 0;
    if (m_speed->currentIndex() >= 0) {
        d.m_nUsbSpeed = m_speed->currentIndex();
    }
    d.m_bCheckModeSel = m_checkModeSel->isChecked() ? 1 : 0;
    if (m_modeSel->currentIndex() >= 0) {
        d.m_nModeSel = m_modeSel->currentIndex();
    }
}

void FirmwarePage::FromFields() {
    const FirmwareCheckSettings& d = m_settings.m_firmwareChecks;
    m_bFilling = true;
    m_checkVidPid->setChecked(d.m_bCheckVidPid == 1);
    m_vid->setText(QString::fromStdString(d.m_strVid));
    m_pid->setText(QString::fromStdString(d.m_strPid));
    m_checkMaxLun->setChecked(d.m_bCheckMaxLun == 1);
    m_maxLun->setText(QString::number(d.m_nMaxLunNum));
    m_checkFw->setChecked(d.m_bCheckFw == 1);
    m_firmware->setText(QString::fromStdString(d.m_strFirmware));
    m_checkSpeed->setChecked(d.m_bCheckUsbSpeed == 1);
    m_speed->setCurrentIndex(d.m_nUsbSpeed >= 0 && d.m_nUsbSpeed < m_speed->count() ? d.m_nUsbSpeed
                                                                                    : -1);
    m_checkModeSel->setChecked(d.m_bCheckModeSel == 1);
    m_modeSel->setCurrentIndex(d.m_nModeSel >= 0 && d.m_nModeSel < m_modeSel->count() ? d.m_nModeSel
                                                                                      : -1);
    m_bFilling = false;
    UpdateStates();
}

void FirmwarePage::UpdateStates() {
    const ModeSettings& a = m_settings.m_mode;
    const bool random = a.m_nDetectMode == kRandom;
    const bool pcie = a.m_nPhyType == kPcie;
    m_vid->setEnabled(m_checkVidPid->isChecked());
    m_pid->setEnabled(m_checkVidPid->isChecked());
    m_maxLun->setEnabled(m_checkMaxLun->isChecked());
    m_firmware->setEnabled(m_checkFw->isChecked());
    m_modeSel->setEnabled(m_checkModeSel->isChecked());
    // The bus speed: only measured on USB; Random mode shows it without a
    // required value.
    m_checkSpeed->setEnabled(!pcie);
    m_speed->setEnabled(!pcie && !random && m_checkSpeed->isChecked());
}

void FirmwarePage::Activate(bool) {
    FirmwareCheckSettings& d = m_settings.m_firmwareChecks;
    if (m_settings.m_mode.m_nPhyType == kPcie) {
        d.m_bCheckUsbSpeed = 0;
    }
    m_checkSpeed->setText(m_settings.m_mode.m_nDetectMode == kRandom
                              ? DialogText("Display USB Speed")
                              : DialogText("Check USB Speed"));
    FromFields();
}

void FirmwarePage::Accept() {
    ToFields();
    m_settings.m_firmwareChecks.SaveSettings();
}

void FirmwarePage::Reject() {
    m_settings.m_firmwareChecks.LoadSettings();
}

}  // namespace qmv::ui
