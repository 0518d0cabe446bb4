#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "linedb/LineConnection.h"
#include "linedb/LineRecordRows.h"
#include "lineserve/LineSnapshot.h"

namespace qmv::lineserve {

// A lease that holds a serial number: which station took it and when.
struct SerialLease {
    std::string kind;    // "flash", "eeprom" or "sector"
    std::string stream;  // the stream's name, "FLASH SN######"
    std::string stationId;
    int64_t leasedAtMs = 0;
};

// Everything the line database knows of one serial number.
struct SerialFound {
    std::string serial;
    std::vector<linedb::LineTestRow> records;  // newest first, detail logs included
    std::vector<SerialLease> leases;           // the leases that hold it, by kind
};

// The all-time counts of each station, for /metrics.
struct StationCounts {
    std::string stationId;
    int64_t pass = 0, fail = 0, cancel = 0;
    std::vector<int64_t> buckets;  // tests that took at most kTestSecondsBuckets[i]
    int64_t count = 0;
    double sumSeconds = 0;
    int64_t lastEndMs = 0;
};

// The upper bounds of the test-time histogram, in seconds.
inline constexpr double kTestSecondsBuckets[] = {5, 10, 20, 30, 45, 60, 90, 120, 180, 300, 600};

struct LineCounts {
    std::vector<StationCounts> stations;  // by station id
    std::vector<StreamLeft> streams;
};

// The questions asked on demand (a serial number, the metrics), one at a time
// on a connection of their own that is opened again when it was lost; read
// only, like every connection of the dashboard.
class LineLookup {
public:
    explicit LineLookup(std::string conninfo) : conninfo_(std::move(conninfo)) {}

    // False with why in `error` when the line database cannot be read.
    bool FindSerial(const std::string& serial, SerialFound& out, std::string& error);
    bool ReadCounts(LineCounts& out, std::string& error);

private:
    bool Open(std::string& error);
    // Why the statement failed; the connection is closed to be opened anew.
    std::string Failed(const linedb::PgResult& r);

    const std::string conninfo_;
    std::mutex mutex_;
    linedb::LineConnection conn_;
};

}  // namespace qmv::lineserve
