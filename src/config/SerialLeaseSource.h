#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config/SerialJournal.h"

namespace qmv {

// Where the counting serial-number modes (1 Increase DEC, 2 Increase HEX) take
// their numbers on a line of stations: blocks leased from the line database
// (docs/line-database.md), so that two stations with the same images never
// issue the same number. Modes 0 and 3 need no lease.
class CSerialLeaseSource {
public:
    virtual ~CSerialLeaseSource() = default;

    // The number to issue after `current` (the last one issued, or the
    // image's) in `mode` 1 or 2, recorded durably before it is returned.
    // Nothing, with a line for the operator in `error`, when no number can be
    // issued: the station never invents one.
    virtual std::optional<std::string> NextSerial(SerialKind kind, const std::string& current,
                                                  int32_t mode, std::string& error) = 0;
    // Numbers after `current` in `mode` will be asked for: a source that
    // has to fetch them may start now, so that the first reader need not
    // wait. Never waits itself.
    virtual void LeaseAhead(SerialKind /*kind*/, const std::string& /*current*/, int32_t /*mode*/) {
    }
    // Whether the number after `current` is on its way but not here yet (a
    // lease under way that is still answered): a reader is better handed
    // over a moment later than failed. Never waits; false when the number
    // is there, or cannot come in time (NextSerial then says why at once).
    virtual bool Pending(SerialKind /*kind*/, const std::string& /*current*/, int32_t /*mode*/) {
        return false;
    }
};

}  // namespace qmv
