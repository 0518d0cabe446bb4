#include "discovery/DevFind8.h"

namespace qmv {

DevInst CDevFind8::FindDevByTopologyKey(uint32_t key) {
    DevList hubs;
    DevList devices;
    UsbEnumeration(hubs, devices);
    for (const CDevInfo& d : devices) {
        if (d.m_topologyKey == key) {
            return d.m_devInst;
        }
    }
    return 0;
}

}  // namespace qmv
