#include "ui/ImagesPage.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "config/StationSettings.h"
#include "log/StringTable.h"
#include "platform/FileHelpers.h"
#include "ui/DialogText.h"

namespace qmv::ui {

namespace {

// Help texts of the page's controls.
constexpr uint32_t kHelpCheck = 42726;
constexpr uint32_t kHelpUpdateEfuse = 42721;
constexpr uint32_t kHelpUpdateFlash = 42722;
constexpr uint32_t kHelpUpdateEeprom = 42723;
constexpr uint32_t kHelpUpdateSector = 42724;
constexpr uint32_t kHelpSnFormat = 42731;
constexpr uint32_t kHelpSerial = 42732;
constexpr uint32_t kHelpNext = 42733;
constexpr uint32_t kHelpDelEnum = 42738;

const char* const kSnModes[] = {"Fixed", "Increase DEC", "Increase HEX", "XXXX + DATE + TIME"};
constexpr int32_t kDateTimeMode = 3;

QString Help(uint32_t id) {
    const std::string_view t = LoadText(id);
    return QString::fromUtf8(t.data(), static_cast<qsizetype>(t.size()));
}

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

bool On(int32_t flag) {
    return flag != 0;
}

void SetTip(QWidget* w, uint32_t id) {
    if (w != nullptr) {
        w->setToolTip(Help(id));
    }
}

}  // namespace

ImagesPage::ImagesPage(CStationSettings& settings, QWidget* parent)
    : ConfigPage(settings, parent), m_now([] { return std::time(nullptr); }) {
    using D = ImageSettings;
    m_fields[kEfuse] = {
        &D::m_bCheckEfuse, &D::m_bUpdateEfuse, &D::m_strEfuseFile, nullptr, nullptr, nullptr};
    m_fields[kFlash] = {&D::m_bCheckFlash, &D::m_bUpdateFlash, &D::m_strFlashFile,
                        &D::m_strFlashSn,  &D::m_nFlashSnMode, &D::m_bFlashDelEnum};
    m_fields[kEeprom] = {&D::m_bCheckEeprom, &D::m_bUpdateEeprom, &D::m_strEepromFile,
                         &D::m_strEepromSn,  &D::m_nEepromSnMode, &D::m_bEepromDelEnum};
    m_fields[kSector] = {nullptr,           &D::m_bUpdateSector, &D::m_strSectorFile,
                         &D::m_strSectorSn, &D::m_nSectorSnMode, &D::m_bSectorDelEnum};

    auto* layout = new QVBoxLayout(this);
    BuildGroup(kEfuse, QStringLiteral("EFUSE"));
    BuildGroup(kFlash, QStringLiteral("FLASH"));
    BuildGroup(kEeprom, QStringLiteral("EEPROM"));
    BuildGroup(kSector, DialogText("Media Card"));
    // The columns line up from group to group: boxes and labels, formats,
    // numbers, buttons.
    int first = 0;
    int second = 0;
    for (const Controls& c : m_groups) {
        for (QWidget* w : {static_cast<QWidget*>(c.check), static_cast<QWidget*>(c.ruleLabel),
                           static_cast<QWidget*>(c.snLabel), static_cast<QWidget*>(c.delEnum)}) {
            if (w != nullptr) {
                first = std::max(first, w->sizeHint().width());
            }
        }
        for (QWidget* w : {static_cast<QWidget*>(c.update), static_cast<QWidget*>(c.rule),
                           static_cast<QWidget*>(c.snMode)}) {
            if (w != nullptr) {
                second = std::max(second, w->sizeHint().width());
            }
        }
    }
    for (const Controls& c : m_groups) {
        auto* grid = qobject_cast<QGridLayout*>(c.box->layout());
        grid->setColumnMinimumWidth(0, first);
        grid->setColumnMinimumWidth(1, second);
        layout->addWidget(c.box);
    }
    layout->addStretch(1);

    m_groups[kFlash].vendorOnly->hide();

    ApplyHelpTexts();
    UpdateControls();
}

QString ImagesPage::Title() const {
    return QStringLiteral("1.EFUSE/FLASH/EEPROM");  // the same in every language
}

ImageSettings& ImagesPage::Dlg() {
    return m_settings.m_images;
}

void ImagesPage::BuildGroup(Group g, const QString& title) {
    Controls& c = m_groups[static_cast<size_t>(g)];
    c.box = new QGroupBox(title, this);
    auto* grid = new QGridLayout(c.box);
    grid->setColumnStretch(2, 1);
    int row = 0;

    static const char* const kNames[] = {"EFUSE", "FLASH", "EEPROM", "Sector"};
    const QString name = QString::fromLatin1(kNames[g]);
    if (g != kSector) {
        c.check = new QCheckBox(DialogText(QStringLiteral("Check ") + name), c.box);
        grid->addWidget(c.check, row, 0);
    }
    c.update = new QCheckBox(DialogText(QStringLiteral("Update ") + name), c.box);
    grid->addWidget(c.update, row, g == kSector ? 0 : 1);
    if (g == kFlash) {
        c.vendorOnly = new QCheckBox(DialogText("Update Vendor Info Only"), c.box);
        grid->addWidget(c.vendorOnly, row, 2);
    }
    ++row;

    c.file = new QLineEdit(c.box);
    c.file->setMinimumWidth(320);
    c.browse = new QPushButton(QStringLiteral("..."), c.box);
    c.browse->setFixedWidth(c.browse->fontMetrics().horizontalAdvance(QStringLiteral("...")) + 24);
    grid->addWidget(c.file, row, 0, 1, 3);
    grid->addWidget(c.browse, row, 3);
    ++row;

    if (g == kSector) {
        c.ruleLabel = new QLabel(DialogText("Update Rule :"), c.box);
        c.rule = new QComboBox(c.box);
        c.rule->addItem(DialogText("VKL3317 Sector Mode"));
        c.ruleLabel->setBuddy(c.rule);
        grid->addWidget(c.ruleLabel, row, 0);
        grid->addWidget(c.rule, row, 1);
        ++row;
    }
    if (g != kEfuse) {
        c.snLabel = new QLabel(DialogText("SN Format :"), c.box);
        c.snMode = new QComboBox(c.box);
        for (const char* mode : kSnModes) {
            c.snMode->addItem(DialogText(mode));
        }
        c.snLabel->setBuddy(c.snMode);
        c.serial = new QLineEdit(c.box);
        // Room for a prefix, the date and the time.
        c.serial->setMinimumWidth(
            c.serial->fontMetrics().horizontalAdvance(QStringLiteral("QMV-XXXX20240305060708")) +
            12);
        c.next = new QPushButton(DialogText("Next"), c.box);
        grid->addWidget(c.snLabel, row, 0);
        grid->addWidget(c.snMode, row, 1);
        grid->addWidget(c.serial, row, 2);
        grid->addWidget(c.next, row, 3);
        ++row;
        c.delEnum = new QCheckBox(DialogText("Delete Reg Enum Key"), c.box);
        grid->addWidget(c.delEnum, row, 0);
        ++row;
    }

    if (c.check != nullptr) {
        connect(c.check, &QCheckBox::clicked, this, [this, g] { OnCheckClicked(g, true); });
    }
    connect(c.update, &QCheckBox::clicked, this, [this, g] { OnCheckClicked(g, false); });
    connect(c.file, &QLineEdit::textEdited, this, [this] { UpdateFields(); });
    connect(c.browse, &QPushButton::clicked, this, [this, g] { OnBrowse(g); });
    if (c.rule != nullptr) {
        connect(c.rule, &QComboBox::activated, this, [this] { OnRuleChosen(); });
    }
    if (c.snMode != nullptr) {
        connect(c.snMode, &QComboBox::activated, this, [this, g] { OnSnModeChosen(g); });
        connect(c.serial, &QLineEdit::textEdited, this, [this] { UpdateFields(); });
        connect(c.next, &QPushButton::clicked, this, [this, g] { OnNext(g); });
        connect(c.delEnum, &QCheckBox::clicked, this, [this] { UpdateFields(); });
    }
    if (c.vendorOnly != nullptr) {
        connect(c.vendorOnly, &QCheckBox::clicked, this, [this] { UpdateFields(); });
    }
}

void ImagesPage::ApplyHelpTexts() {
    static const uint32_t kUpdateHelp[] = {kHelpUpdateEfuse, kHelpUpdateFlash, kHelpUpdateEeprom,
                                           kHelpUpdateSector};
    for (size_t g = 0; g < m_groups.size(); ++g) {
        const Controls& c = m_groups[g];
        SetTip(c.check, kHelpCheck);
        SetTip(c.update, kUpdateHelp[g]);
        SetTip(c.snMode, kHelpSnFormat);
        SetTip(c.serial, kHelpSerial);
        SetTip(c.next, kHelpNext);
        SetTip(c.delEnum, kHelpDelEnum);
    }
}

void ImagesPage::Activate(bool first) {
    if (first) {
        ApplyHelpTexts();
    }
    UpdateControls();
}

void ImagesPage::Accept() {
    UpdateFields();
    Dlg().SaveSettings();
}

void ImagesPage::Reject() {
    Dlg().LoadSettings();
    UpdateControls();
}

void ImagesPage::UpdateFields() {
    ImageSettings& d = Dlg();
    for (size_t g = 0; g < m_groups.size(); ++g) {
        const Controls& c = m_groups[g];
        const Fields& f = m_fields[g];
        if (f.check != nullptr) {
            d.*f.check = c.check->isChecked() ? 1 : 0;
        }
        d.*f.update = c.update->isChecked() ? 1 : 0;
        d.*f.file = c.file->text().toStdString();
        if (f.serial != nullptr) {
            d.*f.serial = c.serial->text().toStdString();
            d.*f.delEnum = c.delEnum->isChecked() ? 1 : 0;
            // A mode the list does not offer (from the file) shows no item
            // and stays as it is.
            if (c.snMode->currentIndex() >= 0) {
                d.*f.snMode = c.snMode->currentIndex();
            }
        }
    }
    d.m_bFlashVendorOnly = m_groups[kFlash].vendorOnly->isChecked() ? 1 : 0;
    if (m_groups[kSector].rule->currentIndex() >= 0) {
        d.m_nSectorMode = m_groups[kSector].rule->currentIndex();
    }
}

void ImagesPage::UpdateControls() {
    ImageSettings& d = Dlg();
    for (size_t g = 0; g < m_groups.size(); ++g) {
        const Controls& c = m_groups[g];
        const Fields& f = m_fields[g];
        if (f.check != nullptr) {
            c.check->setChecked(On(d.*f.check));
        }
        c.update->setChecked(On(d.*f.update));
        if (c.file->text() != Q(d.*f.file)) {
            c.file->setText(Q(d.*f.file));
        }
        if (f.serial != nullptr) {
            if (c.serial->text() != Q(d.*f.serial)) {
                c.serial->setText(Q(d.*f.serial));
            }
            c.delEnum->setChecked(On(d.*f.delEnum));
            c.snMode->setCurrentIndex(d.*f.snMode < c.snMode->count() ? d.*f.snMode : -1);
        }
    }
    m_groups[kFlash].vendorOnly->setChecked(On(d.m_bFlashVendorOnly));
    QComboBox* rule = m_groups[kSector].rule;
    rule->setCurrentIndex(d.m_nSectorMode < rule->count() ? d.m_nSectorMode : -1);
    UpdateStates();
}

void ImagesPage::UpdateStates() {
    ImageSettings& d = Dlg();
    for (size_t g = 0; g < m_groups.size(); ++g) {
        const Controls& c = m_groups[g];
        const Fields& f = m_fields[g];
        const bool update = On(d.*f.update);
        const bool used = update || (f.check != nullptr && On(d.*f.check));
        c.file->setEnabled(used);
        c.browse->setEnabled(used);
        for (QWidget* w : {static_cast<QWidget*>(c.ruleLabel), static_cast<QWidget*>(c.rule),
                           static_cast<QWidget*>(c.snLabel), static_cast<QWidget*>(c.snMode),
                           static_cast<QWidget*>(c.serial), static_cast<QWidget*>(c.next),
                           static_cast<QWidget*>(c.delEnum), static_cast<QWidget*>(c.vendorOnly)}) {
            if (w != nullptr) {
                w->setEnabled(update);
            }
        }
    }
}

void ImagesPage::OnCheckClicked(Group g, bool isCheckBox) {
    UpdateFields();
    ImageSettings& d = Dlg();
    const Fields& f = m_fields[g];
    // Checking and programming the same image exclude each other.
    if (f.check != nullptr) {
        if (isCheckBox && On(d.*f.check)) {
            d.*f.update = 0;
        } else if (!isCheckBox && On(d.*f.update)) {
            d.*f.check = 0;
        }
    }
    const bool used = On(d.*f.update) || (f.check != nullptr && On(d.*f.check));
    if (used) {
        ReadImage(g);
    }
    UpdateControls();
}

void ImagesPage::ReadImage(Group g) {
    ImageSettings& d = Dlg();
    switch (g) {
        case kEfuse:
            d.LoadEfuseImage();
            break;
        case kFlash:
            d.LoadFlashImage();
            break;
        case kEeprom:
            d.LoadEepromImage();
            break;
        case kSector:
            d.LoadSectorImage();
            break;
        case kGroupCount:
            break;
    }
}

void ImagesPage::RefreshInfo(Group g) {
    ImageSettings& d = Dlg();
    const int32_t phy = m_settings.m_mode.m_nPhyType;
    switch (g) {
        case kEfuse:
            d.LoadEfuseImage();
            break;
        case kFlash:
            d.RefreshFlashInfo(phy);
            break;
        case kEeprom:
            d.RefreshEepromInfo(phy);
            break;
        case kSector:
            d.RefreshSectorInfo();
            break;
        case kGroupCount:
            break;
    }
}

void ImagesPage::ApplyDateTimeTemplate(Group g) {
    const Fields& f = m_fields[g];
    if (f.serial != nullptr && Dlg().*f.snMode == kDateTimeMode) {
        Dlg().*f.serial = CStringInfo::DateTimeModeTemplate(m_now());
    }
}

QString ImagesPage::DefaultPickFile(const QString& filter, const QString& startDir) {
    QFileDialog dialog(this, QString(), startDir, filter);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setDefaultSuffix(QStringLiteral("bin"));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return {};
    }
    return dialog.selectedFiles().front();
}

void ImagesPage::OnBrowse(Group g) {
    UpdateFields();
    const QString filter =
        DialogText("Binary Files (*.bin)") + QStringLiteral(";;") + DialogText("All Files (*)");
    const QString start = Q(GetProgramDir());
    const QString path = m_pickFile ? m_pickFile(filter, start) : DefaultPickFile(filter, start);
    if (path.isEmpty()) {
        return;
    }
    Dlg().*m_fields[g].file = path.toStdString();
    RefreshInfo(g);
    if (g == kFlash || g == kEeprom) {
        ApplyDateTimeTemplate(g);
    }
    UpdateControls();
}

void ImagesPage::OnSnModeChosen(Group g) {
    UpdateFields();
    RefreshInfo(g);
    ApplyDateTimeTemplate(g);
    UpdateControls();
}

void ImagesPage::OnRuleChosen() {
    UpdateFields();
    Dlg().RefreshSectorInfo();
    UpdateControls();
}

void ImagesPage::OnNext(Group g) {
    UpdateFields();
    const Fields& f = m_fields[g];
    if (f.serial != nullptr) {
        CStringInfo::AdvanceSerial(Dlg().*f.serial, Dlg().*f.snMode, m_now());
    }
    UpdateControls();
}

}  // namespace qmv::ui
