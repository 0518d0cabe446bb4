#include "records/RecordDatabase.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/FileHelpers.h"
#include "records/DatabaseFile.h"

namespace qmv {

namespace {

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool Any(const std::vector<RecordSink::Answer>& answers, RecordSink::Trouble trouble) {
    return std::any_of(answers.begin(), answers.end(),
                       [&](const RecordSink::Answer& a) { return a.trouble == trouble; });
}

std::vector<RecordSink::Answer> All(size_t n, const RecordSink::Answer& answer) {
    return std::vector<RecordSink::Answer>(n, answer);
}

// SQLite's files beside a database.
constexpr const char* kCompanions[] = {"-wal", "-shm"};

}  // namespace

RecordDatabase::RecordDatabase(std::string path, RecordNotices* notices, int busyTimeoutMs)
    : path_(std::move(path)), notices_(notices), busyTimeoutMs_(busyTimeoutMs) {}

RecordDatabase::~RecordDatabase() {
    Close();
}

std::string RecordDatabase::Open() {
    return OpenHere().error;
}

void RecordDatabase::Prepare() {
    Open();
}

void RecordDatabase::Close() {
    store_.Close();
}

RecordSink::Answer RecordDatabase::OpenHere() {
    if (store_.Open(path_, busyTimeoutMs_).empty()) {
        if (notices_ != nullptr) {
            notices_->Opened(path_);
        }
        return {};
    }
    const Answer failure = store_.OpenFailure();
    if (failure.trouble != Trouble::Damaged || !MoveAside(failure.error)) {
        return failure;
    }
    if (store_.Open(path_, busyTimeoutMs_).empty()) {
        if (notices_ != nullptr) {
            notices_->Opened(path_);
        }
        return {};
    }
    return store_.OpenFailure();
}

bool RecordDatabase::MoveAside(const std::string& reason) {
    store_.CloseKeepingFiles();
    const std::string aside = AsideName(path_, "damaged");
    if (::rename(path_.c_str(), aside.c_str()) != 0) {
        if (errno == ENOENT) {
            return true;  // gone already: a new one is started all the same
        }
        const std::string error = std::strerror(errno);
        if (error != moveErrorTold_ && notices_ != nullptr) {
            notices_->Damaged(reason, {}, error);
        }
        moveErrorTold_ = error;
        return false;
    }
    // Its log and shared memory go with it: beside a new file they would be
    // taken for that file's own.
    for (const char* suffix : kCompanions) {
        const std::string from = path_ + suffix;
        if (Exists(from) && ::rename(from.c_str(), (aside + suffix).c_str()) != 0) {
            ::unlink(from.c_str());
        }
    }
    SyncDirectoryOf(path_);
    moveErrorTold_.clear();
    if (notices_ != nullptr) {
        notices_->Damaged(reason, aside, {});
    }
    return true;
}

RecordSink::Answer RecordDatabase::Reopen() {
    if (notices_ != nullptr) {
        notices_->Replaced();
    }
    // Closing sets the old file's log aside: it is no log of the new one.
    store_.Close();
    return OpenHere();
}

std::vector<std::string> RecordDatabase::InsertBatch(std::span<const TestRecord* const> records) {
    std::vector<std::string> errors;
    for (Answer& a : Write(records)) {
        errors.push_back(std::move(a.error));
    }
    return errors;
}

std::vector<RecordSink::Answer> RecordDatabase::Write(std::span<const TestRecord* const> records) {
    if (!store_.IsOpen() || !store_.StillAtPath()) {
        const Answer failure = store_.IsOpen() ? Reopen() : OpenHere();
        if (!failure.error.empty()) {
            return All(records.size(), failure);
        }
    }
    std::vector<Answer> answers = store_.Write(records);
    if (Any(answers, Trouble::Damaged)) {
        const auto damaged = std::find_if(answers.begin(), answers.end(), [](const Answer& a) {
            return a.trouble == Trouble::Damaged;
        });
        if (!MoveAside(damaged->error)) {
            return answers;
        }
        const Answer failure = OpenHere();
        if (!failure.error.empty()) {
            return All(records.size(), failure);
        }
        answers = store_.Write(records);
    }
    if (Any(answers, Trouble::None) && !store_.StillAtPath()) {
        // The file went while the batch was written: what went into it is
        // written again, into the file now at the path.
        const Answer failure = Reopen();
        if (!failure.error.empty()) {
            return All(records.size(), failure);
        }
        std::vector<Answer> again = store_.Write(records);
        for (size_t i = 0; i < answers.size() && i < again.size(); ++i) {
            const bool wasWritten = answers[i].trouble == Trouble::None;
            answers[i] = std::move(again[i]);
            if (wasWritten && answers[i].trouble == Trouble::Duplicate) {
                answers[i] = {};  // in the new file already: this batch's own
            }
        }
    }
    return answers;
}

}  // namespace qmv
