#include "ui/PasswordDialog.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "config/ModeSettings.h"
#include "log/StringTable.h"
#include "ui/DialogText.h"

namespace qmv::ui {

PasswordDialog::PasswordDialog(bool confirm, QWidget* parent)
    : QDialog(parent), m_bConfirm(confirm) {
    setObjectName("passwordDialog");
    setWindowTitle(DialogText("Config Password"));
    m_password = new QLineEdit(this);
    m_password->setObjectName("password");
    m_password->setEchoMode(QLineEdit::Password);
    m_confirm = new QLineEdit(this);
    m_confirm->setObjectName("confirm");
    m_confirm->setEchoMode(QLineEdit::Password);
    m_confirm->setEnabled(confirm);
    for (QLineEdit* e : {m_password, m_confirm}) {
        e->setMinimumWidth(fontMetrics().averageCharWidth() * 28);
        // Never offered to the clipboard or an input method's memory.
        e->setAttribute(Qt::WA_InputMethodEnabled, false);
        e->setContextMenuPolicy(Qt::NoContextMenu);
    }

    auto* form = new QFormLayout;
    form->addRow(DialogText("Password"), m_password);
    form->addRow(DialogText("Confirm"), m_confirm);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setObjectName("ok");
    buttons->button(QDialogButtonBox::Cancel)->setObjectName("cancel");
    buttons->button(QDialogButtonBox::Ok)->setText(DialogText("OK"));
    buttons->button(QDialogButtonBox::Cancel)->setText(DialogText("Cancel"));
    connect(buttons, &QDialogButtonBox::accepted, this, &PasswordDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &PasswordDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    m_password->setFocus();
}

PasswordDialog::~PasswordDialog() {
    Clear();
}

void PasswordDialog::accept() {
    if (m_bConfirm && m_password->text() != m_confirm->text()) {
        QMessageBox box(QMessageBox::Warning, QApplication::applicationDisplayName(),
                        DialogText("Confirm password isn't correct!"), QMessageBox::Ok, this);
        box.setObjectName("passwordMismatch");
        box.exec();
        m_confirm->setFocus();
        m_confirm->selectAll();
        return;
    }
    QDialog::accept();
}

std::string PasswordDialog::TakePassword() {
    std::string out = m_password->text().toStdString();
    Clear();
    return out;
}

void PasswordDialog::Clear() {
    m_password->clear();
    m_confirm->clear();
}

bool AskConfigPassword(const ModeSettings& settings, QWidget* parent) {
    constexpr uint32_t IDS_PASSWORD_WRONG = 46190;  // "Password is wrong!"
    PasswordDialog dialog(false, parent);
    if (dialog.exec() != QDialog::Accepted) {
        return false;
    }
    if (settings.CheckPassword(dialog.TakePassword())) {
        return true;
    }
    const std::string_view text = LoadText(IDS_PASSWORD_WRONG);
    QMessageBox box(QMessageBox::Warning, DialogText("QMV Warning"),
                    QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())),
                    QMessageBox::Ok, parent);
    box.setObjectName("passwordWrong");
    box.exec();
    return false;
}

}  // namespace qmv::ui
