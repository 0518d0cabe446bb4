#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "config/StationSettings.h"
#include "discovery/DevFind8.h"
#include "discovery/UsbChangeWatch.h"
#include "engine/StationControl.h"
#include "platform/StationTables.h"

namespace qmv {

class CUcrMpThread;
struct ZuLibTable;

// The controller's device watch and worker pool: on every poll it compares
// the devices found now with those of the previous poll, hands each new
// reader to an idle worker and releases the worker of a reader that has
// gone. The device tree is told about every hub, reader and foreign device.
//
// Everything here runs on the controller thread, except the reset counter,
// which workers change through StationControl. A reader reaches a worker
// only through the worker's events: the snapshot and the device record are
// written before the start event is set, and the worker reads them only
// after it has seen it.
class DeviceWatch : public StationControl {
public:
    // Countdown of a device seen once that is not a reader (yet): it is
    // probed again when the countdown stands at these values, that is at its
    // second and sixth poll, and is a foreign device for good after that.
    static constexpr int32_t kCountdownNew = 20;
    static constexpr int32_t kReprobeAt[] = {20, 16};

    // A reader whose worker is still busy with the reader before it (a fast
    // swap) is tried again at every poll; the frame hears of it only when it
    // has waited this many polls (2 s).
    static constexpr int32_t kWaitWarnPolls = 8;
    // With the bus watched, a USB poll reads the bus only when it may have
    // changed, when something waits for a later poll, and at least at every
    // this many polls (2 s).
    static constexpr int32_t kFullPollEvery = 8;

    // One entry of the known-device list. Countdown 0: settled.
    struct KnownDevice {
        DevInst m_devInst = 0;
        int32_t m_nCountdown = 0;
        // The bus's number of the device when it was first seen (0: none
        // read). Another number at the same node is another plug-in.
        uint32_t m_nDevnum = 0;
        // Polls a reader has waited for its worker; -1: not waiting.
        int32_t m_nWaitPolls = -1;
        // First seen while the station was stopped: new to the next restart,
        // never one of its retests.
        bool m_bSeenStopped = false;
    };

    // What a hand-over came to.
    enum class BeginResult {
        Bound,
        NoWorker,        // no worker serves the reader's position
        WorkerBusy,      // its worker has not finished with the reader before
        NoSnapshot,      // the settings snapshot could not be taken
        SerialsPending,  // its serial numbers are being leased: tried again at the next poll
    };

    // `settings`: the station's settings when it starts, copied (the run's
    // settings); `lib` is the process-wide reader library binding, used to
    // identify readers.
    DeviceWatch(const CStationSettings& settings, ZuLibTable& lib);
    ~DeviceWatch() override;
    DeviceWatch(const DeviceWatch&) = delete;
    DeviceWatch& operator=(const DeviceWatch&) = delete;

    // Normal mode, USB: hubs to the tree, readers gone released, new ones bound.
    void UsbNormalPoll();
    // PCIe: by `Detect Mode`, 1 PcieNormalPoll, 0 and 2 SimplePoll.
    void PcieViewInfo();
    void PcieNormalPoll();
    // Simple and Random modes: binds worker 0 once per restart.
    void SimplePoll();

    // Bind a reader to an idle worker; 1 on success.
    int32_t BeginUsbMp(const CDevInfo& dev);
    int32_t BeginPcieMp(const CDevInfo& dev);
    // Release the workers whose readers have gone (not in the current list).
    void EndUsbMp();
    void EndPcieMp();
    // Worker 0 in Simple and Random modes: snapshot, cleared record, start.
    int32_t SimpleMp_Begin();

    // The worker for a reader on hub port `port`: with fewer than three
    // readers (`View Num`) the first idle one, else worker port - 1 if it is
    // idle. Null when there is none.
    CUcrMpThread* GetIdleMpThread(uint8_t port);
    // The worker (among the first `View Num`) whose record holds `inst`.
    CUcrMpThread* GetUsedMpThread(DevInst inst);
    // Empties the known-device and known-hub lists, sets the reset counter
    // to 0 and allows Simple and Random modes one binding of worker 0. The
    // devices known until then are bound at the next poll as retests.
    void ResetDeviceWatch();

    // The reset counter (any thread).
    void IncrementResetCount() override;
    void DecrementResetCount() override;
    int32_t ResetCount() const override;

    // The pool: worker `index` (0-7) or null. The controller creates them;
    // tests may install workers of their own.
    const std::shared_ptr<CUcrMpThread>& Worker(int index) const;
    void SetWorker(int index, std::shared_ptr<CUcrMpThread> worker);

    // What the watch knows now (controller thread, or tests while it is idle).
    const std::vector<KnownDevice>& KnownDevices() const { return m_knownDevs; }
    const std::vector<DevInst>& KnownHubs() const { return m_knownHubs; }
    bool SingleReaderBeginAllowed() const { return m_bSingleBegin == 1; }
    // Worker 0 is handed over again at the next poll that finds it idle.
    void AllowSingleBegin() { m_bSingleBegin = 1; }

    // Draining: no reader is handed over any more; the readers under test
    // go on to their verdicts. Drained once none is under test (always in
    // Simple and Random mode, whose worker keeps its reader for the run).
    void BeginDrain() { m_bDraining = true; }
    bool IsDraining() const { return m_bDraining; }
    // The station is closing (any thread): no reader is handed over any more,
    // whatever polls are still queued.
    void RefuseNewReaders() { m_bRefusing.store(true, std::memory_order_relaxed); }
    // Whether a hand-over is allowed now.
    bool TakesReaders() const {
        return !m_bDraining && !m_bRefusing.load(std::memory_order_relaxed);
    }
    bool IsDrained() const;

    // The settings the next restart takes (any thread): a copy of the live
    // settings, given by the user-interface thread before it asks for the
    // restart. Without one, a restart keeps the settings it runs with.
    void SetNextSettings(const CStationSettings& next);
    // The serial numbers issued so far, into the live settings `live` (the
    // user-interface thread, for its sheet and its exit save).
    void CopyIssuedSerialsTo(CStationSettings& live) const;
    // The settings of this run and the chip settings that issue its numbers
    // (tests adjust them while the controller is idle).
    CStationSettings& RunSettings() { return m_run; }
    ImageSettings& Issuer() { return m_issuer; }
    // A poll while the station is stopped (Normal mode): hubs, readers and
    // devices that come and go are shown in the tree, nothing is handed
    // over; a reader plugged in meanwhile shows as waiting for the restart,
    // which tests it as a new reader.
    void StoppedPoll();

protected:
    // A restart takes up the settings given with SetNextSettings: the run's
    // copy, the issuer carrying on from the numbers issued so far, and the
    // data images read again.
    void AdoptNextSettings();
    // A worker's snapshot for its next reader, with serial numbers issued.
    int TakeSnapshot(CUcrMpThread& w);
    // `View Num`, kept within 1 to 8.
    int32_t ViewNum() const;
    // After a reader came back from a reset under a new instance.
    void ReplaceKnownDevice(DevInst oldInst, DevInst newInst);
    CDevFind8& Find() { return m_find; }

    // The settings of this run: a copy of the station's live settings (which
    // the user-interface thread owns), taken at the start and at every
    // restart, read by the controller, its workers and the robot thread, and
    // changed by nobody while they run.
    CStationSettings m_run;
    // The chip settings that issue serial numbers and hold the data images
    // during a run (controller thread; guarded by m_issuerMutex for the
    // user-interface thread's look at the numbers issued), and the numbers
    // it was seeded with at the start or the last restart.
    ImageSettings m_issuer;
    ImageSettings m_seeded;
    mutable std::mutex m_issuerMutex;
    std::array<std::shared_ptr<CUcrMpThread>, kPanelCount> m_workers;

private:
    bool IsResetting() const;
    // Whether this USB poll must read the bus (see kFullPollEvery).
    bool NeedsFullUsbPoll();
    void UpdateHubTree();
    void BeginLoop(const DevList& list, bool pcie);
    // Hands a reader over, or tells the frame and the tree why not; a reader
    // whose worker is busy waits in its entry `known`.
    void BeginOrWarn(const CDevInfo& dev, bool pcie, bool retest, KnownDevice& known);
    // A waiting reader tried again.
    void RetryWaiting(const CDevInfo& dev, bool pcie, KnownDevice& known);
    void WarnNotAvailable(const CDevInfo& dev);
    // `retry`: a waiting reader tried again, traced only when it is bound.
    BeginResult BeginMp(const CDevInfo& dev, bool pcie, bool retest = false, bool retry = false);
    // Whether a worker serves the position of a reader on hub port `port`.
    bool HasWorkerFor(uint8_t port) const;
    void EndMp(const DevList& list, bool usb);
    // Whether the reader of a known entry still on the bus was taken out and
    // another plugged in at its place between two polls.
    bool WasSwapped(const DevList& list, KnownDevice& known);

    CDevFind8 m_find;
    UsbChangeWatch m_usbWatch;
    int32_t m_nQuietPolls = 0;  // USB polls that did not read the bus
    DevList m_hubList;
    DevList m_usbList;
    DevList m_pcieList;
    std::vector<KnownDevice> m_knownDevs;
    std::vector<DevInst> m_knownHubs;
    std::vector<DevInst> m_hubsWithoutPorts;  // known hubs whose port count could not be read
    // Devices that were on the bus when the station restarted; the first poll
    // after the restart binds them as retests.
    std::vector<DevInst> m_restartDevs;
    int32_t m_bSingleBegin = 1;
    bool m_bDraining = false;
    std::atomic<bool> m_bRefusing{false};
    std::mutex m_nextMutex;
    std::optional<CStationSettings> m_next;

    mutable std::mutex m_devWatchMutex;  // guards m_nResetCount
    int32_t m_nResetCount = 0;
};

}  // namespace qmv
