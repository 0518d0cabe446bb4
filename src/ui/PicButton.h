#pragma once

#include <QAbstractButton>
#include <QPixmap>

namespace qmv::ui {

// An owner-drawn button that shows one picture scaled to its whole rectangle,
// pure white transparent, and an optional mark picture (PASS or FAIL) over
// it the same way. Without a picture it draws nothing: the parent shows.
class CPicButton : public QAbstractButton {
    Q_OBJECT

public:
    explicit CPicButton(QWidget* parent = nullptr);

    // A picture without an alpha channel has its white made transparent
    // here; the pictures of CBmpPic already have. A null pixmap: none.
    void SetPicture(const QPixmap& picture);
    const QPixmap& Picture() const { return m_picture; }

    // The mark drawn over the picture; a null pixmap: no mark.
    void SetMark(const QPixmap& mark);
    const QPixmap& Mark() const { return m_mark; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap m_picture;
    QPixmap m_mark;
};

// A picture of the picture panel: one test step, with the guidance picture
// number it was created for.
class CCardOrderButton : public CPicButton {
    Q_OBJECT

public:
    explicit CCardOrderButton(int number, QWidget* parent = nullptr);

    int Number() const { return m_number; }
    void SetNumber(int number) { m_number = number; }

private:
    int m_number;
};

}  // namespace qmv::ui
