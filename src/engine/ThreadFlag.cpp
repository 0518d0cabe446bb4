#include "engine/ThreadFlag.h"

namespace qmv {

uint8_t* CThreadFlag::Slot(int index) {
    if (index >= 0 && index < kWorkers) {
        return &m_bRunning[static_cast<size_t>(index)];
    }
    if (index >= kAuxBase && index < kAuxBase + kWorkers) {
        return &m_bAuxRunning[static_cast<size_t>(index - kAuxBase)];
    }
    return nullptr;
}

const uint8_t* CThreadFlag::Slot(int index) const {
    return const_cast<CThreadFlag*>(this)->Slot(index);
}

void CThreadFlag::Register(int index) {
    std::lock_guard lock(m_registryMutex);
    if (uint8_t* slot = Slot(index)) {
        *slot = 1;
        ++m_nThreadCount;
    }
}

void CThreadFlag::Unregister(int index) {
    std::lock_guard lock(m_registryMutex);
    if (uint8_t* slot = Slot(index); slot != nullptr && *slot == 1) {
        *slot = 0;
        --m_nThreadCount;
    }
}

int32_t CThreadFlag::ThreadCount() const {
    std::lock_guard lock(m_registryMutex);
    return m_nThreadCount;
}

bool CThreadFlag::IsRunning(int index) const {
    std::lock_guard lock(m_registryMutex);
    const uint8_t* slot = Slot(index);
    return slot != nullptr && *slot == 1;
}

int CThreadFlag::LowestRunningWorker() const {
    std::lock_guard lock(m_registryMutex);
    for (int i = 0; i < kWorkers; ++i) {
        if (m_bRunning[static_cast<size_t>(i)] == 1) {
            return i;
        }
    }
    return -1;
}

void CThreadFlag::SetStop(bool stop) {
    std::lock_guard lock(m_stopMutex);
    m_bStop = stop ? 1 : 0;
}

bool CThreadFlag::IsStopRequested() const {
    std::lock_guard lock(m_stopMutex);
    return m_bStop == 1;
}

}  // namespace qmv
