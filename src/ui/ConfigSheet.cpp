#include "ui/ConfigSheet.h"

#include <QDialogButtonBox>
#include <QMessageBox>
#include <QPushButton>
#include <QShowEvent>
#include <QTabWidget>
#include <QVBoxLayout>

#include <cerrno>
#include <cstring>

#include "config/IniFile.h"
#include "config/SettingsStore.h"
#include "log/StringTable.h"
#include "ui/CardPage.h"
#include "ui/DialogText.h"
#include "ui/FirmwarePage.h"
#include "ui/ImagesPage.h"
#include "ui/ModePage.h"

namespace qmv::ui {

namespace {

constexpr uint32_t IDS_CONFIG_CAPTION = 42200;  // "QMV Config"

template <typename PageT>
ConfigPageFactory Make() {
    return [](CStationSettings& settings, QWidget* parent) -> ConfigPage* {
        return new PageT(settings, parent);
    };
}

}  // namespace

// The one place where the sheet's pages are listed.
std::vector<ConfigPageFactory> StationConfigPages() {
    return {Make<ModePage>(), Make<ImagesPage>(), Make<FirmwarePage>(), Make<CardPage>()};
}

ConfigSheet::ConfigSheet(CStationSettings& settings, QWidget* parent,
                         const std::vector<ConfigPageFactory>& pages)
    : QDialog(parent), m_settings(settings) {
    setObjectName("configSheet");
    const std::string_view caption = LoadText(IDS_CONFIG_CAPTION);
    setWindowTitle(QString::fromUtf8(caption.data(), static_cast<qsizetype>(caption.size())));

    m_tabs = new QTabWidget(this);
    m_tabs->setObjectName("configTabs");
    for (const ConfigPageFactory& make : pages) {
        ConfigPage* page = make(m_settings, m_tabs);
        m_pages.push_back(page);
        m_tabs->addTab(page, page->Title());
        if (auto* mode = qobject_cast<ModePage*>(page); mode != nullptr && m_mode == nullptr) {
            m_mode = mode;
            // The page's request is handled as a posted Cancel command.
            connect(mode, &ModePage::CancelRequested, this, &ConfigSheet::reject,
                    Qt::QueuedConnection);
            connect(mode, &ModePage::SettingsLoaded, this,
                    [this, mode] { RefreshOtherPages(mode); });
        }
    }
    m_activated.assign(m_pages.size(), false);

    auto* buttons = new QDialogButtonBox(
        QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Apply, this);
    m_ok = buttons->button(QDialogButtonBox::Ok);
    m_ok->setObjectName("ok");
    m_cancel = buttons->button(QDialogButtonBox::Cancel);
    m_cancel->setObjectName("cancel");
    m_apply = buttons->button(QDialogButtonBox::Apply);
    m_apply->setObjectName("apply");
    // The toolkit's own words would stay English.
    m_ok->setText(DialogText("OK"));
    m_cancel->setText(DialogText("Cancel"));
    m_apply->setText(DialogText("Apply"));
    connect(m_ok, &QPushButton::clicked, this, &ConfigSheet::accept);
    connect(m_cancel, &QPushButton::clicked, this, &ConfigSheet::reject);
    connect(m_apply, &QPushButton::clicked, this, &ConfigSheet::Apply);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_tabs);
    layout->addWidget(buttons);

    connect(m_tabs, &QTabWidget::currentChanged, this, [this](int index) {
        if (m_bShowing) {
            ActivatePage(index);
        }
    });
}

void ConfigSheet::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (m_bShowing || event->spontaneous()) {
        return;
    }
    m_bShowing = true;
    m_activated.assign(m_pages.size(), false);
    if (m_tabs->currentIndex() != 0 && !m_pages.empty()) {
        m_tabs->setCurrentIndex(0);  // activates it
    } else if (!m_pages.empty()) {
        ActivatePage(0);
    }
}

void ConfigSheet::ActivatePage(int index) {
    if (index < 0 || index >= PageCount()) {
        return;
    }
    const bool first = !m_activated[static_cast<size_t>(index)];
    m_activated[static_cast<size_t>(index)] = true;
    Page(index)->Activate(first);
}

void ConfigSheet::RefreshOtherPages(const ConfigPage* source) {
    // Values loaded from another file replace what the other pages show, so
    // that a later OK does not write their old controls back.
    for (int i = 0; i < PageCount(); ++i) {
        if (Page(i) != source && m_activated[static_cast<size_t>(i)]) {
            Page(i)->Activate(false);
        }
    }
}

void ConfigSheet::Apply() {
    for (int i = 0; i < PageCount(); ++i) {
        if (m_activated[static_cast<size_t>(i)]) {
            Page(i)->Accept();
        }
    }
    // Onto the disk at once: a station that is killed later keeps them.
    if (HasSettingsStore() && !SettingsStore().Save()) {
        const QString path = QString::fromStdString(SettingsStore().GetPath());
        QMessageBox::warning(
            this, DialogText("QMV Warning"),
            DialogText("Cannot save %s: %s", {path, QString::fromUtf8(std::strerror(errno))}));
    }
}

void ConfigSheet::accept() {
    Apply();
    QDialog::accept();
}

void ConfigSheet::reject() {
    if (!isVisible()) {
        return;  // already closed (a posted Cancel after another close)
    }
    for (int i = 0; i < PageCount(); ++i) {
        if (m_activated[static_cast<size_t>(i)]) {
            Page(i)->Reject();
        }
    }
    QDialog::reject();
}

void ConfigSheet::done(int result) {
    m_bShowing = false;
    QDialog::done(result);
}

}  // namespace qmv::ui
