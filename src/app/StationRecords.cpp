#include "app/StationRecords.h"

#include "log/Trace.h"
#include "records/RecordStore.h"
#include "records/RecordWriter.h"

namespace qmv {

StationRecords::StationRecords(const std::string& path) {
    auto store = std::make_unique<RecordStore>();
    const std::string where = path.empty() ? RecordStore::DefaultPath() : path;
    const std::string error = store->Open(where);
    if (error.empty()) {
        TraceLine("StationRecords", LOG_CAT_STATION, "test records: %s\n", where.c_str());
    } else {
        TraceLine("StationRecords", LOG_CAT_STATION, "test records not opened: %s\n",
                  error.c_str());
        WarnRecordsOnce(error);
    }
    m_writer = std::make_unique<RecordWriter>(std::move(store));
}

StationRecords::~StationRecords() {
    Stop();
}

void StationRecords::Stop() {
    m_writer->Stop();
}

}  // namespace qmv
