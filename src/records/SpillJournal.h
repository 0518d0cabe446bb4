#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/TestRecord.h"

namespace qmv {

// Test records that the records database could not take when their verdicts
// were given, kept on disk until it can: an append-only file beside the
// database ("records.db.spill"), each record on one line, synced before the
// verdict is shown. The writer of the records owns it; it is not safe across
// threads on its own.
//
// A line is "R1", then the record's fields separated by tabs (texts with
// backslash escapes for backslash, tab, line breaks and other control
// bytes), sealed with the CRC-32 of the line. A line cut short by a crash
// fails its check and is dropped: its record had not been confirmed to
// anyone yet.
class SpillJournal {
public:
    // Disk space set aside for the file while it is open, so that records can
    // still be kept while the disk is full.
    static constexpr size_t kReserveBytes = size_t{1} << 20;

    explicit SpillJournal(std::string path);
    ~SpillJournal();
    SpillJournal(const SpillJournal&) = delete;
    SpillJournal& operator=(const SpillJournal&) = delete;

    const std::string& Path() const { return path_; }

    struct Contents {
        std::vector<TestRecord> records;  // in the order they were kept
        size_t unreadable = 0;            // damaged lines, not counting a cut-off last one
        bool cutOff = false;              // the last line was cut short
        std::string error;                // the file exists but cannot be read
    };
    // What the file holds (nothing when it does not exist).
    static Contents Read(const std::string& path);

    // Opens the file for appending (creating it) and reserves its space. A
    // file that holds unreadable lines is first copied aside (`aside`, when
    // given, gets the copy's name) and rewritten with the readable records.
    // Empty on success, else why not.
    std::string Open(const Contents& contents, std::string* aside = nullptr);
    bool IsOpen() const { return fd_ >= 0; }
    // True when the file holds a record or the rest of a cut-off line.
    bool HoldsAnything() const { return lines_ > 0 || cutOff_; }

    // Appends the record and syncs it to disk; empty on success, else why the
    // record is not in the file.
    std::string Append(const TestRecord& record);
    // Empties the file: the database holds everything it kept.
    std::string Clear();
    // Closes the file, and removes it when it holds no record.
    void Close();

private:
    std::string OpenForAppend();
    void Reserve();

    std::string path_;
    int fd_ = -1;
    size_t lines_ = 0;     // records in the file
    bool cutOff_ = false;  // the file does not end with a line feed
    bool unread_ = false;  // it holds lines that could not be read at opening
};

// One record as a line of the journal (with its seal and line feed), and
// back; nothing for a line that is damaged or of another form.
std::string SpillLine(const TestRecord& record);
std::optional<TestRecord> ParseSpillLine(std::string_view line);

}  // namespace qmv
