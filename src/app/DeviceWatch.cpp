#include "app/DeviceWatch.h"

#include <algorithm>

#include "config/StationSettings.h"
#include "engine/UcrMpThread.h"
#include "log/Trace.h"
#include "platform/Messages.h"
#include "platform/StationClock.h"

namespace qmv {

namespace {

bool Contains(const DevList& list, DevInst inst) {
    return std::any_of(list.begin(), list.end(),
                       [inst](const CDevInfo& d) { return d.m_devInst == inst; });
}

intptr_t AsLParam(uint32_t value) {
    return static_cast<intptr_t>(value);
}

}  // namespace

DeviceWatch::DeviceWatch(const CStationSettings& settings, ZuLibTable& lib)
    : m_run(settings),
      m_issuer(settings.m_images),
      m_seeded(settings.m_images),
      m_find(m_run.m_mode, lib) {}

void DeviceWatch::SetNextSettings(const CStationSettings& next) {
    std::lock_guard lock(m_nextMutex);
    m_next = next;
}

void DeviceWatch::CopyIssuedSerialsTo(CStationSettings& live) const {
    std::lock_guard lock(m_issuerMutex);
    m_issuer.CopySerialsTo(live.m_images);
}

int DeviceWatch::TakeSnapshot(CUcrMpThread& w) {
    std::lock_guard lock(m_issuerMutex);
    return w.TakeSnapshot(m_run, m_issuer);
}

void DeviceWatch::AdoptNextSettings() {
    std::optional<CStationSettings> next;
    {
        std::lock_guard lock(m_nextMutex);
        next.swap(m_next);
    }
    std::lock_guard lock(m_issuerMutex);
    if (next) {
        // Every thread of the run has ended: the run's copy may change.
        m_run = std::move(*next);
        ImageSettings issuer = m_run.m_images;
        issuer.ContinueIssuingFrom(m_issuer, m_seeded);
        m_seeded = m_run.m_images;
        m_issuer = std::move(issuer);
    }
    // Data images are read again: a file mended while the station ran is
    // taken up by the restart.
    m_issuer.LoadEnabledImages();
}

DeviceWatch::~DeviceWatch() = default;

int32_t DeviceWatch::ViewNum() const {
    return std::clamp<int32_t>(m_run.m_mode.m_nViewNum, 1, kPanelCount);
}

const std::shared_ptr<CUcrMpThread>& DeviceWatch::Worker(int index) const {
    static const std::shared_ptr<CUcrMpThread> none;
    return index >= 0 && index < kPanelCount ? m_workers[static_cast<size_t>(index)] : none;
}

void DeviceWatch::SetWorker(int index, std::shared_ptr<CUcrMpThread> worker) {
    if (index >= 0 && index < kPanelCount) {
        m_workers[static_cast<size_t>(index)] = std::move(worker);
    }
}

// ---------------------------------------------------------------------------
// Reset counter

void DeviceWatch::IncrementResetCount() {
    std::lock_guard lock(m_devWatchMutex);
    ++m_nResetCount;
}

void DeviceWatch::DecrementResetCount() {
    std::lock_guard lock(m_devWatchMutex);
    --m_nResetCount;
}

int32_t DeviceWatch::ResetCount() const {
    std::lock_guard lock(m_devWatchMutex);
    return m_nResetCount;
}

bool DeviceWatch::IsResetting() const {
    return ResetCount() != 0;
}

void DeviceWatch::ResetDeviceWatch() {
    m_restartDevs.clear();
    for (const KnownDevice& k : m_knownDevs) {
        if (!k.m_bSeenStopped) {
            m_restartDevs.push_back(k.m_devInst);
        }
    }
    m_knownDevs.clear();
    m_knownHubs.clear();
    m_hubsWithoutPorts.clear();
    m_hubList.clear();
    m_usbList.clear();
    m_pcieList.clear();
    {
        std::lock_guard lock(m_devWatchMutex);
        m_nResetCount = 0;
    }
    m_bSingleBegin = 1;
    m_nQuietPolls = 0;
}

// ---------------------------------------------------------------------------
// Polls

void DeviceWatch::UsbNormalPoll() {
    // A reader that a worker is resetting leaves the bus and comes back; it
    // must be neither released nor bound anew meanwhile.
    if (IsResetting() || !NeedsFullUsbPoll()) {
        return;
    }
    m_find.UsbEnumeration(m_hubList, m_usbList);
    UpdateHubTree();
    if (IsResetting()) {
        return;
    }
    EndUsbMp();
    BeginLoop(m_usbList, false);
}

bool DeviceWatch::NeedsFullUsbPoll() {
    // Asked first at every poll, so that what the watch saw is taken.
    const bool changed = m_usbWatch.TakeChanged(m_find.Root());
    // Work that the next polls do whether the bus changes or not: a reader
    // waiting for its worker, a device to probe again, a hub whose ports
    // cannot be read yet, the first poll after a restart.
    const bool pending =
        m_knownHubs.empty() || !m_hubsWithoutPorts.empty() || !m_restartDevs.empty() ||
        std::any_of(m_knownDevs.begin(), m_knownDevs.end(),
                    [](const KnownDevice& k) { return k.m_nWaitPolls >= 0 || k.m_nCountdown > 0; });
    if (changed || pending || ++m_nQuietPolls >= kFullPollEvery) {
        m_nQuietPolls = 0;
        return true;
    }
    return false;
}

void DeviceWatch::PcieViewInfo() {
    switch (m_run.m_mode.m_nDetectMode) {
        case 1:
            PcieNormalPoll();
            break;
        case 0:
        case 2:
            SimplePoll();
            break;
        default:
            break;
    }
}

void DeviceWatch::PcieNormalPoll() {
    if (IsResetting()) {
        return;
    }
    m_find.PcieEnumeration(m_pcieList);
    if (IsResetting()) {
        return;
    }
    EndPcieMp();
    BeginLoop(m_pcieList, true);
}

void DeviceWatch::SimplePoll() {
    const std::shared_ptr<CUcrMpThread>& w0 = m_workers[0];
    if (GetResultPanel(0) && GetPicturePanel(0) && w0 && w0->IsIdle() && m_bSingleBegin == 1) {
        m_bSingleBegin = 0;
        SimpleMp_Begin();
    }
}

void DeviceWatch::StoppedPoll() {
    if (m_run.m_mode.m_nDetectMode != 1) {
        return;  // Simple and Random mode show no device tree
    }
    const bool pcie = m_run.m_mode.m_nPhyType == 1;
    if (pcie) {
        m_find.PcieEnumeration(m_pcieList);
    } else {
        m_find.UsbEnumeration(m_hubList, m_usbList);
        UpdateHubTree();
    }
    const DevList& list = pcie ? m_pcieList : m_usbList;
    // No worker runs: a reader that has gone only leaves the tree.
    EndMp(list, !pcie);
    for (const CDevInfo& d : list) {
        if (!pcie && (d.m_hubInst == 0 || d.m_iPort == kDevByteNone)) {
            continue;
        }
        const bool known =
            std::any_of(m_knownDevs.begin(), m_knownDevs.end(),
                        [&d](const KnownDevice& k) { return k.m_devInst == d.m_devInst; });
        if (known) {
            continue;
        }
        KnownDevice entry;
        entry.m_devInst = d.m_devInst;
        entry.m_nDevnum = pcie ? 0 : m_find.DeviceNumber(d);
        entry.m_bSeenStopped = true;
        PostTo(StationSlot::DeviceTree,
               m_find.IsVklDev(d) != 0 ? WM_TREE_READER_WAITING : WM_TREE_USB_DEVICE,
               d.m_topologyKey, AsLParam(d.m_devInst));
        m_knownDevs.push_back(entry);
    }
}

void DeviceWatch::UpdateHubTree() {
    for (auto it = m_knownHubs.begin(); it != m_knownHubs.end();) {
        if (!Contains(m_hubList, *it)) {
            PostTo(StationSlot::DeviceTree, WM_TREE_REMOVE_HUB, 0, AsLParam(*it));
            it = m_knownHubs.erase(it);
        } else {
            ++it;
        }
    }
    std::erase_if(m_hubsWithoutPorts, [this](DevInst inst) {
        return std::find(m_knownHubs.begin(), m_knownHubs.end(), inst) == m_knownHubs.end();
    });
    for (const CDevInfo& hub : m_hubList) {
        const bool known =
            std::find(m_knownHubs.begin(), m_knownHubs.end(), hub.m_devInst) != m_knownHubs.end();
        const auto noPorts =
            std::find(m_hubsWithoutPorts.begin(), m_hubsWithoutPorts.end(), hub.m_devInst);
        if (known && noPorts == m_hubsWithoutPorts.end()) {
            continue;
        }
        if (!known) {
            PostTo(StationSlot::DeviceTree, WM_TREE_ADD_HUB, 0, AsLParam(hub.m_devInst));
            m_knownHubs.push_back(hub.m_devInst);
        }
        // A hub whose port count cannot be read yet gets its ports once it
        // can: the workers find their readers by these items.
        const int32_t ports = m_find.HubPortCount(hub);
        if (ports > 0) {
            PostTo(StationSlot::DeviceTree, WM_TREE_ADD_PORT_ITEMS, static_cast<uintptr_t>(ports),
                   AsLParam(hub.m_devInst));
            if (known) {
                m_hubsWithoutPorts.erase(noPorts);
            }
        } else if (!known) {
            m_hubsWithoutPorts.push_back(hub.m_devInst);
        }
    }
}

void DeviceWatch::BeginLoop(const DevList& list, bool pcie) {
    for (const CDevInfo& d : list) {
        if (!pcie && (d.m_hubInst == 0 || d.m_iPort == kDevByteNone)) {
            // Its hub's ports could not be read, so its port and identity are
            // unknown: not handed out, and not remembered either, so that it
            // is found as a new device once its hub reads well again.
            continue;
        }
        const auto known =
            std::find_if(m_knownDevs.begin(), m_knownDevs.end(),
                         [&d](const KnownDevice& k) { return k.m_devInst == d.m_devInst; });
        if (known == m_knownDevs.end()) {
            KnownDevice entry;
            entry.m_devInst = d.m_devInst;
            entry.m_nDevnum = pcie ? 0 : m_find.DeviceNumber(d);
            if (m_find.IsVklDev(d) != 0) {
                const bool retest = std::find(m_restartDevs.begin(), m_restartDevs.end(),
                                              d.m_devInst) != m_restartDevs.end();
                BeginOrWarn(d, pcie, retest, entry);
            } else {
                PostTo(StationSlot::DeviceTree, WM_TREE_USB_DEVICE, d.m_topologyKey,
                       AsLParam(d.m_devInst));
                entry.m_nCountdown = kCountdownNew;
            }
            m_knownDevs.push_back(entry);
            continue;
        }
        if (known->m_nWaitPolls >= 0) {
            RetryWaiting(d, pcie, *known);
            continue;
        }
        if (known->m_nCountdown <= 0) {
            continue;
        }
        // A device whose driver is still loading may show its reader units
        // only a little later.
        const int32_t c = known->m_nCountdown--;
        if ((c == kReprobeAt[0] || c == kReprobeAt[1]) && m_find.IsVklDev(d) != 0) {
            known->m_nCountdown = 0;
            BeginOrWarn(d, pcie, false, *known);
        }
    }
    // Only the first poll after a restart finds the readers it retests; a
    // reader plugged in later (even at the same place) is a new one.
    m_restartDevs.clear();
}

void DeviceWatch::BeginOrWarn(const CDevInfo& dev, bool pcie, bool retest, KnownDevice& known) {
    if (!TakesReaders()) {
        // The station is ending: shown, never tested.
        PostTo(StationSlot::DeviceTree, WM_TREE_READER_PRESENT, dev.m_topologyKey,
               AsLParam(dev.m_devInst));
        return;
    }
    switch (BeginMp(dev, pcie, retest)) {
        case BeginResult::Bound:
            known.m_nWaitPolls = -1;
            break;
        case BeginResult::WorkerBusy:
        case BeginResult::SerialsPending:
            // Its worker has not yet seen the reader before it go (the
            // operator swapped them within a poll or two), or its numbers
            // are on their way from the line database: tried again at
            // every poll until the worker is free and the numbers are there.
            known.m_nWaitPolls = 0;
            PostTo(StationSlot::DeviceTree, WM_TREE_READER_PRESENT, dev.m_topologyKey,
                   AsLParam(dev.m_devInst));
            break;
        case BeginResult::NoWorker:
        case BeginResult::NoSnapshot:
            // Not retried until it is plugged in again: the operator moves it,
            // or mends the settings.
            known.m_nWaitPolls = -1;
            WarnNotAvailable(dev);
            break;
    }
}

void DeviceWatch::RetryWaiting(const CDevInfo& dev, bool pcie, KnownDevice& known) {
    if (!TakesReaders()) {
        return;
    }
    const BeginResult r = BeginMp(dev, pcie, false, true);
    if (r == BeginResult::SerialsPending) {
        return;  // a moment only: the leases give up on a silent line database
    }
    if (r == BeginResult::WorkerBusy) {
        // Still waiting after a while: its worker is testing another reader
        // (fewer positions than readers), which the frame says.
        if (++known.m_nWaitPolls == kWaitWarnPolls) {
            PostTo(StationSlot::MainFrame, WM_FRAME_PORT_WARNING, dev.m_iPort, 0);
        }
        return;
    }
    known.m_nWaitPolls = -1;
    if (r != BeginResult::Bound) {
        WarnNotAvailable(dev);
    }
}

void DeviceWatch::WarnNotAvailable(const CDevInfo& dev) {
    PostTo(StationSlot::MainFrame, WM_FRAME_PORT_WARNING, dev.m_iPort, 0);
    PostTo(StationSlot::DeviceTree, WM_TREE_READER_PRESENT, dev.m_topologyKey,
           AsLParam(dev.m_devInst));
}

bool DeviceWatch::IsDrained() const {
    // Only the Normal chain hands readers over one by one.
    if (m_run.m_mode.m_nDetectMode != 1) {
        return true;
    }
    return std::none_of(m_workers.begin(), m_workers.end(),
                        [](const auto& w) { return w && w->HasReaderInTest(); });
}

// ---------------------------------------------------------------------------
// Binding and release

int32_t DeviceWatch::BeginUsbMp(const CDevInfo& dev) {
    return BeginMp(dev, false) == BeginResult::Bound ? 1 : 0;
}

int32_t DeviceWatch::BeginPcieMp(const CDevInfo& dev) {
    return BeginMp(dev, true) == BeginResult::Bound ? 1 : 0;
}

bool DeviceWatch::HasWorkerFor(uint8_t port) const {
    const int32_t n = ViewNum();
    if (n < 3) {
        return std::any_of(m_workers.begin(), m_workers.begin() + n,
                           [](const auto& w) { return w != nullptr; });
    }
    return port != 0 && port <= n && m_workers[static_cast<size_t>(port - 1)] != nullptr;
}

DeviceWatch::BeginResult DeviceWatch::BeginMp(const CDevInfo& dev, bool pcie, bool retest,
                                              bool retry) {
    CUcrMpThread* w = GetIdleMpThread(dev.m_iPort);
    if (w == nullptr && retry) {
        return BeginResult::WorkerBusy;  // traced at the first try
    }
    CTraceScope scope(pcie ? "CPcieView::BeginPcieMp" : "CUsbView::BeginUsbMp", LOG_CAT_STATION);
    if (!pcie) {
        TracePrint(scope, "pDev->m_devInst : %X\n", dev.m_devInst);
        TracePrint(scope, "pDev->m_iPort : %X\n", dev.m_iPort);
        TracePrint(scope, "pDev->m_vid : %04X\n", dev.m_vid);
        TracePrint(scope, "pDev->m_pid : %04X\n", dev.m_pid);
    }
    if (w == nullptr) {
        TracePrint(scope, "pThread = NULL, GetIdleMpThread Fail!\n");
        return HasWorkerFor(dev.m_iPort) ? BeginResult::WorkerBusy : BeginResult::NoWorker;
    }
    // The controller never waits for the line database: a reader whose
    // numbers are still being leased is handed over at a later poll.
    if (m_issuer.SerialsPending()) {
        return BeginResult::SerialsPending;
    }
    // The test time starts now, before the snapshot, as the operator sees it.
    PostTo(StationSlot::SummaryPanel, WM_SUMMARY_START_TIME, StationClock::TickCount(), w->Index());
    if (pcie) {
        TracePrint(scope, "Idle Thread: %d\n", w->Index());
    }
    if (TakeSnapshot(*w) == 0) {
        TracePrint(scope, "GetMpConfig Fail!\n");
        return BeginResult::NoSnapshot;
    }
    if (retest) {
        TracePrint(scope, "retest of a reader plugged in before the restart\n");
    }
    w->HandOver(dev, retest);
    return BeginResult::Bound;
}

int32_t DeviceWatch::SimpleMp_Begin() {
    const std::shared_ptr<CUcrMpThread>& w = m_workers[0];
    if (!w || m_bRefusing.load(std::memory_order_relaxed) || TakeSnapshot(*w) == 0) {
        return 0;
    }
    w->SetDevRecord(CDevInfo{});
    w->StartEvent().Set();
    return 1;
}

void DeviceWatch::EndUsbMp() {
    EndMp(m_usbList, true);
}

void DeviceWatch::EndPcieMp() {
    EndMp(m_pcieList, false);
}

bool DeviceWatch::WasSwapped(const DevList& list, KnownDevice& known) {
    if (known.m_nDevnum == 0) {
        return false;
    }
    const auto now = std::find_if(list.begin(), list.end(), [&known](const CDevInfo& d) {
        return d.m_devInst == known.m_devInst;
    });
    const uint32_t devnum = now != list.end() ? m_find.DeviceNumber(*now) : 0;
    if (devnum == 0 || devnum == known.m_nDevnum) {
        return false;
    }
    CUcrMpThread* w = GetUsedMpThread(known.m_devInst);
    // Once its verdict is decided, the reader is the one that was there then
    // (a reset at the end of its test came back before it).
    if (const uint32_t atVerdict = w != nullptr ? w->VerdictDeviceNumber() : 0; atVerdict != 0) {
        if (devnum == atVerdict) {
            known.m_nDevnum = devnum;
            return false;
        }
    } else if (w != nullptr && w->HasReaderInTest()) {
        // Its worker reset it, and it came back under a new number.
        known.m_nDevnum = devnum;
        return false;
    }
    TraceLine("CUsbView::EndUsbMp", LOG_CAT_STATION, "%X plugged in again (device %u, was %u)\n",
              known.m_devInst, devnum, known.m_nDevnum);
    return true;
}

void DeviceWatch::EndMp(const DevList& list, bool usb) {
    for (auto it = m_knownDevs.begin(); it != m_knownDevs.end();) {
        const DevInst inst = it->m_devInst;
        // A reader swapped for another within one poll is still at its node:
        // the one that went is released, the new one is bound afresh.
        if (Contains(list, inst) && !WasSwapped(list, *it)) {
            ++it;
            continue;
        }
        CUcrMpThread* w = GetUsedMpThread(inst);
        if (usb) {
            TraceLine("CUsbView::EndUsbMp", LOG_CAT_STATION, "GetUsedMpThreadI %X - %X\n", inst,
                      w != nullptr ? static_cast<unsigned>(w->Index()) : 0xFFFFFFFFu);
        }
        if (w != nullptr) {
            // The worker notices in its removal wait and becomes idle again.
            w->StartEvent().Reset();
        } else {
            PostTo(StationSlot::DeviceTree, WM_TREE_READER_ABSENT, 0, AsLParam(inst));
        }
        it = m_knownDevs.erase(it);
    }
}

void DeviceWatch::ReplaceKnownDevice(DevInst oldInst, DevInst newInst) {
    for (KnownDevice& k : m_knownDevs) {
        if (k.m_devInst == oldInst) {
            k.m_devInst = newInst;
        }
    }
}

// ---------------------------------------------------------------------------
// The pool

CUcrMpThread* DeviceWatch::GetIdleMpThread(uint8_t port) {
    const int32_t n = ViewNum();
    if (n < 3) {
        for (int32_t i = 0; i < n; ++i) {
            const auto& w = m_workers[static_cast<size_t>(i)];
            if (w && w->IsIdle()) {
                return w.get();
            }
        }
        return nullptr;
    }
    // Each position of the line has its own worker and panel.
    if (port == 0 || port > n) {
        return nullptr;
    }
    const auto& w = m_workers[static_cast<size_t>(port - 1)];
    return w && w->IsIdle() ? w.get() : nullptr;
}

CUcrMpThread* DeviceWatch::GetUsedMpThread(DevInst inst) {
    const int32_t n = ViewNum();
    for (int32_t i = 0; i < n; ++i) {
        const auto& w = m_workers[static_cast<size_t>(i)];
        if (!w) {
            continue;
        }
        // The worker may be clearing its record at this very moment.
        if (w->HoldsReader(inst)) {
            return w.get();
        }
    }
    return nullptr;
}

}  // namespace qmv
