#pragma once

// Answering the dialogs a window opens with exec(), from the tests' side.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>
#include <QTest>
#include <QTimer>

#include <functional>

#include "ui/PasswordDialog.h"

namespace qmv::ui {

inline int g_pendingAnswers = 0;

// Closes every modal dialog: a test that expected a dialog which never came
// must fail, not hang.
inline void CloseModalDialogs() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* d = qobject_cast<QDialog*>(w); d != nullptr && d->isVisible()) {
            d->reject();
        }
    }
}

// Once a dialog of type T shows, `act` answers it (from inside its own event
// loop when it was opened with exec()). The dialog is looked for on the
// following passes of the event loop.
template <typename T>
void WhenShown(std::function<void(T*)> act, int passes = 200) {
    ++g_pendingAnswers;
    QTimer::singleShot(0, qApp, [act = std::move(act), passes] {
        --g_pendingAnswers;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* t = qobject_cast<T*>(w); t != nullptr && t->isVisible()) {
                act(t);
                return;
            }
        }
        if (passes > 0) {
            WhenShown<T>(act, passes - 1);
        } else {
            ADD_FAILURE() << "the expected dialog did not show: "
                          << T::staticMetaObject.className();
            CloseModalDialogs();
        }
    });
}

// Runs the event loop until every answer has been given or given up.
inline void Drain() {
    for (int i = 0; i < 1000 && g_pendingAnswers > 0; ++i) {
        QCoreApplication::processEvents();
    }
    QCoreApplication::processEvents();
}

// Which top-level windows showed, by class name.
class ShownWindows : public QObject {
public:
    ShownWindows() { qApp->installEventFilter(this); }
    ~ShownWindows() override { qApp->removeEventFilter(this); }
    int Count(const char* className) const {
        int n = 0;
        for (const QString& c : shown_) {
            n += c == className ? 1 : 0;
        }
        return n;
    }

protected:
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Show && o->isWidgetType() &&
            static_cast<QWidget*>(o)->isWindow()) {
            shown_ << o->metaObject()->className();
        }
        return false;
    }

private:
    QStringList shown_;
};

// What a message box said.
struct Said {
    QString caption;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
};

// Answers the next message box with OK and keeps what it said.
inline void ReadMessageBox(Said& said) {
    WhenShown<QMessageBox>([&said](QMessageBox* box) {
        said = {box->windowTitle(), box->text(), box->icon()};
        box->accept();
    });
}

// Types into a password dialog and presses OK.
inline void AnswerPassword(PasswordDialog* d, const QString& password,
                           const QString& confirm = {}) {
    QTest::keyClicks(d->findChild<QLineEdit*>("password"), password);
    if (d->WantsConfirmation()) {
        QTest::keyClicks(d->findChild<QLineEdit*>("confirm"), confirm);
    }
    QTest::mouseClick(d->findChild<QPushButton*>("ok"), Qt::LeftButton);
}

}  // namespace qmv::ui
