#pragma once

namespace qmv::linedb {

// The version of the line database's tables that this station writes and
// reads; a database of another version is not written.
inline constexpr int kLineSchemaVersion = 1;

// The tables of a line database, as docs/line-database.md sets them up: the
// test records of every station (each row of serials, steps and cards keyed
// by its test's record id and its place, so that sending a record again adds
// nothing), the serial-number streams and the leases given out of them.
extern const char* const kLineSchemaSql;

}  // namespace qmv::linedb
