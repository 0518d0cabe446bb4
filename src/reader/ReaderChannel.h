#pragma once

#include <cstdint>
#include <functional>

#include "platform/DevNode.h"
#include "reader/ZuCRLib.h"

namespace qmv {

struct ZuLibTable;

// How a worker's channel was opened (`m_nOpenType`).
constexpr int32_t kOpenTypeNone = 0;
constexpr int32_t kOpenTypeDisk = 3;      // disk interface of one LUN
constexpr int32_t kOpenTypeStor = 4;      // storage interface of the reader
constexpr int32_t kOpenTypeSCReader = 5;  // smart-card reader interface

// A worker's view of the reader library and its one open channel. The worker
// owns it; the library wrappers, the reader primitives and the device opening
// all work on the same record.
struct ReaderChannel {
    ZuLibTable* m_pLib = nullptr;  // the process-wide binding, null until the worker is set up
    ZUHANDLE m_hDev = 0;           // open channel; 0 or -1 means none
    int32_t m_nOpenType = kOpenTypeNone;
    DevInst m_devInst = 0;                  // the reader's device node; 0 accepts the first channel
    uint8_t m_Status[16] = {};              // status record, refreshed by ZUFun_GetStatus
    uint8_t m_PpStatus[32] = {};            // extended status; zero when the reader has none
    uint8_t m_CardStatus[32] = {};          // card status record
    std::function<bool()> isStopRequested;  // the station's stop flag; empty = never

    bool HasHandle() const { return m_hDev != 0 && m_hDev != -1; }
    bool StopRequested() const { return isStopRequested && isStopRequested(); }
};

}  // namespace qmv
