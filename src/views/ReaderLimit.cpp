#include "views/ReaderLimit.h"

#include "app/StationCommands.h"

namespace qmv::views {

bool ReaderLimit::ReaderDone(bool closing, StationCommands& station) {
    ++m_nCount;
    if (m_nMax <= 0 || m_nCount != m_nMax) {
        return false;
    }
    return closing || !station.Drain();
}

}  // namespace qmv::views
