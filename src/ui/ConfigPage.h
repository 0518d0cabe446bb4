#pragma once

#include <QString>
#include <QWidget>

namespace qmv {
struct CStationSettings;
}

namespace qmv::ui {

// One page of the configuration sheet. The page edits the live settings
// objects of the station (CStationSettings): the controls are filled from
// their fields, and the fields updated from the controls, in both
// directions, as the sheet asks.
class ConfigPage : public QWidget {
    Q_OBJECT

public:
    ConfigPage(CStationSettings& settings, QWidget* parent = nullptr)
        : QWidget(parent), m_settings(settings) {}

    // The tab's title ("QMV Mode", "1.EFUSE/FLASH/EEPROM", ...).
    virtual QString Title() const = 0;
    // Every activation of the page: the controls from the fields (values a
    // Load may have changed) and the enabled states. The first activation in
    // a showing of the sheet also fills the lists.
    virtual void Activate(bool first) = 0;
    // The fields from the controls (OK and Apply), then the page's settings
    // into the settings store.
    virtual void Accept() = 0;
    // Cancel: the page's settings again from the settings store.
    virtual void Reject() = 0;

protected:
    CStationSettings& m_settings;
};

}  // namespace qmv::ui
