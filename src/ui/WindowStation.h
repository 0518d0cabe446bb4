#pragma once

#include "operator/FrontEnd.h"

namespace qmv::ui {

// The station window as a front end of the station process.
const WindowFrontEnd& WindowStationFrontEnd();

}  // namespace qmv::ui
