#pragma once

#include <cstdint>

namespace qmv {

// One worker's random generator, 0 to 32767 like the C library's rand().
// Each worker keeps its own, seeded when its thread starts, so workers never
// share one sequence state (the C library keeps a single one per process).
// The sequence is the linear congruential one of the POSIX example, so a
// seed always gives the same sectors.
class WorkerRandom {
public:
    static constexpr int32_t kMax = 32767;

    explicit WorkerRandom(uint32_t seed = 1) : m_nState(seed) {}

    void Seed(uint32_t seed) { m_nState = seed; }
    // Seeds with the current time in seconds, as a worker does at its start.
    void SeedWithTime();

    int32_t Next() {
        m_nState = m_nState * 1103515245u + 12345u;
        return static_cast<int32_t>((m_nState / 65536u) % 32768u);
    }

private:
    uint32_t m_nState;
};

}  // namespace qmv
