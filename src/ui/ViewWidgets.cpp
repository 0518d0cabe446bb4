#include "ui/ViewWidgets.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QStyle>
#include <QStyleFactory>
#include <QTextBlock>
#include <QTextCursor>

#include <algorithm>
#include <array>

#include "config/StationSettings.h"
#include "log/ResultText.h"
#include "log/StringTable.h"
#include "platform/Messages.h"
#include "ui/BmpPic.h"
#include "ui/DialogText.h"
#include "ui/PicButton.h"
#include "ui/UiEvents.h"
#include "views/ViewIds.h"

namespace qmv::ui {

namespace {

constexpr uint32_t IDS_PANEL_FONT = 42210;
constexpr int kPanelPointSize = 10;

// Picture panel layout: square pictures 10 apart and from the edges.
constexpr int kCardMargin = 10;
constexpr int32_t kSimpleMode = 0;
// "Stopped — press Restart (Ctrl+R) to test again"
constexpr uint32_t IDS_STOPPED_STATUS = 46301;

QString FromUtf8(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString FromUtf16(const std::u16string& text) {
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

// Is this event a station message? Handles it on the view and says so.
bool DispatchStationEvent(QEvent* event, StationView& view) {
    if (event->type() != StationEvent::EventType()) {
        return false;
    }
    view.Handle(static_cast<StationEvent*>(event)->Message());
    return true;
}

QStyle* PlainScrollBarStyle() {
    static QPointer<QStyle> style;
    if (style.isNull() && qApp != nullptr) {
        style = QStyleFactory::create(QStringLiteral("Windows"));
        if (style != nullptr) {
            style->setParent(qApp);
        }
    }
    return style.data();
}

QTextEdit* MakeTextBox(QTextEdit* box, const QColor& colour) {
    box->setReadOnly(true);
    box->setUndoRedoEnabled(false);
    box->setLineWrapMode(QTextEdit::NoWrap);
    box->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The scroll bars are drawn again at every line a panel gets; the plain
    // style draws them for a fraction of what the shaded one costs, which is
    // most of what the window spends on a reader's test.
    if (QStyle* plain = PlainScrollBarStyle()) {
        box->verticalScrollBar()->setStyle(plain);
        box->horizontalScrollBar()->setStyle(plain);
    }
    box->setFont(PanelFont());
    QPalette p = box->palette();
    p.setColor(QPalette::Text, colour);
    box->setPalette(p);
    return box;
}

// The tree's icons, 16 x 16, drawn once.
enum TreeIcon { kIconPcie, kIconWarning, kIconHub, kIconPort, kIconPortOff, kIconPass, kIconFail };

QIcon DrawTreeIcon(int which) {
    QPixmap pm(16, 16);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const auto usb = [&p](const QColor& c, QRectF r) {
        p.setPen(QPen(c, 1.6));
        const qreal cx = r.center().x();
        p.drawLine(QPointF(cx, r.top() + 2), QPointF(cx, r.bottom() - 1));
        p.drawLine(QPointF(cx, r.center().y()), QPointF(r.left() + 1, r.center().y() - 2));
        p.drawLine(QPointF(cx, r.center().y() + 2), QPointF(r.right() - 1, r.center().y()));
        p.setBrush(c);
        p.drawEllipse(QPointF(cx, r.bottom() - 1), 1.6, 1.6);
        p.drawPolygon(QPolygonF(
            {QPointF(cx - 2, r.top() + 3), QPointF(cx + 2, r.top() + 3), QPointF(cx, r.top())}));
    };
    const auto letter = [&p](const QColor& bg, const QString& text) {
        p.setPen(Qt::NoPen);
        p.setBrush(bg);
        p.drawRoundedRect(QRectF(0.5, 0.5, 15, 15), 3, 3);
        QFont f("DejaVu Sans");
        f.setBold(true);
        f.setPixelSize(12);
        p.setFont(f);
        p.setPen(Qt::white);
        p.drawText(QRect(0, 0, 16, 16), Qt::AlignCenter, text);
    };
    switch (which) {
        case kIconPcie:
            usb(QColor(200, 30, 30), QRectF(0, 0, 8, 16));
            usb(QColor(30, 60, 200), QRectF(8, 0, 8, 16));
            break;
        case kIconWarning:
            letter(QColor(230, 160, 0), "!");
            break;
        case kIconHub: {
            QFont f("DejaVu Sans");
            f.setBold(true);
            f.setPixelSize(7);
            p.setFont(f);
            p.setPen(QColor(30, 30, 30));
            p.drawText(QRect(0, 0, 16, 9), Qt::AlignCenter, "HUB");
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(30, 60, 200));
            p.drawRect(QRectF(1, 10, 14, 4));
            break;
        }
        case kIconPort:
            usb(QColor(30, 60, 200), QRectF(2, 0, 12, 16));
            break;
        case kIconPortOff:
            usb(QColor(30, 60, 200), QRectF(2, 0, 12, 16));
            p.setPen(QPen(QColor(220, 0, 0), 2));
            p.drawLine(QPointF(2, 2), QPointF(14, 14));
            p.drawLine(QPointF(14, 2), QPointF(2, 14));
            break;
        case kIconPass:
            letter(QColor(0, 150, 0), "P");
            break;
        case kIconFail:
            letter(QColor(210, 0, 0), "E");
            break;
        default:
            break;
    }
    return QIcon(pm);
}

const QIcon& TreeIconOf(int which) {
    static const std::array<QIcon, 7> icons = [] {
        std::array<QIcon, 7> all;
        for (int i = 0; i < 7; ++i) {
            all[static_cast<size_t>(i)] = DrawTreeIcon(i);
        }
        return all;
    }();
    return icons[static_cast<size_t>(std::clamp(which, 0, 6))];
}

}  // namespace

QColor PanelColour(int index) {
    static constexpr std::array<std::array<int, 3>, 8> kColours = {{{0, 128, 128},
                                                                    {0, 128, 235},
                                                                    {128, 0, 128},
                                                                    {100, 72, 100},
                                                                    {235, 108, 172},
                                                                    {235, 128, 64},
                                                                    {128, 128, 0},
                                                                    {0, 128, 64}}};
    const auto& c = kColours[static_cast<size_t>(std::clamp(index, 0, 7))];
    return QColor(c[0], c[1], c[2]);
}
QColor SummaryColour() {
    return QColor(128, 0, 0);
}
QColor ConfigColour() {
    return QColor(128, 0, 0);
}
QColor PassMarkColour() {
    return QColor(138, 244, 138);
}
QColor FailMarkColour() {
    return QColor(244, 138, 138);
}
QColor PassCaptionColour() {
    return QColor(0, 140, 0);
}
QColor FailCaptionColour() {
    return QColor(210, 0, 0);
}

QFont PanelFont() {
    QFont font(FromUtf8(LoadText(IDS_PANEL_FONT)));
    // A face the system lacks falls back to a fixed-width one that has the
    // language's glyphs.
    font.setStyleHint(QFont::TypeWriter);
    font.setBold(true);
    font.setPointSize(kPanelPointSize);
    return font;
}

void ShowMarkedText(QTextEdit& box, const std::u16string& text, const std::vector<TextMark>& marks,
                    const QColor& colour) {
    ShowMarkedTextFrom(box, text, marks, colour, 0);
}

void ShowMarkedTextFrom(QTextEdit& box, const std::u16string& text,
                        const std::vector<TextMark>& marks, const QColor& colour, size_t from) {
    const QString all = FromUtf16(text);
    QTextDocument* doc = box.document();
    // The model counts a line break as one character, as the document does;
    // a carriage return is not shown and takes no place there.
    const auto docPos = [&all](qsizetype modelPos) {
        return static_cast<int>(modelPos - all.left(modelPos).count(QChar('\r')));
    };
    const qsizetype start = std::min<qsizetype>(static_cast<qsizetype>(from), all.size());
    const int docStart = std::min(docPos(start), doc->characterCount() - 1);
    QTextCursor cursor(doc);
    cursor.setPosition(docStart);
    cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    QString tail = all.mid(start);
    tail.remove(QChar('\r'));
    const bool marked = std::any_of(marks.begin(), marks.end(), [start](const TextMark& m) {
        return static_cast<qsizetype>(m.end) > start;
    });
    QString shown = cursor.selectedText();
    shown.replace(QChar::ParagraphSeparator, QChar('\n'));
    if (!marked && shown == tail && docStart == docPos(start)) {
        return;  // nothing changed: nothing is drawn again
    }
    // Only the changed end of the text is replaced; the lines before it stay
    // as they are, and only they are laid out and drawn again.
    cursor.beginEditBlock();
    cursor.removeSelectedText();
    QTextCharFormat plain;
    plain.setForeground(colour);
    plain.setFont(box.font());
    QTextCharFormat pass = plain;
    pass.setBackground(PassMarkColour());
    QTextCharFormat fail = plain;
    fail.setBackground(FailMarkColour());
    qsizetype at = start;
    const auto put = [&](qsizetype end, const QTextCharFormat& format) {
        if (end > at) {
            QString piece = all.mid(at, end - at);
            piece.remove(QChar('\r'));
            cursor.insertText(piece, format);
            at = end;
        }
    };
    std::vector<TextMark> sorted = marks;
    std::sort(sorted.begin(), sorted.end(),
              [](const TextMark& a, const TextMark& b) { return a.begin < b.begin; });
    for (const TextMark& m : sorted) {
        const auto begin =
            std::clamp<qsizetype>(static_cast<qsizetype>(m.begin), start, all.size());
        const auto end = std::clamp<qsizetype>(static_cast<qsizetype>(m.end), start, all.size());
        if (end <= begin) {
            continue;
        }
        put(begin, plain);
        put(end, m.kind == TextMark::Kind::Pass ? pass : fail);
    }
    put(all.size(), plain);
    cursor.endEditBlock();
    QScrollBar* bar = box.verticalScrollBar();
    if (bar->value() != bar->maximum()) {
        bar->setValue(bar->maximum());
    }
}

// ------------------------------------------------------------ text box

InputTextBox::InputTextBox(QWidget* parent) : QTextEdit(parent) {}

void InputTextBox::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        emit Typed(u'\r');
    } else {
        for (const QChar c : event->text()) {
            if (c.unicode() >= 0x20 || c.unicode() == 0x0A) {
                emit Typed(c.unicode());
            }
        }
    }
    // Read-only: the default handling moves the caret and scrolls only.
    QTextEdit::keyPressEvent(event);
}

// ------------------------------------------------------------ result panel

ResultPanel::ResultPanel(int index, views::ViewHost& host, const CBmpPic& pictures, QWidget* parent)
    : QWidget(parent),
      m_host(host),
      m_pictures(pictures),
      m_model(index),
      m_text(new InputTextBox(this)),
      m_picture(new CPicButton(this)) {
    setObjectName(QString("resultPanel%1").arg(index));
    MakeTextBox(m_text, PanelColour(index));
    m_picture->setFocusPolicy(Qt::NoFocus);
    connect(m_text, &InputTextBox::Typed, this, [this](char16_t key) {
        m_model.OnMessage(Msg{views::WM_CHAR, key, 0}, m_host);
    });
    m_model.Text().SetListener([this](const CResultText&, size_t from) { Render(from); });
}

bool ResultPanel::event(QEvent* event) {
    return DispatchStationEvent(event, *this) || QWidget::event(event);
}

void ResultPanel::Handle(const Msg& msg) {
    m_model.OnMessage(msg, m_host);
    if (msg.message == WM_RESULT_INPUT_FOCUS) {
        if (QWidget* frame = window()) {
            frame->activateWindow();
        }
        m_text->setFocus(Qt::OtherFocusReason);
    }
    ShowPicture();
    if (m_hook) {
        m_hook(m_model.Index(), msg);
    }
}

void ResultPanel::ShowPicture() {
    const int picture = m_model.Picture();
    if (picture == m_shownPicture) {
        return;
    }
    m_shownPicture = picture;
    if (picture == views::ResultPanelModel::kPicturePass) {
        m_picture->SetPicture(m_pictures.Pass());
        m_picture->SetCaption(QStringLiteral("PASS"), PassCaptionColour());
    } else if (picture == views::ResultPanelModel::kPictureFail) {
        m_picture->SetPicture(m_pictures.Fail());
        m_picture->SetCaption(QStringLiteral("FAIL"), FailCaptionColour());
    } else {
        m_picture->SetPicture(m_pictures.Guidance(picture));
        m_picture->SetCaption(PictureCaption(picture));
    }
}

void ResultPanel::ShowStopped() {
    if (!m_model.IsVisible()) {
        return;
    }
    m_model.Stopped();
    ShowPicture();
}

void ResultPanel::SetShown(bool shown) {
    m_model.SetVisible(shown);
    setVisible(shown);
}

void ResultPanel::Render(size_t from) {
    const CResultText& t = m_model.Text();
    ShowMarkedTextFrom(*m_text, t.Text(), t.Marks(), PanelColour(m_model.Index()), from);
}

void ResultPanel::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const int w = width();
    const int h = height();
    m_text->setGeometry(0, 0, w - w / 3, h);
    m_picture->setGeometry(w - w / 3, 0, w / 3, h);
}

// ------------------------------------------------------------ text views

TextView::TextView(views::ViewHost& host, const QColor& colour, QWidget* parent)
    : QWidget(parent), m_host(host), m_text(new QTextEdit(this)) {
    MakeTextBox(m_text, colour);
}

bool TextView::event(QEvent* event) {
    return DispatchStationEvent(event, *this) || QWidget::event(event);
}

void TextView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    m_text->setGeometry(rect());
}

SummaryPanel::SummaryPanel(views::ViewHost& host, QWidget* parent)
    : TextView(host, SummaryColour(), parent) {
    setObjectName("summaryPanel");
    m_model.Summary().SetListener([this](const CSummaryText& s, size_t from) {
        ShowMarkedTextFrom(*m_text, s.Text(), s.Marks(), SummaryColour(), from);
    });
    m_text->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_text, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        QMenu* menu = MakeContextMenu();
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(m_text->viewport()->mapToGlobal(at));
    });
}

QMenu* SummaryPanel::MakeContextMenu() {
    QMenu* menu = m_text->createStandardContextMenu();
    if (m_reportAction != nullptr) {
        menu->addSeparator();
        menu->addAction(m_reportAction);
    }
    return menu;
}

int SummaryPanel::FullHeight() const {
    // Header (two lines), a blank, the counters, a blank, the times; more if
    // the text ever has more.
    constexpr int kSummaryLines = 6;
    const QTextDocument* doc = m_text->document();
    const int lines = std::max(kSummaryLines, doc->blockCount());
    const QFontMetrics metrics(m_text->font());
    int height = lines * metrics.lineSpacing() + 2 * static_cast<int>(doc->documentMargin()) +
                 2 * m_text->frameWidth() + 2;
    if (doc->idealWidth() > m_text->viewport()->width()) {
        height += m_text->horizontalScrollBar()->sizeHint().height();
    }
    return height;
}

void SummaryPanel::Handle(const Msg& msg) {
    m_model.OnMessage(msg, m_host);
}

void SummaryPanel::SetShown(bool shown) {
    m_model.SetVisible(shown);
    setVisible(shown);
}

ConfigSummaryView::ConfigSummaryView(views::ViewHost& host, QWidget* parent)
    : TextView(host, ConfigColour(), parent) {
    setObjectName("configSummary");
}

void ConfigSummaryView::Handle(const Msg& msg) {
    if (msg.message != WM_CONFIGVIEW_REFRESH) {
        return;
    }
    m_model.Refresh(m_host.Settings());
    m_text->setFont(PanelFont());
    ShowMarkedText(*m_text, QString::fromStdString(m_model.Text()).toStdU16String(), {},
                   ConfigColour());
    m_text->moveCursor(QTextCursor::Start);
}

void ConfigSummaryView::SetShown(bool shown) {
    m_model.SetVisible(shown);
    setVisible(shown);
}

// ------------------------------------------------------------ device tree

DeviceTreeView::DeviceTreeView(views::ViewHost& host, QWidget* parent)
    : QTreeWidget(parent), m_host(host) {
    setObjectName("deviceTree");
    setHeaderHidden(true);
    setRootIsDecorated(true);
    setIconSize(QSize(16, 16));
    setUniformRowHeights(true);
}

bool DeviceTreeView::event(QEvent* event) {
    return DispatchStationEvent(event, *this) || QTreeWidget::event(event);
}

void DeviceTreeView::Handle(const Msg& msg) {
    m_model.OnMessage(msg, m_host);
    Rebuild();
}

void DeviceTreeView::Rebuild() {
    // The tree is small (a few hubs of up to 15 ports): drawn anew from the
    // model, keeping the selection by item handle.
    uint32_t selected = 0;
    if (QTreeWidgetItem* cur = currentItem()) {
        selected = cur->data(0, Qt::UserRole).toUInt();
    }
    setUpdatesEnabled(false);
    clear();
    const auto make = [this, selected](const views::DeviceTreeModel::Item& item,
                                       QTreeWidgetItem* w) {
        w->setText(0, QString::fromStdString(item.text));
        w->setToolTip(0, w->text(0));
        w->setIcon(0, TreeIconOf(item.icon));
        w->setData(0, Qt::UserRole, item.handle);
        const int panel = m_model.PanelColourOf(item.handle, m_host);
        w->setForeground(0, panel >= 0 ? PanelColour(panel) : QColor(Qt::black));
        if (item.handle == selected) {
            setCurrentItem(w);
        }
    };
    for (const views::DeviceTreeModel::Item& root : m_model.Roots()) {
        auto* r = new QTreeWidgetItem(this);
        make(root, r);
        for (const views::DeviceTreeModel::Item& child : root.children) {
            make(child, new QTreeWidgetItem(r));
        }
        r->setExpanded(root.expanded);
    }
    setUpdatesEnabled(true);
    if (m_onTooNarrow && NeededWidth() > width()) {
        m_onTooNarrow();
    }
}

int DeviceTreeView::NeededWidth() const {
    // The items (with their indentation and icons), the frame, and the
    // scroll bar when it shows; from the texts, without laying the tree out.
    const QFontMetrics metrics(font());
    int items = 0;
    for (int r = 0; r < topLevelItemCount(); ++r) {
        const QTreeWidgetItem* root = topLevelItem(r);
        items = std::max(
            items, indentation() + iconSize().width() + metrics.horizontalAdvance(root->text(0)));
        for (int c = 0; c < root->childCount(); ++c) {
            items = std::max(items, 2 * indentation() + iconSize().width() +
                                        metrics.horizontalAdvance(root->child(c)->text(0)));
        }
    }
    int width = items + 16 + 2 * frameWidth();
    if (verticalScrollBar()->isVisible()) {
        width += verticalScrollBar()->width();
    }
    return width;
}

// ------------------------------------------------------------ picture panel

PicturePanel::PicturePanel(int index, const CBmpPic& pictures, std::function<int32_t()> detectMode,
                           QWidget* parent)
    : QWidget(parent), m_index(index), m_pictures(pictures), m_detectMode(std::move(detectMode)) {
    setObjectName(QString("picturePanel%1").arg(index));
    setAutoFillBackground(true);
}

bool PicturePanel::event(QEvent* event) {
    return DispatchStationEvent(event, *this) || QWidget::event(event);
}

void PicturePanel::Handle(const Msg& msg) {
    const bool readerDone = m_model.EndsReader(m_detectMode(), msg);
    m_model.OnMessage(msg);
    if (msg.message == WM_PIC_CLEAR || msg.message == WM_PIC_ADD) {
        SetStopped(false);
    }
    Sync();
    if (m_hook) {
        m_hook(m_index, msg, readerDone);
    }
}

void PicturePanel::ShowStopped() {
    m_model.OnMessage(Msg{WM_PIC_CLEAR, 0, 0});
    SetStopped(true);
    Sync();
}

void PicturePanel::SetStopped(bool stopped) {
    if (stopped != m_bStopped) {
        m_bStopped = stopped;
        update();
    }
}

QRect PicturePanel::CellRect(int n, int count, const QSize& area) {
    if (count <= 0 || area.isEmpty()) {
        return {};
    }
    // The number of columns that gives the largest squares; the grid is
    // centred, in the order of the steps, rows of `columns`.
    int best = 0;
    int columns = 1;
    for (int c = 1; c <= count; ++c) {
        const int rows = (count + c - 1) / c;
        const int side = std::min((area.width() - (c + 1) * kCardMargin) / c,
                                  (area.height() - (rows + 1) * kCardMargin) / rows);
        if (side > best) {
            best = side;
            columns = c;
        }
    }
    best = std::max(best, 1);
    const int rows = (count + columns - 1) / columns;
    const int width = columns * best + (columns - 1) * kCardMargin;
    const int height = rows * best + (rows - 1) * kCardMargin;
    const int left = std::max(kCardMargin, (area.width() - width) / 2);
    const int top = std::max(kCardMargin, (area.height() - height) / 2);
    return QRect(left + (n % columns) * (best + kCardMargin),
                 top + (n / columns) * (best + kCardMargin), best, best);
}

void PicturePanel::Place() {
    const int count = static_cast<int>(m_buttons.size());
    for (int n = 0; n < count; ++n) {
        m_buttons[static_cast<size_t>(n)]->setGeometry(CellRect(n, count, size()));
    }
}

void PicturePanel::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    Place();
}

void PicturePanel::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    if (!m_bStopped) {
        return;
    }
    // A stopped station says so where the pictures were.
    QPainter painter(this);
    QFont font = PanelFont();
    font.setPixelSize(std::clamp(height() / 12, 14, 36));
    painter.setFont(font);
    painter.setPen(QColor(128, 0, 0));
    painter.drawText(rect().adjusted(kCardMargin, kCardMargin, -kCardMargin, -kCardMargin),
                     Qt::AlignCenter | Qt::TextWordWrap, TableText(IDS_STOPPED_STATUS));
}

void PicturePanel::Sync() {
    const auto& pics = m_model.Pictures();
    const size_t before = m_buttons.size();
    while (m_buttons.size() > pics.size()) {
        delete m_buttons.back();
        m_buttons.pop_back();
    }
    for (size_t n = 0; n < pics.size(); ++n) {
        if (n == m_buttons.size()) {
            auto* b = new CCardOrderButton(pics[n].number, this);
            b->setObjectName(QString("card%1").arg(n));
            b->setFocusPolicy(Qt::NoFocus);
            b->show();
            m_buttons.push_back(b);
        }
    }
    if (m_buttons.size() != before) {
        Place();
    }
    // Simple mode works through its steps in order: the first one not yet
    // passed is the one the operator is at. Random mode takes the cards in
    // any order, so no slot is the current one.
    const bool ordered = m_detectMode() == kSimpleMode;
    bool currentFound = false;
    for (size_t n = 0; n < pics.size(); ++n) {
        CCardOrderButton* b = m_buttons[n];
        using Mark = views::PicturePanelModel::Mark;
        b->SetNumber(pics[n].number);
        b->SetPicture(m_pictures.Guidance(pics[n].number));
        b->SetMark(pics[n].mark == Mark::Pass   ? m_pictures.Pass()
                   : pics[n].mark == Mark::Fail ? m_pictures.Fail()
                                                : QPixmap());
        b->SetCaption(PictureCaption(pics[n].number),
                      pics[n].mark == Mark::Pass   ? PassCaptionColour()
                      : pics[n].mark == Mark::Fail ? FailCaptionColour()
                                                   : QColor(32, 32, 32));
        const bool current = ordered && !currentFound && pics[n].mark != Mark::Pass;
        currentFound = currentFound || current;
        b->SetCurrent(current);
    }
}

}  // namespace qmv::ui
