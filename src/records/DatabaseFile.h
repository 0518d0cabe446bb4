#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

struct sqlite3;

namespace qmv {

// Which files a database connection works on. A connection keeps the files
// it opened even when they are removed or replaced under it: it would go on
// writing into a file nobody can find, so its owner checks, before it writes,
// that the files at the path are still the ones it opened.
class DatabaseFileIdentity {
public:
    // Notes the database file and its write-ahead log as they are now at the
    // path (right after opening). A log that does not exist yet is noted
    // when it is first seen.
    void Take(const std::string& path);
    // True when the database file at the path is the one noted and its log
    // is the one noted (or has not been seen yet).
    bool StillAt(const std::string& path);
    void Forget() { *this = {}; }

private:
    struct Id {
        dev_t dev = 0;
        ino_t ino = 0;
        bool operator==(const Id&) const = default;
    };
    static std::optional<Id> Of(const std::string& path);

    std::optional<Id> db_, wal_;
};

// Closes the connection. SQLite removes the write-ahead log and the shared
// memory file by their names when the last connection closes; when the
// connection's own files are gone from the path (`keepFiles`), those names
// may belong to a new database, so they are left alone.
void CloseDatabase(sqlite3* db, bool keepFiles);

}  // namespace qmv

namespace qmv {

// A free name beside `path` for a file to be kept under, out of the way:
// "<path>.<why>-YYYYMMDDhhmmss" (local time; `why` such as "damaged"), with
// "_2", "_3", ... when that is taken.
std::string AsideName(const std::string& path, const std::string& why);

}  // namespace qmv
