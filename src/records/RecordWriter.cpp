/*
 * Hands test records from many threads to one writer thread and tells the callers how each write
 * ended. Commit queues a shared entry and waits for its state to change; Run takes entries in
 * batches, passes them to the sink without holding the lock, then records the results and wakes
 * the waiters. The queue, entry states and counters are guarded by mutex_. Stop lets Run empty the
 * queue before the thread ends.
 */
#include "records/RecordWriter.h"

#include <pthread.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/FrameText.h"

namespace qmv {

namespace {
// Records written in one transaction at most.
constexpr size_t kMaxBatch = 64;
}  // namespace

// A capacity of 0 is raised to 1, since a queue without room would make each Commit wait out its
// full time.
RecordWriter::RecordWriter(std::unique_ptr<RecordSink> sink, size_t capacity)
    : capacity_(std::max<size_t>(capacity, 1)), sink_(std::move(sink)) {
    thread_ = std::thread([this] { Run(); });
}

RecordWriter::~RecordWriter() {
    Stop();
}

RecordWriter::CommitResult RecordWriter::Commit(TestRecord record, std::chrono::milliseconds wait) {
    // One deadline covers both waits: with 500 ms given and 200 spent waiting for room, 300 remain
    // for the write.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // Shared ownership keeps the entry alive for the writer after a Commit that timed out has
    // returned.
    auto entry = std::make_shared<Entry>();
    entry->record = std::move(record);
    std::unique_lock lock(mutex_);
    // The result is ignored on purpose: at the deadline the record is queued anyway, so the queue
    // can grow past capacity_.
    space_.wait_until(lock, deadline, [&] { return stopping_ || queue_.size() < capacity_; });
    if (stopping_) {
        return {Outcome::Failed, "the record writer is stopped; the record was not written", false};
    }
    queue_.push_back(entry);
    work_.notify_one();
    written_.wait_until(lock, deadline, [&] { return entry->state != State::Queued; });
    switch (entry->state) {
        case State::Committed:
            return {Outcome::Committed, {}, false};
        case State::Failed:
            return {Outcome::Failed, entry->error, entry->first};
        case State::Queued:
            break;
    }
    return {Outcome::TimedOut, {}, false};
}

void RecordWriter::Run() {
    pthread_setname_np(pthread_self(), "records");
    std::vector<std::shared_ptr<Entry>> batch;
    std::vector<const TestRecord*> records;
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) {
            break;  // stopping, and everything is written
        }
        batch.clear();
        records.clear();
        // With 150 records queued, the batches hold 64, 64 and 22.
        while (!queue_.empty() && batch.size() < kMaxBatch) {
            batch.push_back(std::move(queue_.front()));
            queue_.pop_front();
            records.push_back(&batch.back()->record);
        }
        inFlight_ = batch.size();
        space_.notify_all();
        lock.unlock();
        // The entries are not touched by anyone else until their state changes.
        std::vector<std::string> errors = sink_->InsertBatch(records);
        // Guarantees one text per entry for the loop below; a missing answer counts as a failure.
        errors.resize(batch.size(), "the record store gave no answer for the record");
        lock.lock();
        for (size_t i = 0; i < batch.size(); ++i) {
            Entry& e = *batch[i];
            if (errors[i].empty()) {
                e.state = State::Committed;
                continue;
            }
            e.state = State::Failed;
            e.error = std::move(errors[i]);
            if (failures_++ == 0) {
                e.first = true;
                firstFailure_ = e.error;
            }
        }
        inFlight_ = 0;
        written_.notify_all();
    }
    lock.unlock();
    // Closed on this thread, after the last batch, so the sink never sees a call from elsewhere
    // while writing.
    sink_->Close();
}

void RecordWriter::Stop() {
    // A second mutex makes concurrent callers join one after the other; holding mutex_ here
    // instead would block the writer that is being waited for.
    std::lock_guard stopLock(stopMutex_);
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_.notify_one();
    space_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

uint64_t RecordWriter::FailureCount() const {
    std::lock_guard lock(mutex_);
    return failures_;
}

std::string RecordWriter::FirstFailure() const {
    std::lock_guard lock(mutex_);
    return firstFailure_;
}

size_t RecordWriter::Pending() const {
    std::lock_guard lock(mutex_);
    return queue_.size() + inFlight_;
}

std::string RecordsWarningText(const std::string& reason) {
    return "Test records cannot be written (the station goes on testing): " + reason;
}

void WarnRecordsOnce(const std::string& reason) {
    PostFileWarningOnce("records.db", RecordsWarningText(reason));
}

}  // namespace qmv
