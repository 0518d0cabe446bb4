#include "records/RecordWriter.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <set>
#include <utility>
#include <vector>

#include "platform/FrameText.h"

namespace qmv {

namespace {
// Records written in one transaction at most.
constexpr size_t kMaxBatch = 64;
}  // namespace

RecordWriter::RecordWriter(std::unique_ptr<RecordSink> sink, size_t capacity)
    : RecordWriter(std::move(sink), Options{capacity, {}, nullptr, kDefaultRetryPause}) {}

RecordWriter::RecordWriter(std::unique_ptr<RecordSink> sink, Options options)
    : capacity_(std::max<size_t>(options.capacity, 1)),
      retryPause_(options.retryPause),
      spillPath_(std::move(options.spillPath)),
      notices_(options.notices),
      sink_(std::move(sink)) {
    if (!spillPath_.empty()) {
        journal_ = std::make_unique<SpillJournal>(spillPath_);
        SpillJournal::Contents kept = SpillJournal::Read(spillPath_);
        std::string aside;
        // A journal that cannot be opened now is tried again at the first
        // record that needs it.
        journal_->Open(kept, &aside);
        // What an earlier run kept goes first; each record once.
        std::set<std::string> ids;
        for (TestRecord& r : kept.records) {
            if (!ids.insert(r.recordId).second) {
                continue;
            }
            auto entry = std::make_shared<Entry>();
            entry->record = std::move(r);
            entry->tried = true;  // it may have reached the sink before the journal was emptied
            entry->waits = true;
            entry->inJournal = true;
            queue_.push_back(std::move(entry));
        }
        inJournal_ = waiting_ = spellCount_ = queue_.size();
        tellWritten_ = !queue_.empty();
        if (notices_ != nullptr && (!queue_.empty() || kept.unreadable > 0)) {
            notices_->Replayed(queue_.size(), kept.unreadable, aside);
        }
    }
    thread_ = std::thread([this] { Run(); });
}

RecordWriter::~RecordWriter() {
    Stop();
}

RecordWriter::CommitResult RecordWriter::Commit(TestRecord record, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    auto entry = std::make_shared<Entry>();
    entry->record = std::move(record);
    if (journal_ && entry->record.recordId.empty()) {
        // The id is what keeps a record from being written twice, once from
        // the journal and once from here.
        try {
            entry->record.recordId = NewRecordId();
        } catch (const std::exception&) {
            // The sink gives it one; a copy from the journal may then double.
        }
    }
    std::unique_lock lock(mutex_);
    // While the sink is failing, waiting would only hold the worker up.
    const auto keepAtOnce = [&] { return journal_ && (failing_ || ended_); };
    if (!keepAtOnce()) {
        space_.wait_until(lock, deadline, [&] { return stopping_ || queue_.size() < capacity_; });
    }
    if (stopping_) {
        return {Outcome::Failed, "the record writer is stopped; the record was not written", false};
    }
    queue_.push_back(entry);
    work_.notify_one();
    written_.wait_until(lock, deadline,
                        [&] { return entry->state != State::Queued || keepAtOnce(); });
    switch (entry->state) {
        case State::Committed:
            return {Outcome::Committed, {}, false};
        case State::Failed:
            return {Outcome::Failed, entry->error, entry->first};
        case State::Queued:
            break;
    }
    entry->waits = true;
    ++waiting_;
    ++spellCount_;
    const std::string reason = lastError_;
    const bool tellWaiting = journal_ && !reason.empty() && !toldWaiting_;
    if (tellWaiting) {
        toldWaiting_ = tellWritten_ = true;
    }
    lock.unlock();
    if (tellWaiting && notices_ != nullptr) {
        notices_->Waiting(reason);
    }
    if (!journal_) {
        return {Outcome::TimedOut, reason, false};
    }
    bool settled = false;
    const std::string error = Keep(*entry, settled);
    lock.lock();
    if (settled) {
        // Written (or refused) while it was being kept.
        return entry->state == State::Committed
                   ? CommitResult{Outcome::Committed, {}, false}
                   : CommitResult{Outcome::Failed, entry->error, entry->first};
    }
    if (error.empty()) {
        return {Outcome::Kept, reason, false};
    }
    const bool tellNotKept = !toldNotKept_;
    toldNotKept_ = tellWritten_ = true;
    lock.unlock();
    if (tellNotKept && notices_ != nullptr) {
        notices_->NotKept(error);
    }
    return {Outcome::TimedOut, reason.empty() ? error : reason + "; " + error, false};
}

std::string RecordWriter::Keep(Entry& entry, bool& settled) {
    std::lock_guard lock(journalMutex_);
    settled = entry.settled;
    if (entry.settled || entry.inJournal) {
        return {};
    }
    std::string error = journal_->Append(entry.record);
    if (!error.empty()) {
        return error;
    }
    entry.inJournal = true;
    ++inJournal_;
    return {};
}

void RecordWriter::Settle(const std::vector<EntryPtr>& entries) {
    if (!journal_) {
        return;
    }
    std::lock_guard lock(journalMutex_);
    for (const EntryPtr& e : entries) {
        e->settled = true;
        if (e->inJournal) {
            e->inJournal = false;
            --inJournal_;
        }
    }
    // The sink holds everything the journal kept: it starts empty again. A
    // crash before this point finds records the sink has, which their ids
    // keep from being written twice.
    if (inJournal_ == 0 && journal_->HoldsAnything()) {
        // Should that fail, the records are written already: the next start
        // finds them there and writes nothing twice.
        journal_->Clear();
    }
}

void RecordWriter::Run() {
    pthread_setname_np(pthread_self(), "records");
    sink_->Prepare();
    std::vector<EntryPtr> batch, settled, retry;
    std::vector<const TestRecord*> records;
    std::unique_lock lock(mutex_);
    for (;;) {
        while (!stopping_ &&
               (queue_.empty() || (failing_ && std::chrono::steady_clock::now() < retryAt_))) {
            if (queue_.empty()) {
                work_.wait(lock);
            } else {
                work_.wait_until(lock, retryAt_);
            }
        }
        if (queue_.empty() || gaveUp_) {
            break;  // stopping, and everything is written or the sink still fails
        }
        batch.clear();
        records.clear();
        while (!queue_.empty() && batch.size() < kMaxBatch) {
            batch.push_back(std::move(queue_.front()));
            queue_.pop_front();
            records.push_back(&batch.back()->record);
        }
        inFlight_ = batch.size();
        space_.notify_all();
        lock.unlock();
        // The records are not touched by anyone else until their state changes.
        std::vector<RecordSink::Answer> answers = sink_->Write(records);
        answers.resize(batch.size(), {RecordSink::Trouble::Unavailable,
                                      "the record store gave no answer for the record"});
        lock.lock();
        settled.clear();
        retry.clear();
        size_t written = 0;
        for (size_t i = 0; i < batch.size(); ++i) {
            Entry& e = *batch[i];
            RecordSink::Answer& a = answers[i];
            using Trouble = RecordSink::Trouble;
            // A record offered before may have gone in although the answer
            // was lost (a crash, a file replaced); its id is then there.
            const bool ok =
                a.trouble == Trouble::None || (a.trouble == Trouble::Duplicate && e.tried);
            const bool final =
                a.trouble == Trouble::Refused || a.trouble == Trouble::Duplicate || !journal_;
            e.tried = true;
            if (ok) {
                e.state = State::Committed;
                written += e.waits ? 1 : 0;
            } else if (final) {
                e.state = State::Failed;
                e.error = std::move(a.error);
                if (failures_++ == 0) {
                    e.first = true;
                    firstFailure_ = e.error;
                }
            } else {
                lastError_ = std::move(a.error);
                retry.push_back(batch[i]);
                continue;
            }
            if (e.waits) {
                --waiting_;
            }
            settled.push_back(batch[i]);
        }
        if (!retry.empty()) {
            queue_.insert(queue_.begin(), retry.begin(), retry.end());
            failing_ = true;
            retryAt_ = std::chrono::steady_clock::now() + retryPause_;
            gaveUp_ = stopping_;
        } else {
            failing_ = false;
            lastError_.clear();  // a slow answer later is no sign of this failure
        }
        inFlight_ = 0;
        spellWritten_ += written;
        const bool tellWaiting = failing_ && waiting_ > 0 && !toldWaiting_;
        if (tellWaiting) {
            toldWaiting_ = tellWritten_ = true;
        }
        bool tellWritten = false;
        size_t count = 0;
        if (spellCount_ > 0 && waiting_ == 0 && !failing_) {
            tellWritten = tellWritten_;
            count = spellWritten_;
            spellCount_ = spellWritten_ = 0;
            toldWaiting_ = tellWritten_ = toldNotKept_ = false;
        }
        const std::string reason = lastError_;
        written_.notify_all();
        lock.unlock();
        Settle(settled);
        if (notices_ != nullptr) {
            if (tellWaiting) {
                notices_->Waiting(reason);
            }
            if (tellWritten && count > 0) {
                notices_->AllWritten(count);
            }
        }
        lock.lock();
    }
    // Whatever is left waits for a later start; its workers need not wait.
    ended_ = true;
    written_.notify_all();
    lock.unlock();
    sink_->Close();
}

void RecordWriter::Stop() {
    std::lock_guard stopLock(stopMutex_);
    {
        std::lock_guard lock(mutex_);
        if (stopping_ && !thread_.joinable()) {
            return;
        }
        stopping_ = true;
    }
    work_.notify_one();
    space_.notify_all();
    written_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
    // The writer has ended and no record can be queued any more.
    std::vector<EntryPtr> left;
    Unwritten unwritten;
    {
        std::lock_guard lock(mutex_);
        left.assign(queue_.begin(), queue_.end());
        unwritten.reason = left.empty() ? std::string() : lastError_;
    }
    if (!journal_) {
        unwritten.lost = left.size();
    } else {
        for (const EntryPtr& e : left) {
            bool settled = false;
            const std::string error = Keep(*e, settled);
            if (error.empty()) {
                ++unwritten.kept;
            } else {
                ++unwritten.lost;
                unwritten.journalError = error;
            }
        }
        std::lock_guard lock(journalMutex_);
        journal_->Close();  // removed when it holds no record
    }
    std::lock_guard lock(mutex_);
    left_ = std::move(unwritten);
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

RecordWriter::Unwritten RecordWriter::Left() const {
    std::lock_guard lock(mutex_);
    return left_;
}

std::string RecordsWarningText(const std::string& reason) {
    return "Test records cannot be written (the station goes on testing): " + reason;
}

void WarnRecordsOnce(const std::string& reason) {
    PostFileWarningOnce("records.db", RecordsWarningText(reason));
}

}  // namespace qmv
