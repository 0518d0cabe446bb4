#pragma once

#include <QWidget>

namespace qmv::ui {

// The start-up picture: a borderless window of the splash picture's size,
// centred over its owner, gone after a second. Only one at a time; none when
// the picture is missing.
class SplashWindow : public QWidget {
    Q_OBJECT

public:
    explicit SplashWindow(const QPixmap& picture, QWidget* owner);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap m_picture;
};

// Shows the splash of the station's picture folder over `owner`.
void ShowSplash(QWidget* owner);

}  // namespace qmv::ui
