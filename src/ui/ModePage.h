#pragma once

#include <QString>

#include <functional>
#include <string_view>

#include "ui/ConfigPage.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLayout;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QLabel;

namespace qmv::ui {

// What a page asks of a file dialog.
struct FileRequest {
    enum class Kind { Open, Save };
    Kind kind = Kind::Open;
    QString directory;       // where the dialog starts
    QString filter;          // "Log Files (*.log);;All Files (*.*)"
    QString defaultSuffix;   // appended to a name typed without one
    bool mustExist = false;  // open: only an existing file
};

// Chooses a file for a page: the path, or empty when the operator cancels.
using FileChooser = std::function<QString(QWidget* parent, const FileRequest& request)>;

// The desktop's file dialog.
QString ChooseFileWithDialog(QWidget* parent, const FileRequest& request);

// "QMV Mode": the main settings (ModeSettings), the configuration password, the
// RS-232 dialog, and Load and Save of all settings from and to another INI
// file. Every edit goes into the settings fields at once, so a page that is
// left and activated again shows what the operator did.
class ModePage : public ConfigPage {
    Q_OBJECT

public:
    explicit ModePage(CStationSettings& settings, QWidget* parent = nullptr);

    QString Title() const override;
    // The first activation also empties `LoadIni` and, with a password set,
    // asks for it (right after the sheet shows); a cancelled or wrong
    // password emits CancelRequested.
    void Activate(bool first) override;
    void Accept() override;
    void Reject() override;

    // The password was asked for before the sheet opened (the frame asks
    // before it stops the station): not asked again.
    void SetPasswordChecked() { m_bPasswordChecked = true; }

    // Replaces the file dialog (tests, scripted stations).
    void SetFileChooser(FileChooser chooser) { m_chooseFile = std::move(chooser); }

signals:
    // The sheet is to close as cancelled (wrong or cancelled password).
    void CancelRequested();
    // The Load button read another INI file into every settings object.
    void SettingsLoaded();

private:
    // The page top to bottom, one builder per box; each makes its controls
    // and connects them.
    void BuildControls();
    QGroupBox* BuildModeBox();
    QGroupBox* BuildLogBox();
    QGroupBox* BuildLineBox();
    QLayout* BuildCommandRow();
    void SetTabOrder();
    void SetHelpTexts();
    // Fields from the controls, `View Num` from its combo included.
    void ToFields();
    // Controls from the fields, then the enabled states.
    void FromFields();
    void UpdateStates();
    // A connection string that holds a password is masked (shown only while
    // it is edited) and the hint under it points to a password file.
    void UpdateLineDatabaseEcho();

    void AskPassword();
    void OnEdited();
    void OnModeChanged();
    void OnPhyType(int type);
    void OnPickLogFile(bool pass);
    void OnPassword();
    void OnRs232();
    void OnLoad();
    void OnSave();
    void Warn(const QString& caption, const QString& text);
    void WarnInLanguage(std::string_view caption, std::string_view text);

    FileChooser m_chooseFile = ChooseFileWithDialog;
    bool m_bFilling = false;  // the controls are being set from the fields
    bool m_bPasswordChecked = false;

    QComboBox* m_mode = nullptr;
    QRadioButton* m_usb = nullptr;
    QRadioButton* m_pcie = nullptr;
    QCheckBox* m_usb11 = nullptr;
    QCheckBox* m_autoInstall = nullptr;
    QComboBox* m_viewNum = nullptr;
    QCheckBox* m_pictureOnly = nullptr;
    QCheckBox* m_hideConfig = nullptr;
    QCheckBox* m_qmvLog = nullptr;
    QCheckBox* m_passLog = nullptr;
    QCheckBox* m_failLog = nullptr;
    QLineEdit* m_passLogFile = nullptr;
    QLineEdit* m_failLogFile = nullptr;
    QPushButton* m_passPick = nullptr;
    QPushButton* m_failPick = nullptr;
    QCheckBox* m_autoPassQuit = nullptr;
    QCheckBox* m_autoFailQuit = nullptr;
    QCheckBox* m_barCode = nullptr;
    QLineEdit* m_barCodeLen = nullptr;
    QLineEdit* m_operatorId = nullptr;
    QLineEdit* m_stationId = nullptr;
    QPushButton* m_passwordButton = nullptr;
    QPushButton* m_loadButton = nullptr;
    QPushButton* m_saveButton = nullptr;
    QPushButton* m_rs232Button = nullptr;
    QLineEdit* m_lineDatabase = nullptr;
    QSpinBox* m_lineSerialBlock = nullptr;
    QLabel* m_lineDatabaseHint = nullptr;
};

}  // namespace qmv::ui
