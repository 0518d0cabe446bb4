#pragma once

// The test records the record benchmarks write: 800 passes from eight
// positions, each with two serial numbers, eight steps, two cards and a
// detail log of 2 000 characters, as a busy station produces them.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "records/TestRecord.h"

namespace qmv::bench {

// A scratch directory for a round's records.db, removed afterwards.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qmv-bench-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { std::filesystem::remove_all(dir_); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string File(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

inline constexpr int kWriters = 8;
inline constexpr int kPerWriter = 100;
inline constexpr int kRecords = kWriters * kPerWriter;

// The n-th record: a pass at position n % 8, started 5 s after the one
// before, that took 4.2 s.
inline TestRecord MakeRecord(int n) {
    TestRecord r;
    r.recordId = NewRecordId();
    r.stationId = "LINE1-ST01";
    r.operatorId = "op" + std::to_string(n % 5);
    r.position = n % kWriters;
    r.topologyKey = 0x00010203u;
    r.vid = 0x1a2b;
    r.pid = 0x01c3;
    r.firmware = 0x8e22;
    r.barcode = "QMV-" + std::to_string(200000 + n);
    r.startMs = 1'780'000'000'000 + static_cast<int64_t>(n) * 5000;
    r.endMs = r.startMs + 4200;
    r.resultText = "Test passed";
    r.verdict = TestRecord::Verdict::Pass;
    r.detailLog = std::string(2000, 'l');
    r.serials = {{"flash", "SN" + std::to_string(n)}, {"eeprom", "EE" + std::to_string(n)}};
    for (uint32_t s = 0; s < 8; ++s) {
        r.steps.push_back({41700 + s, true, 100 + s});
    }
    r.cards = {{2, 20000, 30000}, {9, std::nullopt, 12000}};
    return r;
}

inline std::vector<TestRecord> MakeRecords() {
    std::vector<TestRecord> records;
    for (int n = 0; n < kRecords; ++n) {
        records.push_back(MakeRecord(n));
    }
    return records;
}

// The same records for the whole run (every record id once).
inline const std::vector<TestRecord>& Records() {
    static const std::vector<TestRecord> records = MakeRecords();
    return records;
}

}  // namespace qmv::bench
