#pragma once

#include <array>
#include <cstdint>
#include <mutex>

namespace qmv {

// The thread registry and the stop flag of a station, owned by the controller.
// Workers register under their index 0-7, auxiliary threads under 0x80 + k
// (the robot thread is 0x81). Each value is guarded by its own mutex; no lock
// is held while another is taken.
class CThreadFlag {
public:
    static constexpr int kWorkers = 8;
    static constexpr int kAuxBase = 0x80;
    static constexpr int kRobotIndex = 0x81;

    void Register(int index);
    void Unregister(int index);
    int32_t ThreadCount() const;
    bool IsRunning(int index) const;
    // The lowest worker index that is still running, or -1.
    int LowestRunningWorker() const;

    void SetStop(bool stop);
    bool IsStopRequested() const;

private:
    uint8_t* Slot(int index);
    const uint8_t* Slot(int index) const;

    mutable std::mutex m_registryMutex;
    int32_t m_nThreadCount = 0;
    std::array<uint8_t, kWorkers> m_bRunning{};
    std::array<uint8_t, kWorkers> m_bAuxRunning{};

    mutable std::mutex m_stopMutex;
    int32_t m_bStop = 0;
};

}  // namespace qmv
