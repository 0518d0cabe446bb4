#pragma once

#include <QDialog>

class QLabel;
class QPlainTextEdit;

namespace qmv::ui {

// "About QMV": the program's icon, "QMV Version %S" with the program's
// version tag, the product's notice in a read-only box, and OK; every text in
// the current language.
class AboutDialog : public QDialog {
    Q_OBJECT

public:
    explicit AboutDialog(QWidget* parent = nullptr);

    QLabel* Icon() const { return m_icon; }
    QLabel* Version() const { return m_version; }
    QPlainTextEdit* Notice() const { return m_notice; }

private:
    QLabel* m_icon;
    QLabel* m_version;
    QPlainTextEdit* m_notice;
};

}  // namespace qmv::ui
