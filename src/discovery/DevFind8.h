#pragma once

#include <cstdint>

#include "discovery/DevFind6.h"

namespace qmv {

// The discovery object of the controller: everything below, and the search
// for a reader by its position after a reset.
class CDevFind8 : public CDevFind6 {
public:
    using CDevFind6::CDevFind6;

    // A fresh USB enumeration on lists of its own (as the poll runs it); the
    // instance of the first device with that position key, or 0.
    DevInst FindDevByTopologyKey(uint32_t key);
};

}  // namespace qmv
