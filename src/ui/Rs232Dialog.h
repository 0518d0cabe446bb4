#pragma once

#include <QDialog>

#include <vector>

#include "config/QmvRs232Dlg.h"
#include "io/SerialPorts.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;

namespace qmv::ui {

// "QMV RS232": the COM-port signalling settings, opened modally by the mode
// page's "RS232 ..." button. The controls start from the settings object; OK
// writes them back and saves the object into the settings store, Cancel
// leaves both as they were. The port, speed and framing controls can be used
// only while "Enable COM Port" is checked.
class Rs232Dialog : public QDialog {
    Q_OBJECT

public:
    // The port list is the serial ports of this machine (ListSerialPorts).
    Rs232Dialog(CQmvRs232Dlg& settings, QWidget* parent);
    // The same with a given port list.
    Rs232Dialog(CQmvRs232Dlg& settings, std::vector<SerialPortInfo> ports, QWidget* parent);

public slots:
    void accept() override;

private:
    void BuildControls();
    void FillControls();
    void UpdateEnabled();
    void OnPortChosen(int index);

    CQmvRs232Dlg& m_settings;
    std::vector<SerialPortInfo> m_ports;

    QCheckBox* m_enable = nullptr;
    QComboBox* m_port = nullptr;
    QLineEdit* m_device = nullptr;
    QComboBox* m_baud = nullptr;
    QComboBox* m_parity = nullptr;
    QComboBox* m_dataBits = nullptr;
    QComboBox* m_stopBits = nullptr;
    QComboBox* m_flow = nullptr;
    QPushButton* m_ok = nullptr;
    QPushButton* m_cancel = nullptr;
};

}  // namespace qmv::ui
