#pragma once

#include <QString>

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "config/ImageSettings.h"
#include "ui/ConfigPage.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace qmv::ui {

// Page "1.EFUSE/FLASH/EEPROM": the chip images and their serial numbers
// (ImageSettings), in the groups EFUSE, FLASH, EEPROM and Media Card.
//
// Every change the operator makes goes into the fields at once; the
// reactions (image reads, serial-number modes, "Next") then show the fields
// again, so the controls never hold anything the fields do not.
class ImagesPage : public ConfigPage {
    Q_OBJECT

public:
    // The groups, in page order.
    enum Group { kEfuse = 0, kFlash = 1, kEeprom = 2, kSector = 3, kGroupCount = 4 };

    // Asks the operator for an image file: (filter, start folder) -> the
    // chosen path, or an empty text when the operator cancels.
    using FilePicker = std::function<QString(const QString& filter, const QString& startDir)>;

    explicit ImagesPage(CStationSettings& settings, QWidget* parent = nullptr);

    QString Title() const override;
    void Activate(bool first) override;
    void Accept() override;
    void Reject() override;

    // Replaces the file-open dialog of the "..." buttons.
    void SetFilePicker(FilePicker picker) { m_pickFile = std::move(picker); }
    // The clock of the "XXXX + DATE + TIME" mode and of "Next" in that mode.
    void SetClock(std::function<std::time_t()> now) { m_now = std::move(now); }

    // The controls of a group; those a group does not have are null (EFUSE
    // has no serial number, only the Media Card has an update rule and only
    // FLASH the vendor-only box; the Media Card has no check box).
    struct Controls {
        QGroupBox* box = nullptr;
        QCheckBox* check = nullptr;
        QCheckBox* update = nullptr;
        QLineEdit* file = nullptr;
        QPushButton* browse = nullptr;
        QLabel* ruleLabel = nullptr;
        QComboBox* rule = nullptr;
        QLabel* snLabel = nullptr;
        QComboBox* snMode = nullptr;
        QLineEdit* serial = nullptr;
        QPushButton* next = nullptr;
        QCheckBox* delEnum = nullptr;
        QCheckBox* vendorOnly = nullptr;
    };
    const Controls& GroupControls(Group g) const { return m_groups[static_cast<size_t>(g)]; }

private:
    // The fields of a group in ImageSettings (null where the group has none).
    struct Fields {
        int32_t ImageSettings::*check = nullptr;
        int32_t ImageSettings::*update = nullptr;
        std::string ImageSettings::*file = nullptr;
        std::string ImageSettings::*serial = nullptr;
        int32_t ImageSettings::*snMode = nullptr;
        int32_t ImageSettings::*delEnum = nullptr;
    };

    void BuildGroup(Group g, const QString& title);
    void ApplyHelpTexts();
    ImageSettings& Dlg();

    // Controls -> fields, and fields -> controls with the enabled states.
    void UpdateFields();
    void UpdateControls();
    void UpdateStates();

    // Reactions of the operator's actions.
    void OnCheckClicked(Group g, bool isCheckBox);
    void OnBrowse(Group g);
    void OnSnModeChosen(Group g);
    void OnRuleChosen();
    void OnNext(Group g);

    // Reads the group's image, or refreshes its information from it.
    void ReadImage(Group g);
    void RefreshInfo(Group g);
    // "XXXX" and the time, for mode 3.
    void ApplyDateTimeTemplate(Group g);
    QString DefaultPickFile(const QString& filter, const QString& startDir);

    std::array<Controls, kGroupCount> m_groups{};
    std::array<Fields, kGroupCount> m_fields{};
    FilePicker m_pickFile;
    std::function<std::time_t()> m_now;
};

}  // namespace qmv::ui
