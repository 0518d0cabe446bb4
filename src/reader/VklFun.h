#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/OsInfo.h"
#include "reader/ReaderChannel.h"
#include "reader/WorkerServices.h"
#include "reader/ZuFun.h"

namespace qmv {

// The reader primitives every card test is made of: the operator waits for a
// card, the wait for the card's logical unit, the sector checks and the
// chip's error counter. They work on the worker's open channel and report to
// its result panel through WorkerServices; the stop flag is the channel's.
// A worker keeps one for its whole life: the sector buffers are allocated
// once, here, so the sector paths allocate nothing per call, and the library
// reads and writes them in place. Operations return non-zero on success.
class CVklFun {
    struct AlignedFree {
        void operator()(uint8_t* p) const;
    };
    // One block, allocated before the pointers into it are set: the two
    // 64 KiB buffers of the big test, then the two sectors.
    std::unique_ptr<uint8_t[], AlignedFree> m_buffers;

public:
    static constexpr uint32_t kSectorBytes = 512;
    // One command of the big random test: 128 sectors.
    static constexpr uint32_t kBigSectors = 128;
    static constexpr uint32_t kBigBytes = kBigSectors * kSectorBytes;

    // `osMajorVersion` decides the family of sector commands (CZuFun).
    CVklFun(ReaderChannel& channel, WorkerServices& services,
            uint32_t osMajorVersion = GetOsInfo().nMajorVersion);
    CVklFun(const CVklFun&) = delete;
    CVklFun& operator=(const CVklFun&) = delete;

    // The operator wait for a card of kind `cardIndex` to be inserted
    // (status byte 9 non-zero) or removed (byte 9 other than 1): prompt and
    // picture while it waits, a countdown in seconds of `WaitTime` (dots when
    // it is 255, no limit), "Time Out!" when it runs out, "User Cancel!" on a
    // stop request. Silent 0 when the reader is taken away meanwhile.
    int32_t VKL_WaitInsertCard(uint32_t cardIndex);
    int32_t VKL_WaitRemoveCard(uint32_t cardIndex);
    // Waits up to 65 polls 32 ms apart until the unit is ready (status byte
    // 12), waking it with TEST UNIT READY unless a file test is selected or
    // the channel is a disk channel.
    int32_t VKL_WaitLogicalPresent();

    // Three patterns written and read back at a random sector in the last
    // three quarters of the card, whose data is saved first and restored.
    int32_t VKL_CheckCardWithRw();
    int32_t VKL_CheckSectorPattern1(uint32_t lba);
    int32_t VKL_CheckSectorPattern2(uint32_t lba);
    int32_t VKL_CheckSectorPattern3(uint32_t lba);
    // m_pWriteBuf to one sector and back into m_pReadBuf (two attempts each,
    // 16 ms apart); "Compare Data Fail!" on a difference.
    int32_t VKL_WriteReadCompare(uint32_t lba);
    // Non-zero when the card reports write protection and a write of 0x55 to
    // a random sector does not come back: the card really refused it.
    int32_t VKL_CheckWriteProtect();
    // `cycles` writes of 128 sectors of one random byte at random sectors,
    // each read back and compared; destroys the card's data. A difference
    // fails the test but the cycles go on; a write or read that fails six
    // times ends it, as does a stop request (silently).
    int32_t VKL_CheckCardWithBigRw(int32_t cycles);

    // Clears the chip's error counter (registers by product ID).
    int32_t VKL_ResetErrorCount();
    // Non-zero when the error counter is at most `limit`.
    int32_t VKL_CheckErrorCount(int32_t limit);
    // Writes the 512 bytes at `data` to sector `lba` and reads them back.
    int32_t VKL_WriteVerifySector(const uint8_t* data, uint32_t lba);

    CZuFun& Zu() { return m_zu; }

    // What a card wait's poll found.
    enum class Presence { Present, Absent, PollFailed };
    // The operator wait of every card kind: the prompt and picture of
    // `cardIndex` at the first poll, the countdown (or dots) every second,
    // "User Cancel!" on a stop, "Time Out!" after the wait time; polls 128 ms
    // apart with `poll`. It ends when the card is there (insert) or gone
    // (remove). A failed poll counts as neither, and ends the wait at once
    // when the worker has lost its reader. `trace` names the wait.
    int32_t WaitCardPresence(bool insert, uint32_t cardIndex, const char* trace,
                             const std::function<Presence()>& poll);

    // The sector pattern to write and the sector read back (512 bytes each).
    uint8_t* const m_pWriteBuf;
    uint8_t* const m_pReadBuf;

private:
    static std::unique_ptr<uint8_t[], AlignedFree> AllocateBuffers();

    int32_t WaitCard(bool insert, uint32_t cardIndex);
    // A sector at or after the first quarter of a card whose last LBA is `last`.
    uint32_t ChooseSector(uint32_t last);

    ReaderChannel& m_ch;
    WorkerServices& m_svc;
    CZuFun m_zu;
    uint8_t* const m_pBigWrite;
    uint8_t* const m_pBigRead;
};

}  // namespace qmv
