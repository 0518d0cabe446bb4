#include "ui/ReportDialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/FileHelpers.h"
#include "reports/Report.h"
#include "ui/DialogText.h"

namespace qmv::ui {

namespace {

constexpr int64_t kDayMs = 24LL * 3600 * 1000;

// Local midnight of the day of `ms`.
int64_t LocalMidnight(int64_t ms) {
    const std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    tm.tm_hour = 0;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&tm)) * 1000;
}

QString FromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

ReportDialog::ReportDialog(std::string dbPath, int64_t nowMs, QWidget* parent)
    : QDialog(parent), m_dbPath(std::move(dbPath)), m_nowMs(nowMs) {
    setObjectName("reportDialog");
    setWindowTitle(DialogText("Test report"));
    auto* layout = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    auto* periodLabel = new QLabel(DialogText("Period:"), this);
    m_period = new QComboBox(this);
    m_period->setObjectName("reportPeriod");
    m_period->addItem(DialogText("Today"));
    m_period->addItem(DialogText("Last 7 days"));
    m_period->addItem(DialogText("All records"));
    periodLabel->setBuddy(m_period);
    top->addWidget(periodLabel);
    top->addWidget(m_period);
    top->addStretch(1);
    layout->addLayout(top);

    m_text = new QPlainTextEdit(this);
    m_text->setObjectName("reportText");
    m_text->setReadOnly(true);
    m_text->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    layout->addWidget(m_text, 1);

    m_status = new QLabel(this);
    m_status->setObjectName("reportStatus");
    m_status->setWordWrap(true);
    m_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_status);

    auto* buttons = new QDialogButtonBox(this);
    m_save = buttons->addButton(DialogText("Save as HTML..."), QDialogButtonBox::ActionRole);
    m_save->setObjectName("reportSave");
    QPushButton* close = buttons->addButton(DialogText("Close"), QDialogButtonBox::RejectRole);
    close->setObjectName("reportClose");
    layout->addWidget(buttons);
    connect(m_save, &QPushButton::clicked, this, &ReportDialog::OnSave);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(m_period, &QComboBox::currentIndexChanged, this, [this] { Reload(); });

    // Wide enough for the text report's tables.
    const QFontMetrics metrics(m_text->font());
    resize(metrics.horizontalAdvance(QString(84, QChar('0'))) + 60, metrics.height() * 36);
    Reload();
}

void ReportDialog::SetPeriod(Period period) {
    m_period->setCurrentIndex(static_cast<int>(period));
    Reload();
}

std::pair<int64_t, int64_t> ReportDialog::Bounds() const {
    switch (m_period->currentIndex()) {
        case Today:
            return {LocalMidnight(m_nowMs), reports::kNoUntil};
        case LastSevenDays:
            return {LocalMidnight(m_nowMs) - 6 * kDayMs, reports::kNoUntil};
        default:
            return {reports::kNoSince, reports::kNoUntil};
    }
}

void ReportDialog::Reload() {
    const auto [since, until] = Bounds();
    std::string error;
    const std::optional<reports::ReportData> figures =
        reports::LoadReport(m_dbPath, since, until, error);
    if (!figures) {
        m_text->setPlainText(QString());
        m_status->setText(FromUtf8(error));
        m_save->setEnabled(false);
        return;
    }
    m_text->setPlainText(FromUtf8(reports::RenderReport(*figures, reports::ReportFormat::Text)));
    m_status->setText(FromUtf8(m_dbPath));
    m_save->setEnabled(true);
}

std::string ReportDialog::SaveHtml(const std::string& path) {
    const auto [since, until] = Bounds();
    std::string error;
    const std::optional<reports::ReportData> figures =
        reports::LoadReport(m_dbPath, since, until, error);
    if (!figures) {
        return error;
    }
    if (!ReplaceFileAtomically(path,
                               reports::RenderReport(*figures, reports::ReportFormat::Html))) {
        return "cannot write " + path + ": " + std::strerror(errno);
    }
    return {};
}

void ReportDialog::OnSave() {
    const QString path = QFileDialog::getSaveFileName(this, DialogText("Save as HTML..."),
                                                      "report.html", "HTML (*.html)");
    if (path.isEmpty()) {
        return;
    }
    const std::string error = SaveHtml(path.toStdString());
    m_status->setText(error.empty() ? path : FromUtf8(error));
}

QString ReportDialog::ShownText() const {
    return m_text->toPlainText();
}

}  // namespace qmv::ui
