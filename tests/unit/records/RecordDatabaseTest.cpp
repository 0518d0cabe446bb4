#include "records/RecordDatabase.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "RecordsTestUtil.h"

namespace qmv {
namespace {

namespace fs = std::filesystem;
using records_test::Db;
using records_test::SampleRecord;
using records_test::TempDir;

std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class Told : public RecordNotices {
public:
    void Damaged(const std::string& why, const std::string& keptAs, const std::string&) override {
        events.push_back("damaged");
        reason = why;
        aside = keptAs;
    }
    void Replaced() override { events.push_back("replaced"); }
    std::vector<std::string> events;
    std::string reason, aside;
};

std::string Write(RecordDatabase& db, const TestRecord& r) {
    const TestRecord* one[] = {&r};
    return db.InsertBatch(one).front();
}

std::vector<std::string> Barcodes(const std::string& path) {
    Db db(path);
    std::vector<std::string> out;
    for (const auto& row : db.Rows("SELECT barcode FROM tests ORDER BY id")) {
        out.push_back(row[0]);
    }
    return out;
}

const std::string kGarbage(8192, '\x5a');

// What happens to the file at the path between two records, and what the
// database then says and does: the second record always lands in the file
// that is at the path.
struct Case {
    const char* name;
    std::function<void(const std::string& path, const std::string& dir)> change;
    std::vector<std::string> events;
    bool damagedAside;  // the file found is kept as records.db.damaged-...
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class RecordDatabaseChange : public ::testing::TestWithParam<Case> {};

TEST_P(RecordDatabaseChange, TheNextRecordLandsInTheFileAtThePath) {
    const Case& c = GetParam();
    TempDir dir;
    const std::string path = dir.File("records.db");
    Told told;
    RecordDatabase db(path, &told, 20);
    ASSERT_EQ(db.Open(), "");
    const TestRecord first = SampleRecord(1), second = SampleRecord(2);
    ASSERT_EQ(Write(db, first), "");

    c.change(path, dir.File(""));
    EXPECT_EQ(Write(db, second), "");
    EXPECT_EQ(told.events, c.events);
    db.Close();
    // Only the second: the first went with the file it was written to, and
    // nothing of that file (its log) came into the new one.
    EXPECT_EQ(Barcodes(path), std::vector<std::string>{second.barcode});
    if (c.damagedAside) {
        EXPECT_NE(told.reason.find("damaged"), std::string::npos) << told.reason;
        ASSERT_NE(told.aside, "");
        EXPECT_EQ(told.aside.rfind(path + ".damaged-", 0), 0u) << told.aside;
        EXPECT_EQ(ReadBytes(told.aside), kGarbage);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, RecordDatabaseChange,
    ::testing::Values(Case{"Removed",
                           [](const std::string& path, const std::string&) {
                               for (const char* suffix : {"", "-wal", "-shm"}) {
                                   fs::remove(path + suffix);
                               }
                           },
                           {"replaced"},
                           false},
                      Case{"RemovedWithoutItsLog",
                           [](const std::string& path, const std::string&) { fs::remove(path); },
                           {"replaced"},
                           false},
                      Case{"ReplacedByAnotherDatabase",
                           [](const std::string& path, const std::string& dir) {
                               const std::string other = dir + "other.db";
                               {
                                   Db db(other);
                                   db.Exec("CREATE TABLE unrelated(a)");
                               }
                               fs::rename(other, path);
                           },
                           {"replaced"},
                           false},
                      Case{"ReplacedByAGarbageFile",
                           [](const std::string& path, const std::string& dir) {
                               std::ofstream(dir + "garbage", std::ios::binary) << kGarbage;
                               fs::rename(dir + "garbage", path);
                           },
                           {"replaced", "damaged"},
                           true}),
    [](const auto& p) { return std::string(p.param.name); });

// A damaged file at the start goes aside with its log; the records go into a
// new one.
TEST(RecordDatabaseTest, ADamagedFileIsMovedAsideWithItsLog) {
    TempDir dir;
    const std::string path = dir.File("records.db");
    std::ofstream(path, std::ios::binary) << kGarbage;
    std::ofstream(path + "-wal", std::ios::binary) << "not a log";
    Told told;
    RecordDatabase db(path, &told, 20);
    EXPECT_EQ(db.Open(), "");
    EXPECT_EQ(told.events, std::vector<std::string>{"damaged"});
    ASSERT_NE(told.aside, "");
    EXPECT_EQ(ReadBytes(told.aside), kGarbage);
    EXPECT_EQ(ReadBytes(told.aside + "-wal"), "not a log");
    const TestRecord r = SampleRecord(1);
    EXPECT_EQ(Write(db, r), "");
    db.Close();
    EXPECT_EQ(Barcodes(path), std::vector<std::string>{r.barcode});
}

}  // namespace
}  // namespace qmv
