#pragma once

#include <string>

#include "lineserve/LineLookup.h"

namespace qmv::lineserve {

// The line in Prometheus' text format (version 0.0.4): tests by station and
// verdict, the test time as a histogram per station, each station's last
// verdict, the numbers left in each serial-number stream, and whether the
// line database could be read (`counts` null when it could not).
std::string MetricsText(const LineCounts* counts);

// A label value with \, " and line breaks escaped as the format wants.
std::string MetricLabel(const std::string& value);

}  // namespace qmv::lineserve
