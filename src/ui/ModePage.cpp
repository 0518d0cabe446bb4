#include "ui/ModePage.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include "config/StationSettings.h"
#include "linedb/LineConnection.h"
#include "log/StringTable.h"
#include "platform/FileHelpers.h"
#include "ui/DialogText.h"
#include "ui/PasswordDialog.h"
#include "ui/Rs232Dialog.h"

namespace qmv::ui {

namespace {

// Help texts of the page's controls.
constexpr uint32_t IDS_HELP_MODE = 42701;
constexpr uint32_t IDS_HELP_VIEW_NUM = 42702;
constexpr uint32_t IDS_HELP_USB11 = 42703;
constexpr uint32_t IDS_HELP_HIDE_CONFIG = 42704;
constexpr uint32_t IDS_HELP_PASSWORD = 42705;
constexpr uint32_t IDS_HELP_LOAD = 42706;
constexpr uint32_t IDS_HELP_SAVE = 42707;
constexpr uint32_t IDS_HELP_QMV_LOG = 42709;
constexpr uint32_t IDS_HELP_BAR_CODE = 42711;
constexpr uint32_t IDS_HELP_IDS = 42712;
constexpr uint32_t IDS_HELP_LOGS = 42716;
constexpr uint32_t IDS_HELP_PASS_QUIT = 42717;
constexpr uint32_t IDS_HELP_FAIL_QUIT = 42718;
constexpr uint32_t IDS_HELP_RS232 = 42719;
constexpr uint32_t IDS_HELP_LINE_DATABASE = 46150;
constexpr uint32_t IDS_HELP_LINE_SERIAL_BLOCK = 46151;
constexpr uint32_t IDS_LINE_DATABASE_PASSWORD = 46152;

constexpr int kSimple = 0;
constexpr int kNormal = 1;
constexpr int kRandom = 2;
constexpr int kMaxViews = 8;

// File dialog filters, in the window's language.
QString Filter(const char* files) {
    return DialogText(files) + QStringLiteral(";;") + DialogText("All Files (*.*)");
}

QString Text(uint32_t id) {
    const std::string_view t = LoadText(id);
    return QString::fromUtf8(t.data(), static_cast<qsizetype>(t.size()));
}

QString FromField(const std::string& s) {
    return QString::fromStdString(s);
}

void SetCheck(QCheckBox* box, int32_t flag) {
    box->setChecked(flag == 1);
}

int32_t Flag(const QCheckBox* box) {
    return box->isChecked() ? 1 : 0;
}

}  // namespace

QString ChooseFileWithDialog(QWidget* parent, const FileRequest& request) {
    QFileDialog dialog(parent, QString(), request.directory, request.filter);
    dialog.setDefaultSuffix(request.defaultSuffix);
    if (request.kind == FileRequest::Kind::Save) {
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
    } else {
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFileMode(request.mustExist ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return {};
    }
    return dialog.selectedFiles().constFirst();
}

ModePage::ModePage(CStationSettings& settings, QWidget* parent) : ConfigPage(settings, parent) {
    setObjectName("modePage");
    BuildControls();
    SetHelpTexts();
    FromFields();
}

QString ModePage::Title() const {
    return DialogText("QMV Mode");
}

void ModePage::BuildControls() {
    QGroupBox* modeBox = BuildModeBox();
    QGroupBox* logBox = BuildLogBox();
    QGroupBox* lineBox = BuildLineBox();
    QLayout* commandRow = BuildCommandRow();

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(modeBox);
    layout->addWidget(logBox);
    layout->addWidget(lineBox);
    layout->addLayout(commandRow);
    layout->addStretch(1);

    SetTabOrder();
}

// Mode, readers and views.
QGroupBox* ModePage::BuildModeBox() {
    m_mode = new QComboBox(this);
    m_mode->setObjectName("mpMode");
    m_mode->addItems({DialogText("Simple   (Single-Reader, Single-Setting)"),
                      DialogText("Normal   (Multi-Reader,  Single-Setting)"),
                      DialogText("Random   (Single-Reader, Memory Card Only)")});
    m_usb = new QRadioButton(DialogText("USB Card Reader"), this);
    m_usb->setObjectName("usbReader");
    m_pcie = new QRadioButton(DialogText("PCIE Card Reader"), this);
    m_pcie->setObjectName("pcieReader");
    m_usb11 = new QCheckBox("USB 1.1", this);
    m_usb11->setObjectName("usb11");
    m_autoInstall = new QCheckBox(DialogText("Auto Install Korvane Card Reader Driver"), this);
    m_autoInstall->setObjectName("autoInstallDriver");
    m_autoInstall->setEnabled(false);
    m_viewNum = new QComboBox(this);
    m_viewNum->setObjectName("viewNumber");
    for (int i = 1; i <= kMaxViews; ++i) {
        m_viewNum->addItem(QString::number(i));
    }
    m_pictureOnly = new QCheckBox(DialogText("Picture Only"), this);
    m_pictureOnly->setObjectName("pictureOnly");
    m_pictureOnly->setEnabled(false);
    m_hideConfig = new QCheckBox(DialogText("Hide Config"), this);
    m_hideConfig->setObjectName("hideConfig");

    auto* modeLabel = new QLabel(DialogText("MP Mode"), this);
    modeLabel->setBuddy(m_mode);
    auto* viewLabel = new QLabel(DialogText("View Number:"), this);
    viewLabel->setBuddy(m_viewNum);

    auto* modeBox = new QGroupBox(this);
    auto* modeGrid = new QGridLayout(modeBox);
    modeGrid->addWidget(modeLabel, 0, 0);
    modeGrid->addWidget(m_mode, 0, 1, 1, 3);
    modeGrid->addWidget(m_usb, 1, 0);
    modeGrid->addWidget(m_pcie, 1, 1);
    modeGrid->addWidget(m_usb11, 1, 2);
    modeGrid->addWidget(m_autoInstall, 2, 0, 1, 4);
    modeGrid->addWidget(viewLabel, 3, 0);
    modeGrid->addWidget(m_viewNum, 3, 1);
    modeGrid->addWidget(m_pictureOnly, 3, 2);
    modeGrid->addWidget(m_hideConfig, 3, 3);
    modeGrid->setColumnStretch(3, 1);

    connect(m_mode, &QComboBox::activated, this, [this] { OnModeChanged(); });
    connect(m_viewNum, &QComboBox::activated, this, &ModePage::OnEdited);
    connect(m_usb, &QRadioButton::clicked, this, [this] { OnPhyType(0); });
    connect(m_pcie, &QRadioButton::clicked, this, [this] { OnPhyType(1); });
    for (QCheckBox* box : {m_usb11, m_hideConfig}) {
        connect(box, &QCheckBox::clicked, this, &ModePage::OnEdited);
    }
    return modeBox;
}

// Logs, bar code and identities.
QGroupBox* ModePage::BuildLogBox() {
    m_qmvLog = new QCheckBox(DialogText("QMV LOG"), this);
    m_qmvLog->setObjectName("qmvLog");
    m_passLog = new QCheckBox(DialogText("PASS LOG"), this);
    m_passLog->setObjectName("passLog");
    m_failLog = new QCheckBox(DialogText("FAIL LOG"), this);
    m_failLog->setObjectName("failLog");
    m_passLogFile = new QLineEdit(this);
    m_passLogFile->setObjectName("passLogFile");
    m_failLogFile = new QLineEdit(this);
    m_failLogFile->setObjectName("failLogFile");
    m_passPick = new QPushButton("...", this);
    m_passPick->setObjectName("passLogPick");
    m_failPick = new QPushButton("...", this);
    m_failPick->setObjectName("failLogPick");
    for (QPushButton* b : {m_passPick, m_failPick}) {
        b->setAutoDefault(false);
        b->setFixedWidth(b->fontMetrics().horizontalAdvance("...") + 24);
    }
    m_autoPassQuit = new QCheckBox(DialogText("Auto Quit"), this);
    m_autoPassQuit->setObjectName("autoPassQuit");
    m_autoFailQuit = new QCheckBox(DialogText("Auto Quit"), this);
    m_autoFailQuit->setObjectName("autoFailQuit");
    m_barCode = new QCheckBox(DialogText("Bar Code"), this);
    m_barCode->setObjectName("barCode");
    m_barCodeLen = new QLineEdit(this);
    m_barCodeLen->setObjectName("barCodeLen");
    m_barCodeLen->setValidator(new QRegularExpressionValidator(
        QRegularExpression("25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9]"), m_barCodeLen));
    m_barCodeLen->setMaxLength(3);
    m_barCodeLen->setFixedWidth(m_barCodeLen->fontMetrics().horizontalAdvance("0000") + 16);
    m_operatorId = new QLineEdit(this);
    m_operatorId->setObjectName("operatorId");
    m_stationId = new QLineEdit(this);
    m_stationId->setObjectName("stationId");
    auto* bytesLabel = new QLabel(DialogText("Bytes"), this);
    auto* opidLabel = new QLabel(DialogText("OPID:"), this);
    opidLabel->setBuddy(m_operatorId);
    auto* stidLabel = new QLabel(DialogText("STID:"), this);
    stidLabel->setBuddy(m_stationId);

    auto* logBox = new QGroupBox(this);
    auto* logGrid = new QGridLayout(logBox);
    logGrid->addWidget(m_qmvLog, 0, 0);
    logGrid->addWidget(m_passLog, 1, 0);
    logGrid->addWidget(m_passLogFile, 1, 1, 1, 3);
    logGrid->addWidget(m_passPick, 1, 4);
    logGrid->addWidget(m_autoPassQuit, 1, 5);
    logGrid->addWidget(m_failLog, 2, 0);
    logGrid->addWidget(m_failLogFile, 2, 1, 1, 3);
    logGrid->addWidget(m_failPick, 2, 4);
    logGrid->addWidget(m_autoFailQuit, 2, 5);
    auto* barRow = new QHBoxLayout;
    barRow->addWidget(m_barCodeLen);
    barRow->addWidget(bytesLabel);
    barRow->addStretch(1);
    logGrid->addWidget(m_barCode, 3, 0);
    logGrid->addLayout(barRow, 3, 1, 1, 3);
    logGrid->addWidget(opidLabel, 4, 0);
    logGrid->addWidget(m_operatorId, 4, 1);
    logGrid->addWidget(stidLabel, 4, 2, Qt::AlignRight);
    logGrid->addWidget(m_stationId, 4, 3, 1, 3);
    logGrid->setColumnStretch(1, 1);
    logGrid->setColumnStretch(3, 1);
    logGrid->setColumnMinimumWidth(1, fontMetrics().averageCharWidth() * 14);
    logGrid->setColumnMinimumWidth(3, fontMetrics().averageCharWidth() * 14);

    for (QCheckBox* box :
         {m_qmvLog, m_passLog, m_failLog, m_autoPassQuit, m_autoFailQuit, m_barCode}) {
        connect(box, &QCheckBox::clicked, this, &ModePage::OnEdited);
    }
    for (QLineEdit* e : {m_passLogFile, m_failLogFile, m_barCodeLen, m_operatorId, m_stationId}) {
        connect(e, &QLineEdit::textEdited, this, &ModePage::OnEdited);
    }
    connect(m_passPick, &QPushButton::clicked, this, [this] { OnPickLogFile(true); });
    connect(m_failPick, &QPushButton::clicked, this, [this] { OnPickLogFile(false); });
    return logBox;
}

// The line of stations: its database and the serial-number block.
QGroupBox* ModePage::BuildLineBox() {
    m_lineDatabase = new QLineEdit(this);
    m_lineDatabase->setObjectName("lineDatabase");
    m_lineDatabase->setPlaceholderText("postgresql://qmv_station@linehost/line");
    m_lineSerialBlock = new QSpinBox(this);
    m_lineSerialBlock->setObjectName("lineSerialBlock");
    m_lineSerialBlock->setRange(1, ModeSettings::kMaxLineSerialBlock);
    m_lineDatabaseHint = new QLabel(this);
    m_lineDatabaseHint->setObjectName("lineDatabaseHint");
    m_lineDatabaseHint->setWordWrap(true);
    m_lineDatabaseHint->setVisible(false);
    auto* lineLabel = new QLabel(DialogText("Line Database:"), this);
    lineLabel->setBuddy(m_lineDatabase);
    auto* blockLabel = new QLabel(DialogText("Serial Block:"), this);
    blockLabel->setBuddy(m_lineSerialBlock);

    auto* lineBox = new QGroupBox(this);
    auto* lineGrid = new QGridLayout(lineBox);
    lineGrid->addWidget(lineLabel, 0, 0);
    lineGrid->addWidget(m_lineDatabase, 0, 1);
    lineGrid->addWidget(blockLabel, 0, 2);
    lineGrid->addWidget(m_lineSerialBlock, 0, 3);
    lineGrid->addWidget(m_lineDatabaseHint, 1, 0, 1, 4);
    lineGrid->setColumnStretch(1, 1);

    connect(m_lineDatabase, &QLineEdit::textEdited, this, &ModePage::OnEdited);
    connect(m_lineDatabase, &QLineEdit::editingFinished, this,
            [this] { UpdateLineDatabaseEcho(); });
    connect(m_lineSerialBlock, &QSpinBox::valueChanged, this, &ModePage::OnEdited);
    return lineBox;
}

// Commands: the password, the RS-232 dialog, Load and Save.
QLayout* ModePage::BuildCommandRow() {
    m_passwordButton = new QPushButton(this);
    m_passwordButton->setObjectName("passwordButton");
    m_rs232Button = new QPushButton("RS232 ...", this);
    m_rs232Button->setObjectName("rs232Button");
    m_loadButton = new QPushButton(DialogText("&Load ..."), this);
    m_loadButton->setObjectName("loadButton");
    m_saveButton = new QPushButton(DialogText("&Save ..."), this);
    m_saveButton->setObjectName("saveButton");
    // Wide enough for either password text.
    m_passwordButton->setMinimumWidth(
        std::max(
            m_passwordButton->fontMetrics().horizontalAdvance(DialogText("Enable Password ...")),
            m_passwordButton->fontMetrics().horizontalAdvance(DialogText("Disable Password"))) +
        24);
    auto* buttonRow = new QHBoxLayout;
    for (QPushButton* b : {m_passwordButton, m_rs232Button, m_loadButton, m_saveButton}) {
        b->setAutoDefault(false);
    }
    buttonRow->addWidget(m_passwordButton);
    buttonRow->addWidget(m_rs232Button);
    buttonRow->addStretch(1);
    buttonRow->addWidget(m_loadButton);
    buttonRow->addWidget(m_saveButton);

    connect(m_passwordButton, &QPushButton::clicked, this, &ModePage::OnPassword);
    connect(m_rs232Button, &QPushButton::clicked, this, &ModePage::OnRs232);
    connect(m_loadButton, &QPushButton::clicked, this, &ModePage::OnLoad);
    connect(m_saveButton, &QPushButton::clicked, this, &ModePage::OnSave);
    return buttonRow;
}

void ModePage::SetTabOrder() {
    setTabOrder(m_mode, m_usb);
    setTabOrder(m_usb, m_pcie);
    setTabOrder(m_pcie, m_usb11);
    setTabOrder(m_usb11, m_autoInstall);
    setTabOrder(m_autoInstall, m_viewNum);
    setTabOrder(m_viewNum, m_pictureOnly);
    setTabOrder(m_pictureOnly, m_hideConfig);
    setTabOrder(m_hideConfig, m_qmvLog);
    setTabOrder(m_qmvLog, m_passLog);
    setTabOrder(m_passLog, m_passLogFile);
    setTabOrder(m_passLogFile, m_passPick);
    setTabOrder(m_passPick, m_autoPassQuit);
    setTabOrder(m_autoPassQuit, m_failLog);
    setTabOrder(m_failLog, m_failLogFile);
    setTabOrder(m_failLogFile, m_failPick);
    setTabOrder(m_failPick, m_autoFailQuit);
    setTabOrder(m_autoFailQuit, m_barCode);
    setTabOrder(m_barCode, m_barCodeLen);
    setTabOrder(m_barCodeLen, m_operatorId);
    setTabOrder(m_operatorId, m_stationId);
    setTabOrder(m_stationId, m_lineDatabase);
    setTabOrder(m_lineDatabase, m_lineSerialBlock);
    setTabOrder(m_lineSerialBlock, m_passwordButton);
    setTabOrder(m_passwordButton, m_rs232Button);
    setTabOrder(m_rs232Button, m_loadButton);
    setTabOrder(m_loadButton, m_saveButton);
}

void ModePage::SetHelpTexts() {
    m_mode->setToolTip(Text(IDS_HELP_MODE));
    m_usb11->setToolTip(Text(IDS_HELP_USB11));
    m_viewNum->setToolTip(Text(IDS_HELP_VIEW_NUM));
    m_hideConfig->setToolTip(Text(IDS_HELP_HIDE_CONFIG));
    m_qmvLog->setToolTip(Text(IDS_HELP_QMV_LOG));
    m_passLog->setToolTip(Text(IDS_HELP_LOGS));
    m_failLog->setToolTip(Text(IDS_HELP_LOGS));
    m_autoPassQuit->setToolTip(Text(IDS_HELP_PASS_QUIT));
    m_autoFailQuit->setToolTip(Text(IDS_HELP_FAIL_QUIT));
    m_barCode->setToolTip(Text(IDS_HELP_BAR_CODE));
    m_operatorId->setToolTip(Text(IDS_HELP_IDS));
    m_stationId->setToolTip(Text(IDS_HELP_IDS));
    m_passwordButton->setToolTip(Text(IDS_HELP_PASSWORD));
    m_loadButton->setToolTip(Text(IDS_HELP_LOAD));
    m_saveButton->setToolTip(Text(IDS_HELP_SAVE));
    m_rs232Button->setToolTip(Text(IDS_HELP_RS232));
    m_lineDatabase->setToolTip(Text(IDS_HELP_LINE_DATABASE));
    m_lineSerialBlock->setToolTip(Text(IDS_HELP_LINE_SERIAL_BLOCK));
    m_lineDatabaseHint->setText(Text(IDS_LINE_DATABASE_PASSWORD));
}

// ------------------------------------------------------------ fields

void ModePage::ToFields() {
    ModeSettings& a = m_settings.m_mode;
    if (m_mode->currentIndex() >= 0) {
        a.m_nDetectMode = m_mode->currentIndex();
    }
    a.m_nPhyType = m_pcie->isChecked() ? 1 : 0;
    a.m_bUsb11 = Flag(m_usb11);
    a.m_bAutoInstallDriver = Flag(m_autoInstall);
    a.m_nViewNum = m_viewNum->currentIndex() + 1;
    a.m_bPictureOnly = Flag(m_pictureOnly);
    a.m_bHideConfig = Flag(m_hideConfig);
    a.m_bLogEnable = Flag(m_qmvLog);
    a.m_bPassLog = Flag(m_passLog);
    a.m_bFailLog = Flag(m_failLog);
    a.m_strPassLogFile = m_passLogFile->text().toStdString();
    a.m_strFailLogFile = m_failLogFile->text().toStdString();
    a.m_bAutoPassQuit = Flag(m_autoPassQuit);
    a.m_bAutoFailQuit = Flag(m_autoFailQuit);
    a.m_bBarCode = Flag(m_barCode);
    a.m_nBarCodeLen = static_cast<uint8_t>(std::clamp(m_barCodeLen->text().toInt(), 0, 255));
    a.m_strOperatorId = m_operatorId->text().toStdString();
    a.m_strStationId = m_stationId->text().toStdString();
    a.m_strLineDatabase = m_lineDatabase->text().trimmed().toStdString();
    a.m_nLineSerialBlock = m_lineSerialBlock->value();
}

void ModePage::FromFields() {
    const ModeSettings& a = m_settings.m_mode;
    m_bFilling = true;
    m_mode->setCurrentIndex(
        a.m_nDetectMode >= kSimple && a.m_nDetectMode <= kRandom ? a.m_nDetectMode : -1);
    m_usb->setChecked(a.m_nPhyType != 1);
    m_pcie->setChecked(a.m_nPhyType == 1);
    SetCheck(m_usb11, a.m_bUsb11);
    SetCheck(m_autoInstall, a.m_bAutoInstallDriver);
    m_viewNum->setCurrentIndex(std::clamp<int32_t>(a.m_nViewNum, 1, kMaxViews) - 1);
    SetCheck(m_pictureOnly, a.m_bPictureOnly);
    SetCheck(m_hideConfig, a.m_bHideConfig);
    SetCheck(m_qmvLog, a.m_bLogEnable);
    SetCheck(m_passLog, a.m_bPassLog);
    SetCheck(m_failLog, a.m_bFailLog);
    m_passLogFile->setText(FromField(a.m_strPassLogFile));
    m_failLogFile->setText(FromField(a.m_strFailLogFile));
    SetCheck(m_autoPassQuit, a.m_bAutoPassQuit);
    SetCheck(m_autoFailQuit, a.m_bAutoFailQuit);
    SetCheck(m_barCode, a.m_bBarCode);
    m_barCodeLen->setText(QString::number(a.m_nBarCodeLen));
    m_operatorId->setText(FromField(a.m_strOperatorId));
    m_stationId->setText(FromField(a.m_strStationId));
    m_lineDatabase->setText(FromField(a.m_strLineDatabase));
    m_lineSerialBlock->setValue(a.m_nLineSerialBlock);
    UpdateLineDatabaseEcho();
    m_bFilling = false;
    UpdateStates();
}

void ModePage::UpdateLineDatabaseEcho() {
    const bool secret = linedb::HoldsPassword(m_lineDatabase->text().toStdString());
    m_lineDatabase->setEchoMode(secret ? QLineEdit::PasswordEchoOnEdit : QLineEdit::Normal);
    m_lineDatabaseHint->setVisible(secret);
}

void ModePage::UpdateStates() {
    const ModeSettings& a = m_settings.m_mode;
    const bool normal = a.m_nDetectMode == kNormal;
    m_viewNum->setEnabled(normal);
    m_pictureOnly->setEnabled(false);
    m_autoInstall->setEnabled(false);
    m_usb11->setEnabled(normal && a.m_nPhyType == 0);
    m_rs232Button->setEnabled(normal);
    const bool pass = a.m_bPassLog == 1;
    const bool fail = a.m_bFailLog == 1;
    m_passLogFile->setEnabled(pass);
    m_passPick->setEnabled(pass);
    m_autoPassQuit->setEnabled(pass);
    m_failLogFile->setEnabled(fail);
    m_failPick->setEnabled(fail);
    m_autoFailQuit->setEnabled(fail);
    m_operatorId->setEnabled(pass || fail);
    m_stationId->setEnabled(pass || fail);
    m_barCodeLen->setEnabled(a.m_bBarCode == 1);
    m_passwordButton->setText(a.HasPassword() ? DialogText("Disable Password")
                                              : DialogText("Enable Password ..."));
}

// ------------------------------------------------------------ page

void ModePage::Activate(bool first) {
    if (first) {
        SetHelpTexts();
        m_settings.m_mode.m_strLoadIni.clear();
    }
    FromFields();
    if (first && m_settings.m_mode.HasPassword() && !m_bPasswordChecked) {
        // Once the sheet is on the screen, as the sheet's own first question.
        QTimer::singleShot(0, this, &ModePage::AskPassword);
    }
}

void ModePage::Accept() {
    ToFields();
    m_settings.m_mode.SaveSettings();
}

void ModePage::Reject() {
    m_settings.m_mode.LoadSettings();
}

void ModePage::AskPassword() {
    if (!AskConfigPassword(m_settings.m_mode, this)) {
        emit CancelRequested();
    }
}

// ------------------------------------------------------------ reactions

// Every operator edit reaches the fields at once.
void ModePage::OnEdited() {
    if (!m_bFilling) {
        ToFields();
        UpdateStates();
    }
}

void ModePage::OnModeChanged() {
    ToFields();
    ModeSettings& a = m_settings.m_mode;
    if (a.m_nDetectMode == kNormal) {
        a.m_bPictureOnly = 0;
    } else {
        a.m_bPictureOnly = 1;
        a.m_nViewNum = 1;
    }
    FromFields();
}

void ModePage::OnPhyType(int type) {
    ToFields();
    if (type == 1) {
        m_settings.m_mode.m_nViewNum = 1;
    }
    FromFields();
}

void ModePage::OnPickLogFile(bool pass) {
    ToFields();
    FileRequest request;
    request.kind = FileRequest::Kind::Open;
    request.directory = QString::fromStdString(GetProgramDir());
    request.filter = Filter("Log Files (*.log)");
    request.defaultSuffix = "log";
    const QString path = m_chooseFile(this, request);
    if (path.isEmpty()) {
        return;
    }
    ModeSettings& a = m_settings.m_mode;
    (pass ? a.m_strPassLogFile : a.m_strFailLogFile) = path.toStdString();
    FromFields();
}

void ModePage::OnPassword() {
    ModeSettings& a = m_settings.m_mode;
    if (a.HasPassword()) {
        a.SetPassword("");
        UpdateStates();
        return;
    }
    PasswordDialog dialog(true, this);
    if (dialog.exec() == QDialog::Accepted && !a.SetPassword(dialog.TakePassword())) {
        Warn(DialogText("QMV Warning"), DialogText("A password may not begin with \"$\"."));
    }
    UpdateStates();
}

// The RS-232 dialog, modal; it saves its settings itself when closed with OK.
void ModePage::OnRs232() {
    Rs232Dialog dialog(m_settings.m_rs232, this);
    dialog.exec();
}

void ModePage::OnLoad() {
    FileRequest request;
    request.kind = FileRequest::Kind::Open;
    request.directory = QString::fromStdString(GetProgramDir());
    request.filter = Filter("Config Files (*.ini)");
    request.defaultSuffix = "ini";
    request.mustExist = true;
    const QString path = m_chooseFile(this, request);
    if (path.isEmpty()) {
        return;
    }
    const bool loaded = m_settings.LoadFromFile(
        path.toStdString(),
        [this](std::string_view caption, std::string_view text) { WarnInLanguage(caption, text); });
    if (!loaded) {
        return;
    }
    FromFields();
    emit SettingsLoaded();
}

void ModePage::OnSave() {
    ToFields();
    FileRequest request;
    request.kind = FileRequest::Kind::Save;
    request.directory = QString::fromStdString(GetProgramDir());
    request.filter = Filter("Config Files (*.ini)");
    request.defaultSuffix = "ini";
    const QString path = m_chooseFile(this, request);
    if (path.isEmpty()) {
        return;
    }
    m_settings.SaveToFile(
        path.toStdString(),
        [this](std::string_view caption, std::string_view text) { WarnInLanguage(caption, text); });
}

void ModePage::WarnInLanguage(std::string_view caption, std::string_view text) {
    // The settings' own warnings are English; the window shows them in its
    // language.
    Warn(DialogText(QString::fromUtf8(caption.data(), static_cast<qsizetype>(caption.size()))),
         DialogText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))));
}

void ModePage::Warn(const QString& caption, const QString& text) {
    QMessageBox box(QMessageBox::Critical, caption, text, QMessageBox::Ok, this);
    box.setObjectName("modePageWarning");
    box.exec();
}

}  // namespace qmv::ui
