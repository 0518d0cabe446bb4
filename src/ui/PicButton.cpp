#include "ui/PicButton.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <utility>
#include <vector>

#include "config/CardTypes.h"
#include "ui/BmpPic.h"

namespace qmv::ui {

namespace {

constexpr int kFrameWidth = 4;
const QColor kFrameColour(0, 110, 220);
constexpr int kMinCaptionPixels = 14;
constexpr int kMaxCaptionPixels = 44;

QPixmap Transparent(const QPixmap& picture) {
    if (picture.isNull() || picture.hasAlphaChannel()) {
        return picture;
    }
    return QPixmap::fromImage(WhiteToTransparent(picture.toImage()));
}

// The largest rectangle of the picture's shape inside `area`, centred.
QRect Fit(const QSize& picture, const QRect& area) {
    if (picture.isEmpty() || area.isEmpty()) {
        return {};
    }
    const QSize size = picture.scaled(area.size(), Qt::KeepAspectRatio);
    return QRect(area.x() + (area.width() - size.width()) / 2,
                 area.y() + (area.height() - size.height()) / 2, size.width(), size.height());
}

QFont CaptionFont(int pixels) {
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setBold(true);
    font.setPixelSize(std::clamp(pixels, kMinCaptionPixels, kMaxCaptionPixels));
    return font;
}

}  // namespace

CPicButton::CPicButton(QWidget* parent) : QAbstractButton(parent) {
    setFocusPolicy(Qt::NoFocus);
}

void CPicButton::SetPicture(const QPixmap& picture) {
    // The same picture again (every message of a panel sets it): nothing to
    // draw anew.
    if (picture.cacheKey() == m_nPictureKey || (picture.isNull() && m_picture.isNull())) {
        return;
    }
    m_nPictureKey = picture.cacheKey();
    m_picture = Transparent(picture);
    m_scaledPicture = QPixmap();
    update();
}

void CPicButton::SetMark(const QPixmap& mark) {
    if (mark.isNull() && m_mark.isNull()) {
        return;
    }
    m_mark = Transparent(mark);
    m_scaledMark = QPixmap();
    update();
}

void CPicButton::SetCaption(const QString& caption, const QColor& colour) {
    if (caption == m_caption && colour == m_captionColour) {
        return;
    }
    m_caption = caption;
    m_captionColour = colour;
    update();
}

void CPicButton::SetCurrent(bool current) {
    if (current == m_bCurrent) {
        return;
    }
    m_bCurrent = current;
    update();
}

QSize CPicButton::sizeHint() const {
    return {128, 128};
}

void CPicButton::Layout(QRect& picture, QRect& caption) const {
    caption = QRect();
    QRect area = rect();
    if (m_bCurrent) {
        area.adjust(kFrameWidth + 2, kFrameWidth + 2, -kFrameWidth - 2, -kFrameWidth - 2);
    }
    if (m_picture.isNull()) {
        picture = QRect();
        return;
    }
    picture = Fit(m_picture.size(), area);
    if (m_caption.isEmpty() || std::min(picture.width(), picture.height()) >= kCaptionBelow) {
        return;
    }
    if (area.width() >= area.height() * 2) {
        // Wide: the picture at the left of its square, the caption beside it.
        const int side = area.height();
        picture = Fit(m_picture.size(), QRect(area.x(), area.y(), side, side));
        caption = QRect(picture.right() + 1 + side / 10, area.y(),
                        area.right() - picture.right() - side / 10, area.height());
    } else {
        // Narrow or square: the caption in a strip under the picture.
        const int strip = std::clamp(area.height() / 5, kMinCaptionPixels + 4, kMaxCaptionPixels);
        picture = Fit(m_picture.size(), area.adjusted(0, 0, 0, -strip));
        caption = QRect(area.x(), area.bottom() - strip + 1, area.width(), strip);
    }
}

const QPixmap& CPicButton::Scaled(const QPixmap& source, const QSize& size, QPixmap& cache) {
    const QSize pixels = size * source.devicePixelRatio();
    if (!cache.isNull() && cache.size() == pixels) {
        return cache;
    }
    if (source.size() == pixels) {
        cache = source;
        return cache;
    }
    // The panels of a station have one size and show the same few pictures:
    // each is scaled once for all of them.
    struct Key {
        qint64 picture;
        QSize size;
        bool operator==(const Key&) const = default;
    };
    static std::vector<std::pair<Key, QPixmap>> shared;
    constexpr size_t kShared = 64;
    const Key key{source.cacheKey(), pixels};
    const auto it = std::find_if(shared.begin(), shared.end(),
                                 [&key](const auto& entry) { return entry.first == key; });
    if (it != shared.end()) {
        cache = it->second;
        return cache;
    }
    cache = source.scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (shared.size() >= kShared) {
        shared.erase(shared.begin());
    }
    shared.emplace_back(key, cache);
    return cache;
}

QRect CPicButton::PictureRect() const {
    QRect picture;
    QRect caption;
    Layout(picture, caption);
    return picture;
}

QRect CPicButton::CaptionRect() const {
    QRect picture;
    QRect caption;
    Layout(picture, caption);
    return caption;
}

void CPicButton::paintEvent(QPaintEvent* /*event*/) {
    if (m_picture.isNull() && !m_bCurrent) {
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setRenderHint(QPainter::Antialiasing);
    if (m_bCurrent) {
        // A frame and a light ground: the step stands out from a metre.
        painter.setPen(QPen(kFrameColour, kFrameWidth));
        QColor ground = kFrameColour;
        ground.setAlpha(36);
        painter.setBrush(ground);
        const qreal half = kFrameWidth / 2.0;
        painter.drawRoundedRect(QRectF(rect()).adjusted(half, half, -half, -half), 6, 6);
    }
    if (m_picture.isNull()) {
        return;
    }
    QRect picture;
    QRect caption;
    Layout(picture, caption);
    // Scaled once for its size, not at every paint: smooth scaling is the
    // dearest part of drawing a panel.
    painter.drawPixmap(picture.topLeft(), Scaled(m_picture, picture.size(), m_scaledPicture));
    if (!m_mark.isNull()) {
        const QRect mark = Fit(m_mark.size(), picture);
        painter.drawPixmap(mark.topLeft(), Scaled(m_mark, mark.size(), m_scaledMark));
    }
    if (!caption.isEmpty()) {
        const int pixels = caption.left() > picture.right()
                               ? std::min(caption.height() * 2 / 5, caption.width() / 3)
                               : caption.height() * 4 / 5;
        QFont font = CaptionFont(pixels);
        QFontMetrics metrics(font);
        // Smaller letters rather than a cut name.
        while (font.pixelSize() > kMinCaptionPixels &&
               metrics.horizontalAdvance(m_caption) > caption.width()) {
            font.setPixelSize(font.pixelSize() - 1);
            metrics = QFontMetrics(font);
        }
        painter.setFont(font);
        painter.setPen(m_captionColour);
        const Qt::Alignment align = caption.left() > picture.right()
                                        ? Qt::AlignLeft | Qt::AlignVCenter
                                        : Qt::AlignHCenter | Qt::AlignVCenter;
        painter.drawText(caption, static_cast<int>(align),
                         metrics.elidedText(m_caption, Qt::ElideRight, caption.width()));
    }
}

CCardOrderButton::CCardOrderButton(int number, QWidget* parent)
    : CPicButton(parent), m_number(number) {}

QString PictureCaption(int number) {
    int card = -1;
    if (number >= 0 && number <= 25) {
        card = number;  // insert
    } else if (number >= 42 && number <= 67) {
        card = number - 42;  // remove
    }
    if (card < 0) {
        return {};
    }
    const std::string_view name = CardTypeName(card);
    return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
}

}  // namespace qmv::ui
