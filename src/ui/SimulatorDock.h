#pragma once

// The simulator dock: the hubs, ports and readers of a simulated line, and the
// hands that change it (plug, unplug, insert, remove, the HID button, fault
// knobs), so that the station runs without hardware. Every change goes
// through the world model, as qmv-sim makes it.

#include <QDockWidget>
#include <QString>

class QWidget;

namespace qmv::ui {

// Whether this build has the simulated line (the world model is part of every
// build but the fuzzing one).
bool SimulatorDockAvailable();

// The simulator dock for the world in worldDir; null when this build has no
// simulated line.
QDockWidget* CreateSimulatorDock(const QString& worldDir, QWidget* parent);

}  // namespace qmv::ui

#if QMV_WITH_SIM_LINE

#include <QHash>
#include <QJsonObject>

#include <memory>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPoint;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;

namespace qmv::sim {
class World;
}

namespace qmv::ui {

class SimulatorDock : public QDockWidget {
    Q_OBJECT

public:
    SimulatorDock(const QString& worldDir, QWidget* parent);
    ~SimulatorDock() override;

public Q_SLOTS:
    // Reads the world and redraws the tree when the line changed. The dock
    // does it every half second while it is visible and after every action.
    void Refresh();

protected:
    void showEvent(QShowEvent* event) override;

private:
    // A USB port (hub and port) or a PCIe slot (slot above 0).
    struct Place {
        int hub = 0;
        int port = 0;
        int slot = 0;
        bool Valid() const { return slot > 0 || (hub > 0 && port > 0); }
    };

    void BuildControls();
    QWidget* BuildPlugPage();
    QWidget* BuildCardPage();
    QWidget* BuildButtonPage();
    void Rebuild(const QJsonObject& world);
    void AddHub(QTreeWidgetItem* parent, const QJsonObject& hub,
                const QHash<int, QJsonObject>& hubs);
    void AddReaderDetails(QTreeWidgetItem* item, const QJsonObject& reader);
    Place SelectedPlace() const;
    QString PlaceText(const Place& at) const;
    // The reader record of the world's last reading at a place; empty if none.
    QJsonObject ReaderAt(const Place& at) const;
    void SelectionChanged();
    void UpdateControls();
    void ShowContextMenu(const QPoint& pos);

    // Actions on the selected place.
    void PlugReader();
    void PlugDevice();
    void Unplug();
    void InsertCard();
    void RemoveCard();
    void SetButton(bool pressed);
    void InjectFault();
    void ClearFaults();
    // Shows what an action did (error "" ) or the world's answer, and reads the
    // world again.
    void Done(const std::string& error, const QString& success);
    void ShowStatus(const QString& text, bool error);

    std::unique_ptr<sim::World> m_world;
    QByteArray m_lastJson;
    bool m_readFailed = false;
    bool m_rebuilding = false;
    QHash<QString, QJsonObject> m_readers;  // by place key
    QHash<QString, bool> m_expanded;        // by expansion key, as the user left them
    QString m_cardLineKey;                  // the tree line the card choice last followed

    QTreeWidget* m_tree = nullptr;
    QLabel* m_target = nullptr;
    QTabWidget* m_tabs = nullptr;
    QLabel* m_status = nullptr;
    QTimer* m_timer = nullptr;

    QComboBox* m_model = nullptr;
    QPushButton* m_plugReader = nullptr;
    QLineEdit* m_usbId = nullptr;
    QComboBox* m_usbClass = nullptr;
    QPushButton* m_plugDevice = nullptr;
    QPushButton* m_unplug = nullptr;

    QComboBox* m_kind = nullptr;
    QCheckBox* m_wp = nullptr;
    QCheckBox* m_bad = nullptr;
    QPushButton* m_insert = nullptr;
    QComboBox* m_card = nullptr;
    QPushButton* m_remove = nullptr;

    QPushButton* m_button = nullptr;
    QComboBox* m_faultOp = nullptr;
    QSpinBox* m_failCount = nullptr;
    QPushButton* m_fault = nullptr;
    QPushButton* m_clearFaults = nullptr;
};

}  // namespace qmv::ui

#endif  // QMV_WITH_SIM_LINE
