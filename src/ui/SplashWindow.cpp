#include "ui/SplashWindow.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QTimer>

#include "ui/BmpPic.h"

namespace qmv::ui {

namespace {
constexpr int kSplashMs = 1024;
QPointer<SplashWindow> g_splash;
}  // namespace

SplashWindow::SplashWindow(const QPixmap& picture, QWidget* owner)
    : QWidget(owner, Qt::SplashScreen | Qt::FramelessWindowHint), m_picture(picture) {
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedSize(m_picture.size());
    setCursor(Qt::ArrowCursor);
    const QRect area = owner != nullptr && owner->isVisible()
                           ? owner->frameGeometry()
                           : (QGuiApplication::primaryScreen() != nullptr
                                  ? QGuiApplication::primaryScreen()->geometry()
                                  : QRect(0, 0, 1920, 1080));
    move(area.center() - rect().center());
    QTimer::singleShot(kSplashMs, this, &QWidget::close);
}

void SplashWindow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.drawPixmap(0, 0, m_picture);
}

void ShowSplash(QWidget* owner) {
    if (g_splash) {
        return;
    }
    QPixmap picture = LoadSplashPicture(CBmpPic::DefaultDirectory());
    if (picture.isNull()) {
        picture = LoadSplashPicture(QCoreApplication::applicationDirPath() + "/BMP");
    }
    if (picture.isNull()) {
        return;
    }
    g_splash = new SplashWindow(picture, owner);
    g_splash->show();
}

}  // namespace qmv::ui
