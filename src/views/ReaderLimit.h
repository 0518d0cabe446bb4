#pragma once

namespace qmv {
class StationCommands;
}

namespace qmv::views {

// --max-readers, for both frames: counts the readers done (verdicts of
// Normal mode, readers ended in Simple and Random mode). At the last one the
// limit allows, the station is drained (WM_QMV_DRAIN to the controller: no
// new reader, those under test finish, then WM_FRAME_DRAINED comes back).
class ReaderLimit {
public:
    explicit ReaderLimit(int maxReaders) : m_nMax(maxReaders) {}

    // One reader done. True when the frame is to close at once: the limit is
    // reached and there is no controller to drain (or the frame is closing).
    bool ReaderDone(bool closing, StationCommands& station);
    int Count() const { return m_nCount; }

private:
    int m_nMax;  // 0: no limit
    int m_nCount = 0;
};

}  // namespace qmv::views
