#pragma once

#include <string>

namespace qmv::linedb {

// Brings the line database named by `conninfo` to the schema version this
// program writes, in one transaction (stations go on writing meanwhile: they
// wait for the new indexes at most a moment). Needs a role that owns the
// tables. Empty on success, with the version found in `from`; otherwise why.
std::string MigrateLineSchema(const std::string& conninfo, int& from);

}  // namespace qmv::linedb
