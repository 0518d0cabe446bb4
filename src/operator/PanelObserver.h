#pragma once

#include "app/PanelObserver.h"

namespace qmv::op {

using qmv::PanelObserver;

}  // namespace qmv::op
