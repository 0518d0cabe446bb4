#pragma once

#include <cstddef>
#include <string>

namespace qmv {

// What happens to the test records that the station should know of: the
// record writer and the records database call these from the writer's or a
// worker's thread. The station turns them into trace lines and frame texts;
// a test can count them. Each is called once for what it reports (once per
// spell of waiting, not once per record).
class RecordNotices {
public:
    virtual ~RecordNotices() = default;

    // The database is open at `path`.
    virtual void Opened(const std::string& path) { (void)path; }
    // Records wait: the database cannot take them now (`reason`); they are
    // kept in the spill journal and written when it can.
    virtual void Waiting(const std::string& reason) { (void)reason; }
    // The spill journal could not take a record (`reason`): records wait in
    // memory only, lost if the station ends before the database takes them.
    virtual void NotKept(const std::string& reason) { (void)reason; }
    // Every record that waited is written now, `count` of them.
    virtual void AllWritten(size_t count) { (void)count; }
    // Records an earlier run kept in the spill journal (`count`), written
    // first; `unreadable` lines of it could not be read (the damaged journal
    // is kept as `aside` when that is not empty).
    virtual void Replayed(size_t count, size_t unreadable, const std::string& aside) {
        (void)count;
        (void)unreadable;
        (void)aside;
    }
    // The database file is damaged (`reason`): kept as `aside` and a new one
    // started, or, when `aside` is empty, it could not be moved (`moveError`)
    // and records wait.
    virtual void Damaged(const std::string& reason, const std::string& aside,
                         const std::string& moveError) {
        (void)reason;
        (void)aside;
        (void)moveError;
    }
    // The file at the database's path is no longer the one the station had
    // open (removed or replaced): a new connection is opened there.
    virtual void Replaced() {}
};

}  // namespace qmv
