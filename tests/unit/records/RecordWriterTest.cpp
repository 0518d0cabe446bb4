/*
 * Tests RecordWriter, which takes records from many threads through a bounded queue and passes
 * them in batches to a RecordSink on a thread of its own. Commit waits up to the given time for
 * the outcome; a record whose wait runs out is still kept and stored later. Most tests put a real
 * RecordStore behind the writer and count rows through a separate connection. The queue tests put
 * GatedSink in between, so that a batch can be held in the store while the queue fills.
 */
#include "records/RecordWriter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "RecordsTestUtil.h"

namespace qmv {
namespace {

using namespace std::chrono_literals;
using records_test::Db;
using records_test::SampleRecord;
using records_test::TempDir;
using Outcome = RecordWriter::Outcome;

// Long enough never to run out on a loaded machine; the tests that expect a
// commit wait for it, not for the clock.
constexpr auto kForever = 600s;

// Uses EXPECT because ASSERT needs a function that returns void. After a failed open the test is
// marked as failed but still gets the store.
std::unique_ptr<RecordStore> OpenStore(const std::string& path) {
    auto store = std::make_unique<RecordStore>();
    EXPECT_EQ(store->Open(path), "");
    return store;
}

// A store that holds each batch until the test lets it through.
class GatedSink : public RecordSink {
public:
    explicit GatedSink(std::unique_ptr<RecordStore> store) : store_(std::move(store)) {}

    // Called on the writer's thread. It announces the batch first and then blocks until the gate
    // opens; the wait releases mutex_, so WaitEntered and Open can get in meanwhile. Once open,
    // the gate stays open and later batches go straight through.
    std::vector<std::string> InsertBatch(std::span<const TestRecord* const> records) override {
        std::unique_lock lock(mutex_);
        ++entered_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        return store_->InsertBatch(records);
    }
    void Close() override { store_->Close(); }

    // Compares with >= because more batches may have entered by the time this thread wakes.
    void WaitEntered(int batches) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return entered_ >= batches; });
    }
    // Has to be called before the writer is stopped, as a batch held in InsertBatch cannot finish
    // otherwise.
    void Open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::unique_ptr<RecordStore> store_;
    std::mutex mutex_;
    // Serves both waits, for a batch to enter and for the gate to open, so each change wakes all
    // waiters and lets them test their own condition.
    std::condition_variable changed_;
    int entered_ = 0;
    bool open_ = false;
};

// Eight threads commit 100 records each. Every record must be stored exactly once, and each
// thread's records must keep the order in which it committed them.
TEST(RecordWriterTest, EightWorkersAllRecordsOnce) {
    TempDir dir;
    const std::string path = dir.File("records.db");
    constexpr int kThreads = 8, kEach = 100;
    // Sized before the threads start. Each thread appends only to its own inner list, so no lock
    // is needed.
    std::vector<std::vector<std::string>> ids(kThreads);
    {
        RecordWriter writer(OpenStore(path));
        std::vector<std::thread> workers;
        for (int t = 0; t < kThreads; ++t) {
            workers.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    // Gives every record its own number: record 5 of worker 3 is 305, and the
                    // whole range is 0 to 799.
                    TestRecord r = SampleRecord(t * kEach + i);
                    // Marks the record with its worker, so the order can be checked for each
                    // worker at the end.
                    r.position = t;
                    // The id is copied first because the next line moves the record away.
                    ids[t].push_back(r.recordId);
                    const auto result = writer.Commit(std::move(r), kForever);
                    EXPECT_EQ(result.outcome, Outcome::Committed) << result.error;
                }
            });
        }
        for (auto& w : workers) {
            w.join();
        }
        writer.Stop();
        EXPECT_EQ(writer.FailureCount(), 0u);
    }
    std::set<std::string> expected;
    for (const auto& list : ids) {
        expected.insert(list.begin(), list.end());
    }
    ASSERT_EQ(expected.size(), size_t{kThreads * kEach});
    Db db(path);
    std::set<std::string> stored;
    for (const auto& row : db.Rows("SELECT record_id FROM tests")) {
        stored.insert(row[0]);
    }
    // Counted apart from the set, which would hide a record stored twice.
    EXPECT_EQ(db.One("SELECT count(*) FROM tests"), std::to_string(kThreads * kEach));
    EXPECT_EQ(stored, expected);
    EXPECT_EQ(db.One("SELECT count(*) FROM steps"), std::to_string(2 * kThreads * kEach));
    // Each worker's records in the order it committed them.
    for (int t = 0; t < kThreads; ++t) {
        std::vector<std::string> order;
        for (const auto& row : db.Rows("SELECT record_id FROM tests WHERE position = ? ORDER BY id",
                                       std::to_string(t))) {
            order.push_back(row[0]);
        }
        EXPECT_EQ(order, ids[t]) << "worker " << t;
    }
}

// A second Stop must do no harm, and a Commit after it must fail at once instead of waiting out
// its long limit.
TEST(RecordWriterTest, StoppedWriterFails) {
    TempDir dir;
    RecordWriter writer(OpenStore(dir.File("records.db")));
    ASSERT_EQ(writer.Commit(SampleRecord(1), kForever).outcome, Outcome::Committed);
    writer.Stop();
    writer.Stop();
    const auto result = writer.Commit(SampleRecord(2), kForever);
    EXPECT_EQ(result.outcome, Outcome::Failed);
    EXPECT_NE(result.error.find("stopped"), std::string::npos) << result.error;
    Db db(dir.File("records.db"));
    EXPECT_EQ(db.One("SELECT count(*) FROM tests"), "1");
}

// The store never opened, so each insert returns the error from Open. Both failures are counted
// and reported, but only the first carries firstFailure, which lets a caller tell the operator
// once.
TEST(RecordWriterTest, FailingStoreReportsEachFailureAndTheFirstOnce) {
    TempDir dir;
    auto store = std::make_unique<RecordStore>();
    const std::string openError = store->Open(dir.File("missing/records.db"));
    ASSERT_NE(openError, "");
    RecordWriter writer(std::move(store));
    const auto first = writer.Commit(SampleRecord(1), kForever);
    const auto second = writer.Commit(SampleRecord(2), kForever);
    EXPECT_EQ(first.outcome, Outcome::Failed);
    EXPECT_EQ(first.error, openError);
    EXPECT_TRUE(first.firstFailure);
    EXPECT_EQ(second.outcome, Outcome::Failed);
    EXPECT_EQ(second.error, openError);
    EXPECT_FALSE(second.firstFailure);
    EXPECT_EQ(writer.FailureCount(), 2u);
    EXPECT_EQ(writer.FirstFailure(), openError);
}

// The same record is committed twice, so the second is refused for its id. The failure belongs to
// that record alone and the next commit succeeds.
TEST(RecordWriterTest, RefusedRecordDoesNotStopTheWriter) {
    TempDir dir;
    const std::string path = dir.File("records.db");
    RecordWriter writer(OpenStore(path));
    const TestRecord a = SampleRecord(1);
    ASSERT_EQ(writer.Commit(a, kForever).outcome, Outcome::Committed);
    const auto duplicate = writer.Commit(a, kForever);
    EXPECT_EQ(duplicate.outcome, Outcome::Failed);
    EXPECT_NE(duplicate.error.find("UNIQUE"), std::string::npos) << duplicate.error;
    EXPECT_TRUE(duplicate.firstFailure);
    EXPECT_EQ(writer.Commit(SampleRecord(2), kForever).outcome, Outcome::Committed);
    writer.Stop();
    EXPECT_EQ(writer.FailureCount(), 1u);
    Db db(path);
    EXPECT_EQ(db.One("SELECT count(*) FROM tests"), "2");
}

TEST(RecordWriterTest, FullQueueTimesOutAndTheRecordsStillLand) {
    TempDir dir;
    const std::string path = dir.File("records.db");
    auto sink = std::make_unique<GatedSink>(OpenStore(path));
    // Ownership moves to the writer on the next line, so this reference is kept to work the gate.
    GatedSink& gate = *sink;
    RecordWriter writer(std::move(sink), 2);

    std::vector<TestRecord> records;
    for (int i = 0; i < 5; ++i) {
        records.push_back(SampleRecord(i));
    }
    // The first record is taken by the writer and held in the store.
    EXPECT_EQ(writer.Commit(records[0], 0ms).outcome, Outcome::TimedOut);
    // Makes sure the first record has left the queue. Otherwise it could still take one of the two
    // places and the steps below would not mean what they say.
    gate.WaitEntered(1);
    // Two fill the queue; the next ones find it full and give up waiting.
    EXPECT_EQ(writer.Commit(records[1], 0ms).outcome, Outcome::TimedOut);
    EXPECT_EQ(writer.Commit(records[2], 0ms).outcome, Outcome::TimedOut);
    EXPECT_EQ(writer.Commit(records[3], 0ms).outcome, Outcome::TimedOut);
    EXPECT_EQ(writer.Commit(records[4], 20ms).outcome, Outcome::TimedOut);
    // One record held in the store, two in the queue and two that found it full. A timeout gives
    // up the wait, not the record.
    EXPECT_EQ(writer.Pending(), 5u);

    gate.Open();
    // Stop returns only after the remaining records are written, so nothing is pending afterwards.
    writer.Stop();
    EXPECT_EQ(writer.Pending(), 0u);
    EXPECT_EQ(writer.FailureCount(), 0u);
    Db db(path);
    std::vector<std::vector<std::string>> expected;
    for (const auto& r : records) {
        expected.push_back({r.recordId});
    }
    // Ids rise in commit order, so even the two records that found the queue full are stored in
    // turn.
    EXPECT_EQ(db.Rows("SELECT record_id FROM tests ORDER BY id"), expected);
}

// With room for one record, the third commit has to wait for space and then for its own result. It
// may start before or after the gate opens, and must end as Committed either way.
TEST(RecordWriterTest, FullQueueCommitWaitsForRoom) {
    TempDir dir;
    const std::string path = dir.File("records.db");
    auto sink = std::make_unique<GatedSink>(OpenStore(path));
    GatedSink& gate = *sink;
    RecordWriter writer(std::move(sink), 1);
    EXPECT_EQ(writer.Commit(SampleRecord(0), 0ms).outcome, Outcome::TimedOut);
    gate.WaitEntered(1);
    EXPECT_EQ(writer.Commit(SampleRecord(1), 0ms).outcome, Outcome::TimedOut);  // queue full
    RecordWriter::CommitResult waited;
    // The result is written by the worker and read only after join, so it needs no lock.
    std::thread worker([&] { waited = writer.Commit(SampleRecord(2), kForever); });
    gate.Open();
    worker.join();
    EXPECT_EQ(waited.outcome, Outcome::Committed) << waited.error;
    writer.Stop();
    Db db(path);
    EXPECT_EQ(db.One("SELECT count(*) FROM tests"), "3");
}

}  // namespace
}  // namespace qmv
