#pragma once

namespace qmv {

// The four-part file version of this build ("1.0.0.0").
const char* BuildFileVersion();
// When the build was configured, as weekday, month, day, time and year
// ("Thu Jul 21 17:10:34 2011").
const char* BuildDateText();

}  // namespace qmv
