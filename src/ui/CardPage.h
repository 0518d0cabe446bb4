#pragma once

#include <QString>

#include <functional>
#include <vector>

#include "ui/ConfigPage.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace qmv::ui {

class CardDetailDialog;

// Page "3.Card and Device": the card test list and the card test options
// (CardTestSettings). The left list is the card test list in test order, the
// right one the card types that can be added; the card-detail dialog edits
// the entries' details beside the page.
//
// Every change the operator makes goes into the fields at once, so that an
// activation, which shows the fields again, never drops an edit.
class CardPage : public ConfigPage {
    Q_OBJECT

public:
    // Asks the operator for a file or a folder: (start folder) -> the chosen
    // path, or an empty text when the operator cancels.
    using PathPicker = std::function<QString(const QString& startDir)>;

    // The wait time the operator can type, in seconds.
    static constexpr int kMinWaitTime = 4;
    static constexpr int kMaxWaitTime = 255;

    explicit CardPage(CStationSettings& settings, QWidget* parent = nullptr);
    ~CardPage() override;

    QString Title() const override;
    void Activate(bool first) override;
    void Accept() override;
    void Reject() override;

    // Replace the file and folder dialogs of the two "..." buttons.
    void SetFilePicker(PathPicker picker) { m_pickFile = std::move(picker); }
    void SetFolderPicker(PathPicker picker) { m_pickFolder = std::move(picker); }

    struct Controls {
        QListWidget* testList = nullptr;
        QListWidget* typeList = nullptr;
        QLabel* typeLabel = nullptr;
        QPushButton* add = nullptr;     // "<<"
        QPushButton* remove = nullptr;  // ">>"
        QPushButton* up = nullptr;
        QPushButton* down = nullptr;
        QPushButton* detail = nullptr;
        QCheckBox* waitRemove = nullptr;
        QLabel* waitTimeLabel = nullptr;
        QLineEdit* waitTime = nullptr;
        QLabel* waitTimeError = nullptr;
        QCheckBox* burning = nullptr;
        QCheckBox* quickFormat = nullptr;
        QLabel* formatLabelLabel = nullptr;
        QLineEdit* formatLabel = nullptr;
        QLabel* formatLabelError = nullptr;  // the rule, while the label breaks it
        QCheckBox* copyFile = nullptr;
        QPushButton* browseFile = nullptr;
        QCheckBox* copyDir = nullptr;
        QPushButton* browseDir = nullptr;
        QLineEdit* copyPath = nullptr;
        QCheckBox* detailType = nullptr;
        QCheckBox* checkCapacity = nullptr;
    };
    const Controls& Widgets() const { return m_c; }
    // The card-detail dialog, once the page has made it.
    QWidget* DetailDialog() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void Build();
    void ApplyHelpTexts();
    void MakeDetailDialog();

    void UpdateFields();
    void UpdateControls();
    void UpdateStates();
    void FillTypeList();
    // The card test list into the left list, with these rows selected.
    void FillTestList(const std::vector<int>& selected);
    std::vector<int> SelectedTestRows() const;

    void OnWaitTimeEdited();
    void OnBurnOrFormatClicked();
    void OnCopyClicked(bool file);
    void OnBrowse(bool file);
    void OnAdd();
    void OnRemove();
    void OnMove(bool up);
    void OnDetail();
    void OnDetailHidden();
    void OnDetailEntriesChanged();

    Controls m_c;
    CardDetailDialog* m_detail = nullptr;
    bool m_detailShown = false;
    PathPicker m_pickFile;
    PathPicker m_pickFolder;
};

// The text of a card test entry in the lists: its card type name, and
// ".<lun>" when the entry tests a fixed logical unit ('SD.1').
QString CardEntryText(int32_t cardType, uint8_t lun);

}  // namespace qmv::ui
