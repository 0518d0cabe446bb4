#include "ui/AboutDialog.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSvgRenderer>
#include <QVBoxLayout>

#include "config/SettingsStore.h"
#include "ui/DialogText.h"

namespace qmv::ui {

namespace {

constexpr uint32_t IDS_ABOUT_COMMAND = 57664;  // "&About QMV..."
constexpr uint32_t IDS_VERSION_LABEL = 42231;  // "QMV Version %S"
constexpr uint32_t IDS_ABOUT_NOTICE = 42232;
constexpr int kIconSize = 48;

// The desktop icon of the package, drawn at the dialog's size.
QPixmap ProgramIcon(qreal ratio) {
    QSvgRenderer svg(QStringLiteral(":/qmv/qmv.svg"));
    QPixmap pixmap(QSize(kIconSize, kIconSize) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    if (svg.isValid()) {
        QPainter painter(&pixmap);
        svg.render(&painter, QRectF(0, 0, kIconSize, kIconSize));
    }
    return pixmap;
}

}  // namespace

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent) {
    setObjectName("aboutDialog");
    setWindowTitle(CommandTitle(IDS_ABOUT_COMMAND));

    m_icon = new QLabel(this);
    m_icon->setObjectName("icon");
    m_icon->setPixmap(ProgramIcon(devicePixelRatioF()));
    setWindowIcon(m_icon->pixmap());

    QString version = TableText(IDS_VERSION_LABEL);
    version.replace(QStringLiteral("%S"), QString::fromStdString(ProgramVersionTag()));
    m_version = new QLabel(version, this);
    m_version->setObjectName("version");
    m_version->setTextInteractionFlags(Qt::TextSelectableByMouse);

    m_notice = new QPlainTextEdit(this);
    m_notice->setObjectName("notice");
    m_notice->setReadOnly(true);
    m_notice->appendPlainText(TableText(IDS_ABOUT_NOTICE));
    m_notice->moveCursor(QTextCursor::Start);
    const QFontMetrics metrics = m_notice->fontMetrics();
    m_notice->setMinimumSize(metrics.averageCharWidth() * 56, metrics.lineSpacing() * 7);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    buttons->button(QDialogButtonBox::Ok)->setObjectName("ok");
    buttons->button(QDialogButtonBox::Ok)->setText(DialogText("OK"));
    connect(buttons, &QDialogButtonBox::accepted, this, &AboutDialog::accept);

    auto* head = new QHBoxLayout;
    head->addWidget(m_icon, 0, Qt::AlignTop);
    head->addWidget(m_version, 1, Qt::AlignVCenter);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(head);
    layout->addWidget(m_notice, 1);
    layout->addWidget(buttons);
}

}  // namespace qmv::ui
