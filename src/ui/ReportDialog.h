#pragma once

#include <QDialog>
#include <string>

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace qmv::ui {

// The station's report over its test records (records.db): tested, passed,
// failed, yields, the failure Pareto, throughput and copy speeds, for today,
// the last seven days or every record; saved as one HTML page on request.
// It only reads the database, beside the workers writing to it.
class ReportDialog : public QDialog {
    Q_OBJECT

public:
    // `dbPath`: the records database; `nowMs`: the time "today" is taken
    // from (Unix milliseconds).
    ReportDialog(std::string dbPath, int64_t nowMs, QWidget* parent = nullptr);

    // The periods of the choice box, in its order.
    enum Period { Today = 0, LastSevenDays = 1, AllRecords = 2 };
    void SetPeriod(Period period);
    // Reads the records again for the chosen period.
    void Reload();
    // Writes the report of the period as an HTML page (replacing the file
    // atomically); empty on success, else why not.
    std::string SaveHtml(const std::string& path);

    QString ShownText() const;

private:
    void OnSave();
    std::pair<int64_t, int64_t> Bounds() const;

    const std::string m_dbPath;
    const int64_t m_nowMs;
    QComboBox* m_period;
    QLabel* m_status;
    QPlainTextEdit* m_text;
    QPushButton* m_save;
};

}  // namespace qmv::ui
