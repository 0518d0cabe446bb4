/*
 * Seeds with the current time in whole seconds, cut to 32 bits.
 */
#include "reader/WorkerRandom.h"

#include <ctime>

namespace qmv {

void WorkerRandom::SeedWithTime() {
    Seed(static_cast<uint32_t>(std::time(nullptr)));
}

}  // namespace qmv
