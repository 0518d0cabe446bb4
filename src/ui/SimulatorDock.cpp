#include "ui/SimulatorDock.h"

#if QMV_WITH_SIM_LINE

#include <QCheckBox>
#include <QColor>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QScrollBar>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <initializer_list>
#include <string>

#include "sim/CardKinds.h"
#include "sim/ReaderModels.h"
#include "sim/World.h"
#include "ui/DialogText.h"

namespace qmv::ui {

namespace {

constexpr int kRefreshMs = 500;

// What a tree item carries: the place it stands for (a port, a PCIe slot, or
// a line below a reader that acts on its reader), the key that finds it again
// after a redraw, the key under which its expansion is kept, and for a card
// line which card it is.
constexpr int kRoleKey = Qt::UserRole;
constexpr int kRoleHub = Qt::UserRole + 1;
constexpr int kRolePort = Qt::UserRole + 2;
constexpr int kRoleSlot = Qt::UserRole + 3;
constexpr int kRoleExpandKey = Qt::UserRole + 4;
constexpr int kRoleExpandDefault = Qt::UserRole + 5;
constexpr int kRoleCard = Qt::UserRole + 6;

// The card choices of the remove list (item data).
const QString kRemoveAll = QStringLiteral("all");
const QString kRemoveSmartCard = QStringLiteral("sc");
QString RemoveLun(int lun) {
    return QStringLiteral("lun%1").arg(lun);
}

QString PortKey(int hub, int port) {
    return QStringLiteral("h%1p%2").arg(hub).arg(port);
}
QString SlotKey(int slot) {
    return QStringLiteral("s%1").arg(slot);
}

QString Capacity(qint64 mb) {
    if (mb >= 1024 && mb % 1024 == 0) {
        return QStringLiteral("%1 GB").arg(mb / 1024);
    }
    return QStringLiteral("%1 MB").arg(mb);
}

QString ReaderText(const QJsonObject& r) {
    QString text = DialogText("reader %s (%s)", {r.value(QLatin1String("id")).toString(),
                                                 r.value(QLatin1String("model")).toString()});
    if (!r.value(QLatin1String("present")).toBool(true)) {
        text += DialogText(", resetting");
    } else if (r.value(QLatin1String("code")).toString() == QLatin1String("rom")) {
        text += DialogText(", ROM code");
    }
    return text;
}

// A card as a tree line (kind and flags) and in full (its tooltip).
QString CardText(const QJsonObject& card) {
    QString text = card.value(QLatin1String("kind")).toString();
    if (card.value(QLatin1String("wp")).toBool()) {
        text += DialogText(", WP");
    }
    if (card.value(QLatin1String("bad")).toBool()) {
        text += DialogText(", bad");
    }
    return text;
}
QString CardDetails(const QJsonObject& card) {
    QString text = card.value(QLatin1String("kind")).toString() + QStringLiteral(", ") +
                   Capacity(card.value(QLatin1String("capacity_mb")).toInteger());
    if (card.value(QLatin1String("wp")).toBool()) {
        text += DialogText(", write-protected");
    }
    if (card.value(QLatin1String("bad")).toBool()) {
        text += DialogText(", returns corrupted data");
    }
    return text;
}

// One fault knob ("read.fail" = 3) as a tree line and in full.
QString FaultText(const QString& knob, qint64 value, bool full) {
    const qsizetype dot = knob.lastIndexOf(QLatin1Char('.'));
    const QString op = knob.left(dot);
    const QString what = knob.mid(dot + 1);
    const QString n = QString::number(value);
    if (what == QLatin1String("fail")) {
        return full ? DialogText("The next %d calls of %s fail", {n, op})
                    : DialogText("Fault: %s ×%d", {op, n});
    }
    if (what == QLatin1String("delay_ms")) {
        return full ? DialogText("Every call of %s takes %d ms longer", {op, n})
                    : DialogText("Fault: %s +%d ms", {op, n});
    }
    if (what == QLatin1String("vanish_after")) {
        return full ? DialogText("The reader is unplugged after %d calls of %s", {n, op})
                    : DialogText("Fault: %s unplugs after %d", {op, n});
    }
    return DialogText("Fault: %s = %d", {knob, n});
}

QIcon LedIcon(bool on) {
    QPixmap pixmap(12, 12);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QColor(0x50, 0x50, 0x50));
    painter.setBrush(on ? QColor(0x2E, 0xC4, 0x40) : QColor(0xB8, 0xB8, 0xB8));
    painter.drawEllipse(1, 1, 10, 10);
    return QIcon(pixmap);
}

QTreeWidgetItem* NewItem(QTreeWidgetItem* parent, QTreeWidget* tree, const QString& text) {
    auto* item = parent != nullptr ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(tree);
    item->setText(0, text);
    item->setToolTip(0, text);
    return item;
}

void SetPlace(QTreeWidgetItem* item, int hub, int port, int slot, const QString& key) {
    item->setData(0, kRoleHub, hub);
    item->setData(0, kRolePort, port);
    item->setData(0, kRoleSlot, slot);
    item->setData(0, kRoleKey, key);
}

void SetExpansion(QTreeWidgetItem* item, const QString& key, bool byDefault) {
    item->setData(0, kRoleExpandKey, key);
    item->setData(0, kRoleExpandDefault, byDefault);
}

QTreeWidgetItem* FindKey(QTreeWidget* tree, const QString& key) {
    for (QTreeWidgetItemIterator it(tree); *it != nullptr; ++it) {
        if ((*it)->data(0, kRoleKey).toString() == key) {
            return *it;
        }
    }
    return nullptr;
}

// Lets a combo box stay narrow whatever its longest entry; the list it opens
// is as wide as its entries.
void KeepNarrow(QComboBox* combo, int chars) {
    combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    combo->setMinimumContentsLength(chars);
    combo->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QPushButton* NewButton(const QString& text, const QString& name, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(name);
    button->setAutoDefault(false);
    return button;
}

}  // namespace

SimulatorDock::SimulatorDock(const QString& worldDir, QWidget* parent)
    : QDockWidget(DialogText("Simulated line"), parent),
      m_world(std::make_unique<sim::World>(worldDir.toStdString())) {
    setObjectName(QStringLiteral("simulatorDock"));
    setAllowedAreas(Qt::LeftDockWidgetArea | Qt::RightDockWidgetArea);
    BuildControls();
    m_timer = new QTimer(this);
    m_timer->setInterval(kRefreshMs);
    connect(m_timer, &QTimer::timeout, this, [this] {
        if (isVisible()) {
            Refresh();
        }
    });
    m_timer->start();
    Refresh();
}

SimulatorDock::~SimulatorDock() = default;

void SimulatorDock::BuildControls() {
    auto* body = new QWidget(this);
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->setSpacing(4);

    m_tree = new QTreeWidget(body);
    m_tree->setObjectName(QStringLiteral("simTree"));
    m_tree->setAccessibleName(QStringLiteral("Hubs, ports and readers"));
    m_tree->setHeaderHidden(true);
    m_tree->setColumnCount(1);
    m_tree->setIndentation(14);
    m_tree->setUniformRowHeights(true);
    m_tree->setSelectionMode(QAbstractItemView::SingleSelection);
    m_tree->setContextMenuPolicy(Qt::CustomContextMenu);
    m_tree->setMinimumHeight(160);
    layout->addWidget(m_tree, 1);
    connect(m_tree, &QTreeWidget::currentItemChanged, this, [this] {
        if (!m_rebuilding) {
            SelectionChanged();
        }
    });
    connect(m_tree, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* item) {
        if (!m_rebuilding) {
            m_expanded[item->data(0, kRoleExpandKey).toString()] = true;
        }
    });
    connect(m_tree, &QTreeWidget::itemCollapsed, this, [this](QTreeWidgetItem* item) {
        if (!m_rebuilding) {
            m_expanded[item->data(0, kRoleExpandKey).toString()] = false;
        }
    });
    connect(m_tree, &QTreeWidget::customContextMenuRequested, this,
            &SimulatorDock::ShowContextMenu);

    m_target = new QLabel(body);
    m_target->setObjectName(QStringLiteral("simTarget"));
    m_target->setWordWrap(true);
    QFont bold = m_target->font();
    bold.setBold(true);
    m_target->setFont(bold);
    layout->addWidget(m_target);

    m_tabs = new QTabWidget(body);
    m_tabs->setObjectName(QStringLiteral("simActions"));
    m_tabs->setDocumentMode(true);
    m_tabs->setUsesScrollButtons(false);
    m_tabs->addTab(BuildPlugPage(), DialogText("Plug"));
    m_tabs->addTab(BuildCardPage(), DialogText("Cards"));
    m_tabs->addTab(BuildButtonPage(), DialogText("Button && faults"));
    m_tabs->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    layout->addWidget(m_tabs);

    m_status = new QLabel(body);
    m_status->setObjectName(QStringLiteral("simStatus"));
    m_status->setAccessibleName(QStringLiteral("Simulator status"));
    m_status->setWordWrap(true);
    m_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_status->setFrameShape(QFrame::StyledPanel);
    m_status->setMargin(3);
    m_status->setProperty("error", false);
    m_status->setText(DialogText("Select a port, then act on it below."));
    layout->addWidget(m_status);

    setWidget(body);
    SelectionChanged();
}

QWidget* SimulatorDock::BuildPlugPage() {
    auto* page = new QWidget;
    auto* grid = new QGridLayout(page);
    grid->setContentsMargins(4, 6, 4, 4);

    m_model = new QComboBox(page);
    m_model->setObjectName(QStringLiteral("simModel"));
    m_model->setAccessibleName(QStringLiteral("Reader model"));
    KeepNarrow(m_model, 8);
    m_plugReader = NewButton(DialogText("Plug reader"), QStringLiteral("simPlugReader"), page);
    auto* modelLabel = new QLabel(DialogText("Model"), page);
    modelLabel->setBuddy(m_model);
    grid->addWidget(modelLabel, 0, 0);
    grid->addWidget(m_model, 0, 1);
    grid->addWidget(m_plugReader, 0, 2);

    m_usbId = new QLineEdit(page);
    m_usbId->setObjectName(QStringLiteral("simUsbId"));
    m_usbId->setAccessibleName(QStringLiteral("USB vendor and product ID"));
    m_usbId->setPlaceholderText(QStringLiteral("VID:PID"));
    m_usbId->setToolTip(DialogText("Vendor and product ID in hexadecimal, such as 046d:0825"));
    m_usbId->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("[0-9A-Fa-f]{0,4}(:[0-9A-Fa-f]{0,4})?")), m_usbId));
    m_usbId->setMinimumWidth(m_usbId->fontMetrics().horizontalAdvance(QStringLiteral("0000:0000")) +
                             12);
    m_usbClass = new QComboBox(page);
    m_usbClass->setObjectName(QStringLiteral("simUsbClass"));
    m_usbClass->setAccessibleName(QStringLiteral("USB device class"));
    // Shown in the window's language; the world takes the class's own name.
    for (const char* cls : {"vendor", "video", "hid", "storage"}) {
        m_usbClass->addItem(DialogText(cls), QString::fromLatin1(cls));
    }
    KeepNarrow(m_usbClass, 3);
    m_plugDevice = NewButton(DialogText("Plug device"), QStringLiteral("simPlugDevice"), page);
    auto* usbLabel = new QLabel(QStringLiteral("USB"), page);
    usbLabel->setBuddy(m_usbId);
    auto* usbRow = new QHBoxLayout;
    usbRow->addWidget(m_usbId, 3);
    usbRow->addWidget(m_usbClass, 2);
    grid->addWidget(usbLabel, 1, 0);
    grid->addLayout(usbRow, 1, 1);
    grid->addWidget(m_plugDevice, 1, 2);

    m_unplug = NewButton(DialogText("Unplug"), QStringLiteral("simUnplug"), page);
    grid->addWidget(m_unplug, 2, 2);
    grid->setColumnStretch(1, 1);

    connect(m_plugReader, &QPushButton::clicked, this, &SimulatorDock::PlugReader);
    connect(m_plugDevice, &QPushButton::clicked, this, &SimulatorDock::PlugDevice);
    connect(m_usbId, &QLineEdit::returnPressed, this, &SimulatorDock::PlugDevice);
    connect(m_unplug, &QPushButton::clicked, this, &SimulatorDock::Unplug);
    return page;
}

QWidget* SimulatorDock::BuildCardPage() {
    auto* page = new QWidget;
    auto* grid = new QGridLayout(page);
    grid->setContentsMargins(4, 6, 4, 4);

    m_kind = new QComboBox(page);
    m_kind->setObjectName(QStringLiteral("simCardKind"));
    m_kind->setAccessibleName(QStringLiteral("Card kind"));
    KeepNarrow(m_kind, 8);
    for (int code = 0;; ++code) {
        const auto kind = sim::CardKindOf(code);
        if (!kind) {
            break;
        }
        m_kind->addItem(QString::fromStdString(kind->name), code);
        m_kind->setItemData(
            m_kind->count() - 1,
            kind->memory ? DialogText("Memory card, %s by default", {Capacity(kind->defaultMb)})
                         : DialogText("Smart-card slot"),
            Qt::ToolTipRole);
    }
    m_insert = NewButton(DialogText("Insert"), QStringLiteral("simInsert"), page);
    m_insert->setToolTip(DialogText("Insert a card of this kind into the selected reader"));
    auto* kindLabel = new QLabel(DialogText("Kind"), page);
    kindLabel->setBuddy(m_kind);
    grid->addWidget(kindLabel, 0, 0);
    grid->addWidget(m_kind, 0, 1);
    grid->addWidget(m_insert, 0, 2);

    m_wp = new QCheckBox(DialogText("Write-protected"), page);
    m_wp->setObjectName(QStringLiteral("simCardWp"));
    m_bad = new QCheckBox(DialogText("Bad card"), page);
    m_bad->setObjectName(QStringLiteral("simCardBad"));
    m_bad->setToolTip(DialogText("The card returns corrupted data"));
    auto* options = new QHBoxLayout;
    options->addWidget(m_wp);
    options->addWidget(m_bad);
    options->addStretch(1);
    grid->addLayout(options, 1, 1, 1, 2);

    m_card = new QComboBox(page);
    m_card->setObjectName(QStringLiteral("simCardInReader"));
    m_card->setAccessibleName(QStringLiteral("Card to remove"));
    KeepNarrow(m_card, 8);
    m_remove = NewButton(DialogText("Remove"), QStringLiteral("simRemove"), page);
    auto* cardLabel = new QLabel(DialogText("Card"), page);
    cardLabel->setBuddy(m_card);
    grid->addWidget(cardLabel, 2, 0);
    grid->addWidget(m_card, 2, 1);
    grid->addWidget(m_remove, 2, 2);
    grid->setColumnStretch(1, 1);
    // The options of a card before the button that inserts it.
    QWidget::setTabOrder(m_kind, m_wp);
    QWidget::setTabOrder(m_wp, m_bad);
    QWidget::setTabOrder(m_bad, m_insert);
    QWidget::setTabOrder(m_insert, m_card);

    connect(m_insert, &QPushButton::clicked, this, &SimulatorDock::InsertCard);
    connect(m_remove, &QPushButton::clicked, this, &SimulatorDock::RemoveCard);
    return page;
}

QWidget* SimulatorDock::BuildButtonPage() {
    auto* page = new QWidget;
    auto* grid = new QGridLayout(page);
    grid->setContentsMargins(4, 6, 4, 4);

    m_button = NewButton(DialogText("Press button"), QStringLiteral("simButton"), page);
    m_button->setCheckable(true);
    m_button->setToolTip(DialogText("The reader's HID button stays pressed until released"));
    grid->addWidget(m_button, 0, 0, 1, 3);

    m_faultOp = new QComboBox(page);
    m_faultOp->setObjectName(QStringLiteral("simFaultOp"));
    m_faultOp->setAccessibleName(QStringLiteral("Operation that fails"));
    m_faultOp->setEditable(true);
    m_faultOp->setInsertPolicy(QComboBox::NoInsert);
    m_faultOp->setToolTip(DialogText("A library export, a group of exports, or * for every call"));
    KeepNarrow(m_faultOp, 8);
    for (const std::string& name : sim::FaultOpNames()) {
        m_faultOp->addItem(QString::fromStdString(name));
    }
    m_failCount = new QSpinBox(page);
    m_failCount->setObjectName(QStringLiteral("simFailCount"));
    m_failCount->setAccessibleName(QStringLiteral("Calls that fail"));
    m_failCount->setRange(1, 9999);
    m_failCount->setPrefix(QStringLiteral("×"));
    m_failCount->setToolTip(DialogText("How many of the next calls fail"));
    auto* opLabel = new QLabel(DialogText("Fail"), page);
    opLabel->setBuddy(m_faultOp);
    grid->addWidget(opLabel, 1, 0);
    grid->addWidget(m_faultOp, 1, 1);
    grid->addWidget(m_failCount, 1, 2);

    m_fault = NewButton(DialogText("Inject fault"), QStringLiteral("simInjectFault"), page);
    m_clearFaults = NewButton(DialogText("Clear faults"), QStringLiteral("simClearFaults"), page);
    auto* faultRow = new QHBoxLayout;
    faultRow->addStretch(1);
    faultRow->addWidget(m_fault);
    faultRow->addWidget(m_clearFaults);
    grid->addLayout(faultRow, 2, 0, 1, 3);
    grid->setColumnStretch(1, 1);

    connect(m_button, &QPushButton::clicked, this, &SimulatorDock::SetButton);
    connect(m_fault, &QPushButton::clicked, this, &SimulatorDock::InjectFault);
    connect(m_clearFaults, &QPushButton::clicked, this, &SimulatorDock::ClearFaults);
    return page;
}

void SimulatorDock::showEvent(QShowEvent* event) {
    QDockWidget::showEvent(event);
    Refresh();
}

void SimulatorDock::Refresh() {
    std::string json;
    const std::string error = m_world->ShowJson(&json);
    if (!error.empty()) {
        m_readFailed = true;
        ShowStatus(QString::fromStdString(error), true);
        return;
    }
    if (m_readFailed) {
        m_readFailed = false;
        ShowStatus(QString(), false);
    }
    QByteArray bytes = QByteArray::fromStdString(json);
    if (bytes == m_lastJson) {
        return;
    }
    m_lastJson = std::move(bytes);
    Rebuild(QJsonDocument::fromJson(m_lastJson).object());
    SelectionChanged();
}

void SimulatorDock::Rebuild(const QJsonObject& world) {
    m_rebuilding = true;
    const QTreeWidgetItem* current = m_tree->currentItem();
    const QString currentKey =
        current != nullptr ? current->data(0, kRoleKey).toString() : QString();
    const int scroll = m_tree->verticalScrollBar()->value();
    m_tree->clear();

    m_readers.clear();
    for (const QJsonValue v : world.value(QLatin1String("readers")).toArray()) {
        const QJsonObject r = v.toObject();
        const bool pcie = r.value(QLatin1String("bus")).toString() == QLatin1String("pcie");
        m_readers.insert(pcie ? SlotKey(r.value(QLatin1String("slot")).toInt())
                              : PortKey(r.value(QLatin1String("hub")).toInt(),
                                        r.value(QLatin1String("port")).toInt()),
                         r);
    }
    QHash<int, QJsonObject> hubs;
    for (const QJsonValue v : world.value(QLatin1String("hubs")).toArray()) {
        const QJsonObject h = v.toObject();
        hubs.insert(h.value(QLatin1String("hub")).toInt(), h);
    }
    for (const QJsonValue v : world.value(QLatin1String("hubs")).toArray()) {
        const QJsonObject h = v.toObject();
        if (h.value(QLatin1String("parent_hub")).isNull()) {
            AddHub(nullptr, h, hubs);
        }
    }

    // PCIe slots, folded away unless a reader sits in one.
    auto* pcie = NewItem(nullptr, m_tree, DialogText("PCIe slots"));
    pcie->setData(0, kRoleKey, QStringLiteral("pcie"));
    bool pcieUsed = false;
    for (int slot = 1; slot <= sim::kMaxPcieSlots; ++slot) {
        const QString key = SlotKey(slot);
        const auto r = m_readers.constFind(key);
        auto* item =
            NewItem(pcie, m_tree,
                    DialogText("Slot %d: %s",
                               {QString::number(slot),
                                r != m_readers.cend() ? ReaderText(*r) : DialogText("empty")}));
        SetPlace(item, 0, 0, slot, key);
        if (r != m_readers.cend()) {
            pcieUsed = true;
            SetExpansion(item, key + QLatin1Char(':') + r->value(QLatin1String("id")).toString(),
                         true);
            AddReaderDetails(item, *r);
        } else {
            item->setForeground(0, palette().brush(QPalette::Disabled, QPalette::Text));
        }
    }
    SetExpansion(pcie, QStringLiteral("pcie"), pcieUsed);

    for (QTreeWidgetItemIterator it(m_tree); *it != nullptr; ++it) {
        QTreeWidgetItem* item = *it;
        const QVariant key = item->data(0, kRoleExpandKey);
        if (item->childCount() > 0 && key.isValid()) {
            item->setExpanded(
                m_expanded.value(key.toString(), item->data(0, kRoleExpandDefault).toBool()));
        }
    }
    QTreeWidgetItem* again = currentKey.isEmpty() ? nullptr : FindKey(m_tree, currentKey);
    if (again == nullptr && currentKey.contains(QLatin1Char('/'))) {
        again = FindKey(m_tree, currentKey.section(QLatin1Char('/'), 0, 0));
    }
    if (again == nullptr && currentKey.isEmpty()) {
        // The first port, so that the keyboard starts on something to act on.
        for (QTreeWidgetItemIterator it(m_tree); *it != nullptr && again == nullptr; ++it) {
            if ((*it)->data(0, kRolePort).toInt() > 0) {
                again = *it;
            }
        }
    }
    if (again != nullptr) {
        m_tree->setCurrentItem(again);
    }
    m_tree->verticalScrollBar()->setValue(scroll);
    m_rebuilding = false;
}

void SimulatorDock::AddHub(QTreeWidgetItem* parent, const QJsonObject& hub,
                           const QHash<int, QJsonObject>& hubs) {
    const int number = hub.value(QLatin1String("hub")).toInt();
    auto* item =
        NewItem(parent, m_tree,
                DialogText("Hub %d · USB %s · %d ports",
                           {QString::number(number), hub.value(QLatin1String("usb")).toString(),
                            QString::number(hub.value(QLatin1String("ports")).toInt())}));
    item->setData(0, kRoleKey, QStringLiteral("hub%1").arg(number));
    SetExpansion(item, QStringLiteral("hub%1").arg(number), true);
    for (const QJsonValue v : hub.value(QLatin1String("port_list")).toArray()) {
        const QJsonObject p = v.toObject();
        const int port = p.value(QLatin1String("port")).toInt();
        const QString key = PortKey(number, port);
        const QString holds = p.value(QLatin1String("holds")).toString();
        QString what = DialogText("empty");
        if (holds == QLatin1String("reader")) {
            what = ReaderText(m_readers.value(key));
        } else if (holds == QLatin1String("usb_device")) {
            const QJsonObject d = p.value(QLatin1String("usb_device")).toObject();
            what = QStringLiteral("USB device %1:%2 (%3)")
                       .arg(d.value(QLatin1String("vid")).toString(),
                            d.value(QLatin1String("pid")).toString(),
                            d.value(QLatin1String("class")).toString());
        } else if (holds == QLatin1String("hub")) {
            what = DialogText("hub %d", {QString::number(p.value(QLatin1String("hub")).toInt())});
        }
        auto* portItem =
            NewItem(item, m_tree, DialogText("Port %d: %s", {QString::number(port), what}));
        SetPlace(portItem, number, port, 0, key);
        if (holds == QLatin1String("reader")) {
            const QJsonObject r = m_readers.value(key);
            SetExpansion(portItem, key + QLatin1Char(':') + r.value(QLatin1String("id")).toString(),
                         true);
            AddReaderDetails(portItem, r);
        } else if (holds == QLatin1String("hub")) {
            const int child = p.value(QLatin1String("hub")).toInt();
            // Hub numbers grow down the chain, which keeps a broken file from looping.
            if (child > number && hubs.contains(child)) {
                SetExpansion(portItem, key + QStringLiteral(":hub"), true);
                AddHub(portItem, hubs.value(child), hubs);
            }
        } else if (holds == QLatin1String("empty")) {
            portItem->setForeground(0, palette().brush(QPalette::Disabled, QPalette::Text));
        }
    }
}

void SimulatorDock::AddReaderDetails(QTreeWidgetItem* item, const QJsonObject& reader) {
    const int hub = item->data(0, kRoleHub).toInt();
    const int port = item->data(0, kRolePort).toInt();
    const int slot = item->data(0, kRoleSlot).toInt();
    const QString key = item->data(0, kRoleKey).toString();
    auto detail = [&](const QString& text, const QString& name, const QString& card,
                      const QString& tip = QString()) {
        auto* line = NewItem(item, m_tree, text);
        if (!tip.isEmpty()) {
            line->setToolTip(0, tip);
        }
        SetPlace(line, hub, port, slot, key + QLatin1Char('/') + name);
        if (!card.isEmpty()) {
            line->setData(0, kRoleCard, card);
        }
        return line;
    };
    for (const QJsonValue v : reader.value(QLatin1String("luns")).toArray()) {
        const QJsonObject lun = v.toObject();
        const int n = lun.value(QLatin1String("lun")).toInt();
        const QJsonValue card = lun.value(QLatin1String("card"));
        const QString head =
            QStringLiteral("LUN %1 %2: ").arg(n).arg(lun.value(QLatin1String("socket")).toString());
        if (card.isObject()) {
            detail(head + CardText(card.toObject()), RemoveLun(n), RemoveLun(n),
                   head + CardDetails(card.toObject()));
        } else {
            detail(head + DialogText("empty"), RemoveLun(n), QString());
        }
    }
    if (reader.contains(QLatin1String("smart_card"))) {
        const QJsonValue sc = reader.value(QLatin1String("smart_card"));
        detail(DialogText("Smart card: %s",
                          {sc.isObject() ? sc.toObject().value(QLatin1String("kind")).toString()
                                         : DialogText("empty")}),
               kRemoveSmartCard, sc.isObject() ? kRemoveSmartCard : QString());
    }
    const bool on = reader.value(QLatin1String("led")).toString() == QLatin1String("on");
    detail(DialogText("LED: %s", {on ? DialogText("on") : DialogText("off")}),
           QStringLiteral("led"), QString())
        ->setIcon(0, LedIcon(on));
    if (reader.contains(QLatin1String("button"))) {
        detail(DialogText("Button: %s",
                          {DialogText(reader.value(QLatin1String("button")).toString())}),
               QStringLiteral("button"), QString());
    }
    const QJsonObject faults = reader.value(QLatin1String("faults")).toObject();
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        detail(FaultText(it.key(), it.value().toInteger(), false),
               QStringLiteral("fault:") + it.key(), QString(),
               FaultText(it.key(), it.value().toInteger(), true));
    }
}

SimulatorDock::Place SimulatorDock::SelectedPlace() const {
    const QTreeWidgetItem* item = m_tree->currentItem();
    if (item == nullptr) {
        return {};
    }
    return {item->data(0, kRoleHub).toInt(), item->data(0, kRolePort).toInt(),
            item->data(0, kRoleSlot).toInt()};
}

QString SimulatorDock::PlaceText(const Place& at) const {
    if (at.slot > 0) {
        return DialogText("PCIe slot %d", {QString::number(at.slot)});
    }
    return DialogText("hub %d port %d", {QString::number(at.hub), QString::number(at.port)});
}

QJsonObject SimulatorDock::ReaderAt(const Place& at) const {
    if (!at.Valid()) {
        return {};
    }
    return m_readers.value(at.slot > 0 ? SlotKey(at.slot) : PortKey(at.hub, at.port));
}

void SimulatorDock::SelectionChanged() {
    const Place at = SelectedPlace();
    const QJsonObject reader = ReaderAt(at);
    if (!at.Valid()) {
        m_target->setText(DialogText("Select a port or a PCIe slot"));
    } else {
        // What the place's own line says it holds.
        const QTreeWidgetItem* line =
            FindKey(m_tree, at.slot > 0 ? SlotKey(at.slot) : PortKey(at.hub, at.port));
        const QString holds =
            line != nullptr ? line->text(0).section(QStringLiteral(": "), 1, -1) : QString();
        m_target->setText(holds.isEmpty() ? PlaceText(at)
                                          : PlaceText(at) + QStringLiteral(": ") + holds);
    }

    // The models that fit the place: USB readers on a port, PCIe ones in a slot.
    const bool pcie = at.slot > 0;
    if (m_model->count() == 0 || m_model->property("pcie").toBool() != pcie) {
        const QString chosen = m_model->currentText();
        m_model->clear();
        for (const sim::ReaderModel& m : sim::AllModels()) {
            if (m.pcie == pcie) {
                m_model->addItem(QString::fromLatin1(m.name));
                m_model->setItemData(m_model->count() - 1, QString::fromUtf8(m.description),
                                     Qt::ToolTipRole);
            }
        }
        m_model->setProperty("pcie", pcie);
        const int keep = m_model->findText(chosen);
        const int byDefault = m_model->findText(
            QString::fromLatin1(pcie ? sim::kDefaultPcieModel : sim::kDefaultModel));
        m_model->setCurrentIndex(keep >= 0 ? keep : std::max(byDefault, 0));
    }

    // The cards the reader holds, keeping the one chosen before; moving onto
    // a card's line of the tree chooses that card.
    QString wanted = m_card->currentData().toString();
    const QTreeWidgetItem* current = m_tree->currentItem();
    const QString currentKey = current != nullptr ? current->data(0, kRoleKey).toString() : "";
    if (current != nullptr && current->data(0, kRoleCard).isValid() &&
        currentKey != m_cardLineKey) {
        wanted = current->data(0, kRoleCard).toString();
    }
    m_cardLineKey = currentKey;
    m_card->clear();
    for (const QJsonValue v : reader.value(QLatin1String("luns")).toArray()) {
        const QJsonObject lun = v.toObject();
        const QJsonValue card = lun.value(QLatin1String("card"));
        if (card.isObject()) {
            const int n = lun.value(QLatin1String("lun")).toInt();
            const QString kind = card.toObject().value(QLatin1String("kind")).toString();
            m_card->addItem(QStringLiteral("LUN %1: %2").arg(n).arg(kind), RemoveLun(n));
            m_card->setItemData(m_card->count() - 1,
                                DialogText("the %s card in LUN %d", {kind, QString::number(n)}),
                                kRoleCard);
        }
    }
    const QJsonValue sc = reader.value(QLatin1String("smart_card"));
    if (sc.isObject()) {
        const QString kind = sc.toObject().value(QLatin1String("kind")).toString();
        m_card->addItem(DialogText("Smart card: %s", {kind}), kRemoveSmartCard);
        m_card->setItemData(m_card->count() - 1, DialogText("the %s card", {kind}), kRoleCard);
    }
    m_card->addItem(DialogText("All cards"), kRemoveAll);
    m_card->setItemData(m_card->count() - 1, DialogText("every card"), kRoleCard);
    const int index = m_card->findData(wanted);
    m_card->setCurrentIndex(index >= 0 ? index : 0);

    const bool pressed =
        reader.value(QLatin1String("button")).toString() == QLatin1String("pressed");
    m_button->setChecked(pressed);
    m_button->setText(pressed ? DialogText("Release button") : DialogText("Press button"));
    UpdateControls();
}

void SimulatorDock::UpdateControls() {
    const Place at = SelectedPlace();
    const bool any = at.Valid();
    for (QWidget* w : std::initializer_list<QWidget*>{m_plugReader, m_unplug, m_insert, m_remove,
                                                      m_button, m_fault, m_clearFaults}) {
        w->setEnabled(any);
    }
    // Foreign USB devices go on USB ports only.
    m_plugDevice->setEnabled(any && at.slot == 0);
}

void SimulatorDock::ShowContextMenu(const QPoint& pos) {
    QTreeWidgetItem* item = m_tree->currentItem();
    const Place at = SelectedPlace();
    if (item == nullptr || !at.Valid()) {
        return;
    }
    QMenu menu(this);
    menu.addAction(DialogText("Plug reader (%s)", {m_model->currentText()}), this,
                   &SimulatorDock::PlugReader);
    if (at.slot == 0 && !m_usbId->text().isEmpty()) {
        menu.addAction(DialogText("Plug USB device %s", {m_usbId->text()}), this,
                       &SimulatorDock::PlugDevice);
    }
    menu.addAction(DialogText("Unplug"), this, &SimulatorDock::Unplug);
    menu.addSeparator();
    menu.addAction(DialogText("Insert %s", {m_kind->currentText()}), this,
                   &SimulatorDock::InsertCard);
    menu.addAction(DialogText("Remove %s", {m_card->currentText()}), this,
                   &SimulatorDock::RemoveCard);
    menu.addSeparator();
    const bool pressed = m_button->isChecked();
    menu.addAction(pressed ? DialogText("Release button") : DialogText("Press button"), this,
                   [this, pressed] { SetButton(!pressed); });
    menu.addAction(DialogText("Fail %s ×%d",
                              {m_faultOp->currentText(), QString::number(m_failCount->value())}),
                   this, &SimulatorDock::InjectFault);
    menu.addAction(DialogText("Clear faults"), this, &SimulatorDock::ClearFaults);
    const QRect rect = m_tree->visualItemRect(item);
    const QPoint at0 = m_tree->itemAt(pos) == item ? pos : rect.center();
    menu.exec(m_tree->viewport()->mapToGlobal(at0));
}

void SimulatorDock::PlugReader() {
    const Place at = SelectedPlace();
    const QString model = m_model->currentText();
    std::string id;
    const std::string error =
        m_world->PlugReader({at.hub, at.port, at.slot}, model.toStdString(), 0, 0, &id);
    Done(error, DialogText("Plugged reader %s (%s) into %s.",
                           {QString::fromStdString(id), model, PlaceText(at)}));
}

void SimulatorDock::PlugDevice() {
    const Place at = SelectedPlace();
    if (!at.Valid() || at.slot > 0) {
        ShowStatus(DialogText("Select a USB port for the device."), true);
        return;
    }
    static const QRegularExpression kVidPid(
        QStringLiteral("^([0-9A-Fa-f]{1,4}):([0-9A-Fa-f]{1,4})$"));
    const QRegularExpressionMatch match = kVidPid.match(m_usbId->text().trimmed());
    const uint vid = match.hasMatch() ? match.captured(1).toUInt(nullptr, 16) : 0;
    if (vid == 0) {
        ShowStatus(DialogText("USB takes VID:PID in hexadecimal, such as 046d:0825."), true);
        return;
    }
    const uint pid = match.captured(2).toUInt(nullptr, 16);
    const QString cls = m_usbClass->currentData().toString();
    const std::string error = m_world->PlugForeign(at.hub, at.port, static_cast<uint16_t>(vid),
                                                   static_cast<uint16_t>(pid), cls.toStdString());
    Done(error, DialogText("Plugged USB device %s:%s (%s) into %s.",
                           {QStringLiteral("%1").arg(vid, 4, 16, QLatin1Char('0')),
                            QStringLiteral("%1").arg(pid, 4, 16, QLatin1Char('0')),
                            m_usbClass->currentText(), PlaceText(at)}));
}

void SimulatorDock::Unplug() {
    const Place at = SelectedPlace();
    Done(m_world->Unplug({at.hub, at.port, at.slot}),
         DialogText("Unplugged what was on %s.", {PlaceText(at)}));
}

void SimulatorDock::InsertCard() {
    const Place at = SelectedPlace();
    sim::InsertSpec spec;
    spec.kind = std::to_string(m_kind->currentData().toInt());
    spec.wp = m_wp->isChecked();
    spec.bad = m_bad->isChecked();
    Done(m_world->Insert({at.hub, at.port, at.slot}, spec),
         DialogText("Inserted %s into %s.", {m_kind->currentText(), PlaceText(at)}));
}

void SimulatorDock::RemoveCard() {
    const Place at = SelectedPlace();
    const QString which = m_card->currentData().toString();
    sim::RemoveSpec spec;
    const QString what = m_card->currentData(kRoleCard).toString();
    if (which.startsWith(QLatin1String("lun"))) {
        spec.lun = which.mid(3).toInt();
    } else if (which == kRemoveSmartCard) {
        const QJsonObject sc = ReaderAt(at).value(QLatin1String("smart_card")).toObject();
        spec.kind = std::to_string(sc.value(QLatin1String("code")).toInt());
    } else {
        spec.all = true;
    }
    Done(m_world->Remove({at.hub, at.port, at.slot}, spec),
         DialogText("Removed %s from %s.", {what, PlaceText(at)}));
}

void SimulatorDock::SetButton(bool pressed) {
    const Place at = SelectedPlace();
    Done(m_world->Button({at.hub, at.port, at.slot}, pressed),
         DialogText("Button %s on %s.",
                    {pressed ? DialogText("pressed") : DialogText("released"), PlaceText(at)}));
}

void SimulatorDock::InjectFault() {
    const Place at = SelectedPlace();
    const QString op = m_faultOp->currentText().trimmed();
    sim::FaultSpec spec;
    spec.fail = m_failCount->value();
    Done(m_world->SetFault({at.hub, at.port, at.slot}, op.toStdString(), spec),
         DialogText("The next %d calls of %s fail on %s.",
                    {QString::number(spec.fail), op, PlaceText(at)}));
}

void SimulatorDock::ClearFaults() {
    const Place at = SelectedPlace();
    Done(m_world->ClearFaults({at.hub, at.port, at.slot}),
         DialogText("Cleared the faults of %s.", {PlaceText(at)}));
}

void SimulatorDock::Done(const std::string& error, const QString& success) {
    if (error.empty()) {
        ShowStatus(success, false);
    } else {
        ShowStatus(QString::fromStdString(error), true);
    }
    Refresh();
    // A refused button keeps the state the world has.
    SelectionChanged();
}

void SimulatorDock::ShowStatus(const QString& text, bool error) {
    m_status->setText(text);
    m_status->setProperty("error", error);
    QPalette pal = palette();
    if (error) {
        const bool dark = pal.color(QPalette::Window).lightness() < 128;
        pal.setColor(QPalette::WindowText,
                     dark ? QColor(0xFF, 0x8A, 0x80) : QColor(0xB0, 0x1E, 0x1E));
    }
    m_status->setPalette(pal);
}

}  // namespace qmv::ui

#endif  // QMV_WITH_SIM_LINE

namespace qmv::ui {

bool SimulatorDockAvailable() {
#if QMV_WITH_SIM_LINE
    return true;
#else
    return false;
#endif
}

QDockWidget* CreateSimulatorDock(const QString& worldDir, QWidget* parent) {
#if QMV_WITH_SIM_LINE
    return new SimulatorDock(worldDir, parent);
#else
    (void)worldDir;
    (void)parent;
    return nullptr;
#endif
}

}  // namespace qmv::ui
