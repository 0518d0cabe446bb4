#include "ui/PicButton.h"

#include <QPainter>

#include "ui/BmpPic.h"

namespace qmv::ui {

namespace {

QPixmap Transparent(const QPixmap& picture) {
    if (picture.isNull() || picture.hasAlphaChannel()) {
        return picture;
    }
    return QPixmap::fromImage(WhiteToTransparent(picture.toImage()));
}

}  // namespace

CPicButton::CPicButton(QWidget* parent) : QAbstractButton(parent) {
    setFocusPolicy(Qt::NoFocus);
}

void CPicButton::SetPicture(const QPixmap& picture) {
    m_picture = Transparent(picture);
    update();
}

void CPicButton::SetMark(const QPixmap& mark) {
    m_mark = Transparent(mark);
    update();
}

QSize CPicButton::sizeHint() const {
    return {128, 128};
}

void CPicButton::paintEvent(QPaintEvent* /*event*/) {
    if (m_picture.isNull()) {
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawPixmap(rect(), m_picture);
    if (!m_mark.isNull()) {
        painter.drawPixmap(rect(), m_mark);
    }
}

CCardOrderButton::CCardOrderButton(int number, QWidget* parent)
    : CPicButton(parent), m_number(number) {}

}  // namespace qmv::ui
