#include "engine/VerdictOutputs.h"

#include <ctime>

#include "flow/UcrMpConfig.h"
#include "log/ResultText.h"

namespace qmv {

std::string WriteRecordDetailLog(const TestRecord& record, const CUcrMpConfig& config) {
    std::string path;
    if (record.verdict == TestRecord::Verdict::Pass && config.m_bPassLog == 1) {
        path = config.m_strPassLogFile;
    } else if (record.verdict == TestRecord::Verdict::Fail && config.m_bFailLog == 1) {
        path = config.m_strFailLogFile;
    }
    if (path.empty()) {
        return {};
    }
    const std::time_t end = static_cast<std::time_t>(record.endMs / 1000);
    std::tm local{};
    localtime_r(&end, &local);
    return WriteVerdictDetailLog(AbsoluteLogPath(path), record.barcode, local, record.detailLog);
}

}  // namespace qmv
