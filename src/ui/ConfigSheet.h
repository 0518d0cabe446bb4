#pragma once

#include <QDialog>

#include <functional>
#include <vector>

#include "ui/ConfigPage.h"

class QPushButton;
class QTabWidget;

namespace qmv::ui {

class ModePage;

// Makes one page of the sheet over the station's settings.
using ConfigPageFactory = std::function<ConfigPage*(CStationSettings&, QWidget* parent)>;

// The station's pages, in their order: "QMV Mode", "1.EFUSE/FLASH/EEPROM",
// "2.Firmware Information", "3.Card and Device".
std::vector<ConfigPageFactory> StationConfigPages();

// "QMV Config": one tab per page, OK, Cancel and Apply. A page is activated
// each time its tab is shown, the first time in a showing with `first` set;
// OK and Apply make every page activated in this showing take its controls
// and save itself into the settings store, Cancel makes those pages reload
// themselves from the store. A wrong or cancelled password at opening closes
// the sheet as cancelled.
class ConfigSheet : public QDialog {
    Q_OBJECT

public:
    explicit ConfigSheet(CStationSettings& settings, QWidget* parent = nullptr,
                         const std::vector<ConfigPageFactory>& pages = StationConfigPages());

    int PageCount() const { return static_cast<int>(m_pages.size()); }
    ConfigPage* Page(int index) const { return m_pages.at(static_cast<size_t>(index)); }
    // The "QMV Mode" page, if the sheet has one.
    ModePage* Mode() const { return m_mode; }
    QTabWidget* Tabs() const { return m_tabs; }
    QPushButton* OkButton() const { return m_ok; }
    QPushButton* CancelButton() const { return m_cancel; }
    QPushButton* ApplyButton() const { return m_apply; }
    // Whether the page was activated in this showing.
    bool WasActivated(int index) const { return m_activated.at(static_cast<size_t>(index)); }

public slots:
    void accept() override;
    void reject() override;
    void done(int result) override;
    // The activated pages take their controls and save themselves; the
    // sheet stays open.
    void Apply();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void ActivatePage(int index);
    void RefreshOtherPages(const ConfigPage* source);

    CStationSettings& m_settings;
    QTabWidget* m_tabs = nullptr;
    QPushButton* m_ok = nullptr;
    QPushButton* m_cancel = nullptr;
    QPushButton* m_apply = nullptr;
    std::vector<ConfigPage*> m_pages;
    std::vector<bool> m_activated;
    ModePage* m_mode = nullptr;
    bool m_bShowing = false;  // between the first show and the close
};

}  // namespace qmv::ui
