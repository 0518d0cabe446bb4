#pragma once

#include "ui/ConfigPage.h"

class QCheckBox;
class QComboBox;
class QLineEdit;

namespace qmv::ui {

// "2.Firmware Information": the reader identity checks (FirmwareCheckSettings). Each
// value is editable only while its check is set; the USB speed check follows
// the test mode and the readers' bus from the "QMV Mode" page.
class FirmwarePage : public ConfigPage {
    Q_OBJECT

public:
    explicit FirmwarePage(CStationSettings& settings, QWidget* parent = nullptr);

    QString Title() const override;
    void Activate(bool first) override;
    void Accept() override;
    void Reject() override;

private:
    void ToFields();
    void FromFields();
    void UpdateStates();

    bool m_bFilling = false;

    QCheckBox* m_checkVidPid = nullptr;
    QLineEdit* m_vid = nullptr;
    QLineEdit* m_pid = nullptr;
    QCheckBox* m_checkMaxLun = nullptr;
    QLineEdit* m_maxLun = nullptr;
    QCheckBox* m_checkFw = nullptr;
    QLineEdit* m_firmware = nullptr;
    QCheckBox* m_checkSpeed = nullptr;
    QComboBox* m_speed = nullptr;
    QCheckBox* m_checkModeSel = nullptr;
    QComboBox* m_modeSel = nullptr;
};

}  // namespace qmv::ui
