#pragma once

namespace qmv::linedb {

// The version of the line database's tables that this station writes and
// reads; a database of another version is not written. Version 2 only adds
// indexes to version 1, so a station writes either.
inline constexpr int kLineSchemaVersion = 2;
inline constexpr int kLineSchemaOldest = 1;

// The tables of a line database, as docs/line-database.md sets them up: the
// test records of every station (each row of serials, steps and cards keyed
// by its test's record id and its place, so that sending a record again adds
// nothing), the serial-number streams and the leases given out of them.
extern const char* const kLineSchemaSql;

// The statements that bring a database of version 1 to version 2, in one
// transaction, run by the database's owner (qmv-line migrate); the last
// element is null.
extern const char* const kLineSchemaMigrationTo2[];

}  // namespace qmv::linedb
