#pragma once

#include <QDialog>

#include <cstdint>
#include <vector>

#include "config/CardTypes.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;

namespace qmv::ui {

// The per-card detail settings of the card test list ("Please Select one Card
// to config"): a modeless window beside page "3.Card and Device". Its list
// shows one line per entry of the card test list (multiple selection); the
// controls show the selected entries' details and every change goes at once
// into every selected entry. The dialog edits the list it was given, so its
// changes live as long as that list; the page's save writes them out.
class CardDetailDialog : public QDialog {
    Q_OBJECT

public:
    CardDetailDialog(std::vector<CardTestEntry>& cards, QWidget* parent);
    ~CardDetailDialog() override;

    // The list from the card test list, then the controls reset (nothing
    // selected, everything disabled). The page calls it before showing.
    void Reload();
    // Whether the page has a copy test (copy file or copy directory) on: only
    // then the speed thresholds of memory cards can be edited. Off until set;
    // takes effect at the next selection.
    void SetCopyTests(bool on) { m_bCopyTests = on; }
    bool CopyTests() const { return m_bCopyTests; }

signals:
    // An edit changed the selected entries.
    void EntriesChanged();
    // The operator closed the window (close button or Escape). The window is
    // not destroyed: the page hides it as its "Detail ..." button does. When
    // nobody listens, the window hides itself.
    void CloseRequested();

public slots:
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // The list beside the boxes of details, one builder per part; each
    // makes its controls and connects them.
    void BuildControls();
    void BuildList();
    QGroupBox* BuildMemoryBox();
    QGroupBox* BuildUsbBox();
    QGroupBox* BuildSpeedBox();
    QGroupBox* BuildHidBox();
    void FillList();
    void ResetControls();
    // The controls for the entries selected in the list.
    void ShowSelection();
    std::vector<size_t> SelectedEntries() const;
    // Applies `write` to every selected entry and tells the page.
    template <typename Write>
    void WriteSelected(Write write);

    void OnLunChosen(int index);
    void OnWpClicked(bool checked);
    void OnBusChosen(int index);
    void OnModeChosen(int index);
    void OnPortChosen(int index);
    void OnVidEdited(const QString& text);
    void OnPidEdited(const QString& text);
    void OnSpeedEdited(bool read, const QString& text);
    void OnSpeedFinished(bool read);
    void ShowSpeedMessage();
    void RequestClose();

    std::vector<CardTestEntry>& m_cards;
    bool m_bCopyTests = false;

    // Values of the speed edits last taken: an edit whose text is no integer
    // leaves them as they are.
    uint32_t m_nReadSpeed = 0;
    uint32_t m_nWriteSpeed = 0;
    // Message of each speed edit's text, empty while it is a valid integer.
    QString m_strReadError;
    QString m_strWriteError;

    QListWidget* m_list = nullptr;
    QComboBox* m_lun = nullptr;
    QCheckBox* m_wp = nullptr;
    QComboBox* m_bus = nullptr;
    QLabel* m_modeLabel = nullptr;
    QComboBox* m_mode = nullptr;
    QLabel* m_portLabel = nullptr;
    QComboBox* m_port = nullptr;
    QLineEdit* m_vid = nullptr;
    QLineEdit* m_pid = nullptr;
    QLineEdit* m_readSpeed = nullptr;
    QLineEdit* m_writeSpeed = nullptr;
    QLabel* m_speedMessage = nullptr;
    QComboBox* m_hid = nullptr;
};

}  // namespace qmv::ui
