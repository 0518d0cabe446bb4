#pragma once

#include <QDialog>

#include <string>

class QLineEdit;

namespace qmv {
class ModeSettings;
}

namespace qmv::ui {

// "Config Password": the password that guards the configuration sheet, typed
// once (to open the sheet) or twice (to set a new one). The typed text stays
// in the edits until the caller takes it; it is never kept anywhere else.
class PasswordDialog : public QDialog {
    Q_OBJECT

public:
    // With `confirm` the "Confirm" edit must repeat the password; without it
    // the edit is shown disabled.
    explicit PasswordDialog(bool confirm, QWidget* parent = nullptr);
    ~PasswordDialog() override;

    bool WantsConfirmation() const { return m_bConfirm; }
    // The typed password (UTF-8); empties both edits.
    std::string TakePassword();

    // OK: with a confirmation wanted, two different texts give "Confirm
    // password isn't correct!" and the dialog stays open.
    void accept() override;

private:
    void Clear();

    bool m_bConfirm;
    QLineEdit* m_password;
    QLineEdit* m_confirm;
};

// Asks for the configuration password and checks it against the stored
// one: true for the right password. A wrong one says "Password is wrong!";
// Cancel says nothing.
bool AskConfigPassword(const ModeSettings& settings, QWidget* parent);

}  // namespace qmv::ui
