// The operator waits of the reader primitives: card inserted, card removed,
// logical unit ready.

#include "log/Trace.h"
#include "platform/StationClock.h"
#include "reader/ResultMessages.h"
#include "reader/VklFun.h"
#include "reader/WaitTime.h"
#include "reader/ZuLib.h"

namespace qmv {

namespace {

constexpr uint32_t IDS_USER_CANCEL = 43804;
constexpr uint32_t IDS_TIME_OUT = 43813;

// Offsets into the status block that ZUReadStatus fills. The buffers below hold 16 bytes, so an
// offset must stay under 16.
constexpr size_t kStatusCardPresent = 9;
constexpr size_t kStatusUnitReady = 12;

// Eight polls per second of wait time: the countdown counts them in eights.
constexpr uint32_t kCardPollMs = 128;
// Eight sleeps of 128 ms make 1024 ms, so a counted second runs slightly longer than a real one,
// plus the time of the polls themselves.
constexpr uint32_t kPollsPerSecond = 8;

// 65 polls with 32 ms between them give a unit about 2 s (2080 ms) to become ready, not counting
// the calls.
constexpr uint32_t kUnitPolls = 65;
constexpr uint32_t kUnitPollMs = 32;

}  // namespace

int32_t CVklFun::VKL_WaitInsertCard(uint32_t cardIndex) {
    return WaitCard(true, cardIndex);
}

int32_t CVklFun::VKL_WaitRemoveCard(uint32_t cardIndex) {
    return WaitCard(false, cardIndex);
}

// Returns the reader library's own nonzero result of the last status read when the wait succeeds,
// and 0 otherwise. The lambda stores that result in `polled`, which is read only after
// WaitCardPresence has returned.
int32_t CVklFun::WaitCard(bool insert, uint32_t cardIndex) {
    int32_t polled = 0;
    return WaitCardPresence(
               insert, cardIndex,
               insert ? "CVklFun4::VKL_WaitInsertCard" : "CVklFun4::VKL_WaitRemoveCard",
               [&] {
                   uint8_t status[16] = {};
                   polled = ZuCall(m_ch.m_pLib, &ZuLibTable::ZUReadStatus, m_ch.m_hDev, status,
                                   sizeof(status));
                   if (polled == 0) {
                       TraceLine(
                           insert ? "CVklFun4::VKL_WaitInsertCard" : "CVklFun4::VKL_WaitRemoveCard",
                           LOG_CAT_MP, "%s",
                           insert ? "VKL_CheckCardPresent Fail!\n" : "VKL_CheckCardAbsent Fail!\n");
                       return Presence::PollFailed;
                   }
                   // A reader reports 2 once after the card it saw was taken out.
                   const uint8_t present = status[kStatusCardPresent];
                   // Waiting for a card takes any nonzero value as present. Waiting for removal
                   // takes only 1 as still present, so both 0 and 2 end it.
                   if (insert) {
                       return present != 0 ? Presence::Present : Presence::Absent;
                   }
                   return present != 1 ? Presence::Absent : Presence::Present;
               }) != 0
               ? polled
               : 0;
}

// Polls until the card state matches `insert`: 1 when it does, 0 on cancel, time-out or a lost
// reader. The first poll comes before any prompt, so a card already in the wanted state ends the
// wait without asking the operator.
int32_t CVklFun::WaitCardPresence(bool insert, uint32_t cardIndex, const char* trace,
                                  const std::function<Presence()>& poll) {
    CTraceScope scope(trace, LOG_CAT_MP);
    const uint32_t waitTime = g_nWaitTime.load(std::memory_order_relaxed);
    const bool unlimited = waitTime == kWaitTimeUnlimited;
    // With a wait time of 20 the limit is 160. The countdown shows 20 at n = 0, 19 at n = 8 and 0
    // at n = 160, and the wait times out after that last sleep. The limit is not used when the
    // wait is unlimited.
    const uint32_t limit = kPollsPerSecond * waitTime;
    int32_t result = 0;
    for (uint32_t n = 0;; ++n) {
        const Presence p = poll();
        if (p == Presence::PollFailed) {
            // While the reader is still assigned, a failed poll counts as no change: the wait goes
            // on until a later poll succeeds, the operator cancels or the time runs out.
            if (!m_svc.IsReaderAssigned()) {
                return 0;  // the worker reports the lost reader itself
            }
        } else if ((p == Presence::Present) == insert) {
            result = 1;
            break;
        }
        if (n == 0) {
            m_svc.PostResult(WM_RESULT_WAIT,
                             (insert ? kPromptInsertBase : kPromptRemoveBase) + cardIndex);
            m_svc.PostResult(WM_RESULT_PICTURE,
                             insert ? cardIndex : cardIndex + kPictureRemoveOffset);
        }
        if (n % kPollsPerSecond == 0) {
            const uint32_t second = n / kPollsPerSecond;
            // Without a limit there is nothing to count down, so the value posted cycles 0, 1, 2,
            // 3 once a second.
            if (unlimited) {
                m_svc.PostResult(WM_RESULT_DOTS, second % 4);
            } else {
                m_svc.PostResult(WM_RESULT_COUNTDOWN, waitTime - second);
            }
        }
        if (m_ch.StopRequested()) {
            m_svc.PostErrorText(IDS_USER_CANCEL);
            return 0;
        }
        StationClock::Sleep(kCardPollMs);
        if (n >= limit && !unlimited) {
            m_svc.PostErrorText(IDS_TIME_OUT);
            result = 0;
            break;
        }
    }
    m_svc.PostResult(WM_RESULT_PICTURE, kPictureNone);
    return result;
}

// Returns the nonzero result of the status read that found the unit ready. Unlike the card waits,
// one failed read ends this wait at once with 0, and no text is posted for it.
int32_t CVklFun::VKL_WaitLogicalPresent() {
    // The file tests keep the unit busy on their own; a disk channel is
    // woken by the system.
    const bool wake = !m_svc.IsFileTestSelected() && !m_zu.IsVklDisk();
    for (uint32_t n = 0; n < kUnitPolls; ++n) {
        // The result is ignored on purpose of the loop: the status read that follows decides
        // whether the unit is ready.
        if (wake) {
            ZuCall(m_ch.m_pLib, &ZuLibTable::ZUTestUnityReady, m_ch.m_hDev);
        }
        uint8_t status[16] = {};
        const int32_t result =
            ZuCall(m_ch.m_pLib, &ZuLibTable::ZUReadStatus, m_ch.m_hDev, status, sizeof(status));
        if (result == 0) {
            return 0;
        }
        if (status[kStatusUnitReady] != 0) {
            return result;
        }
        if (m_ch.StopRequested()) {
            m_svc.PostErrorText(IDS_USER_CANCEL);
            return 0;
        }
        StationClock::Sleep(kUnitPollMs);
    }
    m_svc.PostErrorText(IDS_TIME_OUT);
    return 0;
}

}  // namespace qmv
