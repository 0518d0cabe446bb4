#include "views/ReaderLimit.h"

#include "platform/Messages.h"
#include "platform/StationTables.h"

namespace qmv::views {

bool ReaderLimit::ReaderDone(bool closing) {
    ++m_nCount;
    if (m_nMax <= 0 || m_nCount != m_nMax) {
        return false;
    }
    TargetPtr controller = GetTarget(StationSlot::Controller);
    if (!controller || closing) {
        return true;
    }
    controller->Post(WM_QMV_DRAIN);
    return false;
}

}  // namespace qmv::views
