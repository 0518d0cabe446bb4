#pragma once

// The line-wide part of a world (world.conf): settings, hubs, foreign USB
// devices and the counters that hand out numbers. Private to the world model.

#include <map>
#include <vector>

#include "sim/World.h"

namespace qmv::sim {

struct World::Conf {
    WorldSettings settings;
    std::vector<HubRecord> hubs;  // hub number n at index n - 1
    std::vector<ForeignRecord> foreign;
    int nextReader = 1;
    int nextHost = 2;  // hosts 0 and 1 are the machine's own disks
    int nextMount = 100;
    std::map<int, int> nextDevnum;  // per bus

    const HubRecord* Hub(int n) const {
        return (n >= 1 && n <= static_cast<int>(hubs.size())) ? &hubs[static_cast<size_t>(n - 1)]
                                                              : nullptr;
    }
    int TakeDevnum(int bus) {
        int& next = nextDevnum[bus];
        if (next < 2 || next > 127) {
            next = 2;
        }
        return next++;
    }
};

}  // namespace qmv::sim
