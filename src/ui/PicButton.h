#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QPixmap>
#include <QString>

namespace qmv::ui {

// An owner-drawn button that shows one picture as large as its rectangle
// allows without changing the picture's shape (centred), pure white
// transparent, and an optional mark picture (PASS or FAIL) over it the same
// way. Without a picture it draws nothing: the parent shows.
//
// A picture drawn small (a row of eight result panels) gets its caption (the
// card's name, PASS, FAIL) beside it, or below it in a narrow button, in
// letters that read at a metre. A current step has a frame around it.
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

    // The words shown with a small picture; empty: none.
    void SetCaption(const QString& caption, const QColor& colour = QColor(32, 32, 32));
    const QString& Caption() const { return m_caption; }

    // Whether the button is the step the operator is at.
    void SetCurrent(bool current);
    bool IsCurrent() const { return m_bCurrent; }

    // Where the picture is drawn, and the caption (empty when it is not
    // shown), in the button's coordinates.
    QRect PictureRect() const;
    QRect CaptionRect() const;

    QSize sizeHint() const override;

    // Below this size (pixels) a picture shows its caption.
    static constexpr int kCaptionBelow = 160;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // The picture's and the caption's places in the button.
    void Layout(QRect& picture, QRect& caption) const;
    // `source` at `size`, from `cache` when it has that size already.
    static const QPixmap& Scaled(const QPixmap& source, const QSize& size, QPixmap& cache);

    QPixmap m_picture;
    qint64 m_nPictureKey = 0;  // of the picture as it was given
    QPixmap m_mark;
    QPixmap m_scaledPicture;  // as last drawn
    QPixmap m_scaledMark;
    QString m_caption;
    QColor m_captionColour;
    bool m_bCurrent = false;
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

// The caption of a guidance picture: a card's own name for the insert and
// remove pictures of a card type ("SD", "MSPRO"); empty for the others, whose
// drawing says all.
QString PictureCaption(int number);

}  // namespace qmv::ui
