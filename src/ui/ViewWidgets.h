#pragma once

#include <QColor>
#include <QFont>
#include <QTextEdit>
#include <QTreeWidget>
#include <QWidget>

#include <functional>
#include <vector>

#include "platform/PostTarget.h"
#include "views/ConfigSummary.h"
#include "views/DeviceTree.h"
#include "views/PicturePanel.h"
#include "views/ResultPanel.h"
#include "views/SummaryPanel.h"
#include "views/ViewHost.h"

class QAction;
class QMenu;
class QTextDocument;

namespace qmv {
class CResultText;
class CSummaryText;
struct TextMark;
}  // namespace qmv

namespace qmv::ui {

class CBmpPic;
class CCardOrderButton;
class CPicButton;

// The text colour of result panel `index` (0-7), of the summary panel and of
// the configuration summary, and the background of marked text.
QColor PanelColour(int index);
QColor SummaryColour();
QColor ConfigColour();
QColor PassMarkColour();
QColor FailMarkColour();
// The colours of the PASS and FAIL captions of small pictures.
QColor PassCaptionColour();
QColor FailCaptionColour();

// The font of the panels' texts: the string table's face (42210) for the
// language, bold, 10 points.
QFont PanelFont();

// Fills a text box with a text and its pass and fail marks, in the box's
// colour, and shows the end of it.
void ShowMarkedText(QTextEdit& box, const std::u16string& text, const std::vector<TextMark>& marks,
                    const QColor& colour);
// The same when the box shows the text as it was before a change from
// position `from` on (appended, or rewritten from there to the end): only
// that end of the box is replaced, and nothing when it reads the same.
void ShowMarkedTextFrom(QTextEdit& box, const std::u16string& text,
                        const std::vector<TextMark>& marks, const QColor& colour, size_t from);

// A view of the window: handles the station messages queued to it.
class StationView {
public:
    virtual ~StationView() = default;
    virtual void Handle(const Msg& msg) = 0;
};

// A read-only text box whose typed characters go to a result panel's worker
// while the panel's input flag is set (the panel decides).
class InputTextBox : public QTextEdit {
    Q_OBJECT

public:
    explicit InputTextBox(QWidget* parent = nullptr);

signals:
    void Typed(char16_t key);

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

// One result panel: the running result text of its worker's reader on the
// left two thirds, the big picture (a guidance picture or the verdict) on
// the right third; the text box takes the barcode and key answers.
class ResultPanel : public QWidget, public StationView {
    Q_OBJECT

public:
    ResultPanel(int index, views::ViewHost& host, const CBmpPic& pictures,
                QWidget* parent = nullptr);

    void Handle(const Msg& msg) override;
    void SetShown(bool shown);
    // The station was stopped: a shown panel says so at the end of its text
    // and its picture goes.
    void ShowStopped();
    // Called after each message has been handled.
    void SetHook(std::function<void(int panel, const Msg& msg)> hook) { m_hook = std::move(hook); }

    views::ResultPanelModel& Model() { return m_model; }
    InputTextBox* TextBox() const { return m_text; }
    CPicButton* PictureBox() const { return m_picture; }

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void Render(size_t from);
    void ShowPicture();

    views::ViewHost& m_host;
    const CBmpPic& m_pictures;
    views::ResultPanelModel m_model;
    InputTextBox* m_text;
    CPicButton* m_picture;
    int m_shownPicture = -2;
    std::function<void(int, const Msg&)> m_hook;
};

// A view that is one read-only text box filling it, in its own colour.
class TextView : public QWidget, public StationView {
    Q_OBJECT

public:
    TextView(views::ViewHost& host, const QColor& colour, QWidget* parent);

    QTextEdit* TextBox() const { return m_text; }

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

    views::ViewHost& m_host;
    QTextEdit* m_text;
};

// The summary panel: header, PASS and FAIL counts, times.
class SummaryPanel : public TextView {
    Q_OBJECT

public:
    SummaryPanel(views::ViewHost& host, QWidget* parent = nullptr);

    void Handle(const Msg& msg) override;
    void SetShown(bool shown);
    // The height that shows every line of the summary (header, counters,
    // times) without scrolling.
    int FullHeight() const;
    views::SummaryPanelModel& Model() { return m_model; }
    // The entry its context menu adds to the text box's own ("Report...").
    void SetReportAction(QAction* action) { m_reportAction = action; }
    // The context menu as it shows at a right click; the caller owns it.
    QMenu* MakeContextMenu();

private:
    views::SummaryPanelModel m_model;
    QAction* m_reportAction = nullptr;
};

// The configuration summary: what the station does to every reader.
class ConfigSummaryView : public TextView {
    Q_OBJECT

public:
    ConfigSummaryView(views::ViewHost& host, QWidget* parent = nullptr);

    void Handle(const Msg& msg) override;
    void SetShown(bool shown);

private:
    views::ConfigSummaryModel m_model;
};

// The device tree: hubs with their ports, readers and devices, PCIe readers,
// PASS and FAIL icons; a reader under test in its panel's colour.
class DeviceTreeView : public QTreeWidget, public StationView {
    Q_OBJECT

public:
    DeviceTreeView(views::ViewHost& host, QWidget* parent = nullptr);

    void Handle(const Msg& msg) override;
    const views::DeviceTreeModel& Model() const { return m_model; }
    // Draws the items again (the panels' readers may have changed).
    void Rebuild();
    // The width that shows every item whole.
    int NeededWidth() const;
    // Called after a rebuild that made the items wider than the tree.
    void SetOnTooNarrow(std::function<void()> call) { m_onTooNarrow = std::move(call); }

protected:
    bool event(QEvent* event) override;

private:
    views::ViewHost& m_host;
    views::DeviceTreeModel m_model;
    std::function<void()> m_onTooNarrow;
};

// The picture panel: one picture per test step in rows of four, each with
// its PASS or FAIL mark.
class PicturePanel : public QWidget, public StationView {
    Q_OBJECT

public:
    // `detectMode` reads `Detect Mode` of the live settings.
    PicturePanel(int index, const CBmpPic& pictures, std::function<int32_t()> detectMode,
                 QWidget* parent = nullptr);

    // Called after each message has been handled, with whether it ended a
    // Simple or Random reader's test (views::PicturePanelModel::EndsReader).
    void SetHook(std::function<void(int, const Msg&, bool readerDone)> hook) {
        m_hook = std::move(hook);
    }

    void Handle(const Msg& msg) override;
    const views::PicturePanelModel& Model() const { return m_model; }
    const std::vector<CCardOrderButton*>& Buttons() const { return m_buttons; }
    // The station was stopped: the pictures go and the panel says so, until
    // the pictures of the next start come.
    void ShowStopped();
    bool IsStopped() const { return m_bStopped; }

    // Where picture `n` of `count` stands in a panel of `area`: the squares
    // as large as the panel allows, in rows, 10 pixels apart and from the
    // edges, the grid centred.
    static QRect CellRect(int n, int count, const QSize& area);

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void Sync();
    void Place();
    void SetStopped(bool stopped);

    int m_index;
    const CBmpPic& m_pictures;
    views::PicturePanelModel m_model;
    std::vector<CCardOrderButton*> m_buttons;
    std::function<void(int, const Msg&, bool)> m_hook;
    std::function<int32_t()> m_detectMode;
    bool m_bStopped = false;
};

}  // namespace qmv::ui
