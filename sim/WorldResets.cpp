// Resets: a reader leaves the bus for the reset time and comes back running
// the code its reset chose, with the IDs its EEPROM gives the FLASH code.

#include <algorithm>
#include <functional>

#include "sim/InfoBlock.h"
#include "sim/SimClock.h"
#include "sim/SimFiles.h"
#include "sim/World.h"
#include "sim/WorldConf.h"
#include "sim/WorldLock.h"

namespace qmv::sim {

namespace {

bool HasAny(const std::vector<ReaderRecord>& readers,
            const std::function<bool(const ReaderRecord&)>& f) {
    return std::any_of(readers.begin(), readers.end(), f);
}

// A USB reader's FLASH code enumerates with the IDs of the EEPROM's
// information block when it holds usable ones, as the chip reads its EEPROM
// when it starts. The ROM code keeps the built-in IDs, so a reader can always
// be found for a new FLASH image; PCIe readers keep their PCI IDs.
void TakeEepromIds(const std::string& eepromPath, ReaderRecord& r) {
    r.eepromVid = 0;
    r.eepromPid = 0;
    if (r.rom || r.pcie) {
        return;
    }
    char head[6];
    uint16_t vid = 0;
    uint16_t pid = 0;
    if (ReadAt(eepromPath, 0, head, sizeof(head), 0xFF) &&
        EepromIds(std::string_view(head, sizeof(head)), vid, pid)) {
        r.eepromVid = vid;
        r.eepromPid = pid;
    }
}

}  // namespace

bool World::ResetReader(const std::string& id, uint32_t gen, bool rom, int64_t* returnAt) {
    WorldLock lock(dir_, WorldLock::Mode::Exclusive);
    Conf c;
    if (!lock.Held() || !LoadConf(c)) {
        return false;
    }
    ReaderRecord r;
    if (!LoadReader(id, r) || !r.present || r.gen != gen) {
        return false;
    }
    // The record says "away" before the node leaves the bus: a process
    // killed in between leaves a reader that returns, never one that the
    // record shows present while the bus has lost it.
    const ReaderRecord onBus = r;
    DisappearLocked(r, false);
    r.rom = rom;
    r.gen += 1;  // every handle of the old appearance is dead
    ++r.resets;
    r.returnAt = NowMs() + ScaledMs(c.settings.resetMs, EffectiveTimeScale(c.settings.timeScale));
    *returnAt = r.returnAt;
    SaveReaderLocked(r);
    ParkReaderNodeLocked(onBus);
    std::vector<ReaderRecord> all = ReadersUnlocked();
    WriteMountInfoLocked(all);
    return true;
}

void World::ApplyDueReturns() {
    const int64_t now = NowMs();
    auto due = [now](const ReaderRecord& r) {
        return !r.present && (r.returnAt <= now || r.returnAt > now + 3600 * 1000);
    };
    if (!HasAny(ReadersUnlocked(), due)) {
        return;
    }
    WorldLock lock(dir_, WorldLock::Mode::Exclusive);
    Conf c;
    if (!lock.Held() || !LoadConf(c)) {
        return;
    }
    std::vector<ReaderRecord> all = ReadersUnlocked();
    bool changed = false;
    for (ReaderRecord& r : all) {
        if (due(r)) {
            ReaderRecord copy = r;
            TakeEepromIds(EepromPath(copy.id), copy);
            AppearLocked(c, all, copy);
            SaveReaderLocked(copy);
            for (ReaderRecord& o : all) {
                if (o.id == copy.id) {
                    o = copy;
                }
            }
            changed = true;
        }
    }
    if (changed) {
        SaveConf(c);
        WriteMountInfoLocked(all);
    }
}

}  // namespace qmv::sim
