#include "records/SpillJournal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "RecordsTestUtil.h"

namespace qmv {
namespace {

using records_test::SampleRecord;
using records_test::TempDir;

std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void ExpectSame(const TestRecord& got, const TestRecord& want) {
    EXPECT_EQ(got.recordId, want.recordId);
    EXPECT_EQ(got.stationId, want.stationId);
    EXPECT_EQ(got.operatorId, want.operatorId);
    EXPECT_EQ(got.position, want.position);
    EXPECT_EQ(got.topologyKey, want.topologyKey);
    EXPECT_EQ(got.vid, want.vid);
    EXPECT_EQ(got.pid, want.pid);
    EXPECT_EQ(got.firmware, want.firmware);
    EXPECT_EQ(got.mode, want.mode);
    EXPECT_EQ(got.barcode, want.barcode);
    EXPECT_EQ(got.startMs, want.startMs);
    EXPECT_EQ(got.endMs, want.endMs);
    EXPECT_EQ(got.resultCode, want.resultCode);
    EXPECT_EQ(got.resultText, want.resultText);
    EXPECT_EQ(got.verdict, want.verdict);
    EXPECT_EQ(got.detailLog, want.detailLog);
    ASSERT_EQ(got.serials.size(), want.serials.size());
    for (size_t i = 0; i < got.serials.size(); ++i) {
        EXPECT_EQ(got.serials[i].kind, want.serials[i].kind);
        EXPECT_EQ(got.serials[i].value, want.serials[i].value);
    }
    ASSERT_EQ(got.steps.size(), want.steps.size());
    for (size_t i = 0; i < got.steps.size(); ++i) {
        EXPECT_EQ(got.steps[i].textId, want.steps[i].textId);
        EXPECT_EQ(got.steps[i].passed, want.steps[i].passed);
        EXPECT_EQ(got.steps[i].durationMs, want.steps[i].durationMs);
    }
    ASSERT_EQ(got.cards.size(), want.cards.size());
    for (size_t i = 0; i < got.cards.size(); ++i) {
        EXPECT_EQ(got.cards[i].kind, want.cards[i].kind);
        EXPECT_EQ(got.cards[i].writeKBs, want.cards[i].writeKBs);
        EXPECT_EQ(got.cards[i].readKBs, want.cards[i].readKBs);
    }
}

// Records whose texts hold everything a line could trip on.
std::vector<TestRecord> HostileRecords() {
    std::vector<TestRecord> records;
    TestRecord a = SampleRecord(1);
    a.barcode = std::string("LOT/1\t2\\n3\0x", 11) + "\r\n\x7f\x01";
    a.detailLog = "line 1\nline 2\r\n\ttabbed \\ back\\slash\n";
    a.resultText = "\xff\xfe not UTF-8 \xc3\xa9 UTF-8 \xe4\xb8\xad";
    a.operatorId = "";
    a.verdict = TestRecord::Verdict::Cancel;
    records.push_back(a);
    TestRecord b = SampleRecord(2);
    b.vid.reset();
    b.pid.reset();
    b.firmware = 0;
    b.serials.clear();
    b.steps = {{42912, false, -1}};
    b.cards = {{6, std::nullopt, 0}, {2, -7, std::nullopt}};
    b.resultCode = -2147483647 - 1;
    b.startMs = -5;
    b.verdict = TestRecord::Verdict::Fail;
    records.push_back(b);
    TestRecord c = SampleRecord(3);
    c.detailLog = std::string(200000, 'x');
    c.stationId = "\\x41 is not an escape of ours";
    records.push_back(c);
    return records;
}

TEST(SpillJournalTest, RecordsComeBackFieldByField) {
    TempDir dir;
    const std::string path = dir.File("records.db.spill");
    const std::vector<TestRecord> records = HostileRecords();
    {
        SpillJournal journal(path);
        ASSERT_EQ(journal.Open(SpillJournal::Read(path)), "");
        for (const TestRecord& r : records) {
            ASSERT_EQ(journal.Append(r), "");
        }
    }
    const std::string bytes = ReadBytes(path);
    // One line per record: tabs and line breaks inside texts are escaped.
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 3);
    const SpillJournal::Contents contents = SpillJournal::Read(path);
    EXPECT_EQ(contents.unreadable, 0u);
    EXPECT_FALSE(contents.cutOff);
    ASSERT_EQ(contents.records.size(), records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        ExpectSame(contents.records[i], records[i]);
    }
}

// A crash cuts the last line short; a disk fault damages one in the middle.
// The readable records stay, the damaged file is kept aside, and records
// appended afterwards are readable too.
TEST(SpillJournalTest, ACutOffOrDamagedLineLosesOnlyItself) {
    TempDir dir;
    const std::string path = dir.File("records.db.spill");
    const std::vector<TestRecord> records = HostileRecords();
    std::string middle = SpillLine(records[1]);
    char& check = middle[middle.size() - 2];  // the last digit of its CRC
    check = check == '0' ? '1' : '0';
    const std::string lastLine = SpillLine(records[2]);
    const std::string damaged = SpillLine(records[0]) + middle + SpillLine(records[2]) +
                                lastLine.substr(0, lastLine.size() / 3);
    std::ofstream(path, std::ios::binary) << damaged;

    SpillJournal::Contents contents = SpillJournal::Read(path);
    EXPECT_EQ(contents.unreadable, 1u);
    EXPECT_TRUE(contents.cutOff);
    ASSERT_EQ(contents.records.size(), 2u);
    EXPECT_EQ(contents.records[0].recordId, records[0].recordId);
    EXPECT_EQ(contents.records[1].recordId, records[2].recordId);

    SpillJournal journal(path);
    std::string aside;
    ASSERT_EQ(journal.Open(contents, &aside), "");
    ASSERT_NE(aside, "");
    EXPECT_EQ(ReadBytes(aside), damaged);
    TestRecord later = SampleRecord(9);
    ASSERT_EQ(journal.Append(later), "");
    contents = SpillJournal::Read(path);
    EXPECT_EQ(contents.unreadable, 0u);
    EXPECT_FALSE(contents.cutOff);
    ASSERT_EQ(contents.records.size(), 3u);
    EXPECT_EQ(contents.records[2].recordId, later.recordId);

    // Emptied once the database holds them; gone at the end when empty.
    ASSERT_EQ(journal.Clear(), "");
    EXPECT_EQ(SpillJournal::Read(path).records.size(), 0u);
    journal.Close();
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(SpillJournalTest, AJournalThatHoldsRecordsStaysAtTheEnd) {
    TempDir dir;
    const std::string path = dir.File("records.db.spill");
    SpillJournal journal(path);
    ASSERT_EQ(journal.Open(SpillJournal::Read(path)), "");
    ASSERT_EQ(journal.Append(SampleRecord(1)), "");
    journal.Close();
    EXPECT_EQ(SpillJournal::Read(path).records.size(), 1u);
}

TEST(SpillJournalTest, AJournalThatCannotBeWrittenSaysWhy) {
    TempDir dir;
    const std::string path = dir.File("no/such/dir/records.db.spill");
    SpillJournal journal(path);
    EXPECT_NE(journal.Open(SpillJournal::Read(path)).find("No such file"), std::string::npos);
    const std::string error = journal.Append(SampleRecord(1));
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

}  // namespace
}  // namespace qmv
