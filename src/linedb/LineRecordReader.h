#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "records/TestRecord.h"

namespace qmv::linedb {

// Hands every test of the line database that ended in [sinceMs, untilMs) to
// `each`, in order of start time (ties in the order the database took them),
// with its serial numbers, steps and cards; detail logs are left out. All of
// it is read in one read-only transaction, a few hundred tests at a time.
// False, with why in `error`, when the database cannot be read.
bool ReadLineRecords(const std::string& conninfo, int64_t sinceMs, int64_t untilMs,
                     const std::function<void(const TestRecord&)>& each, std::string& error);

}  // namespace qmv::linedb
