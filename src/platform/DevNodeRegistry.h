#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "platform/DevNode.h"

namespace qmv {

// The device nodes below the sysfs root's "devices" directory: instance ->
// path ("devices/...") -> parent instance. The parent of a node is the
// directory it lies in, as long as that is below "devices"; "devices" itself
// has no parent. Built by scanning the tree (symbolic links inside it are not
// followed) and scanned again when asked about an instance it does not know,
// since readers come and go. Safe to use from any thread; concurrent requests
// for unknown instances share one scan.
class DevNodeRegistry {
public:
    // A registry of the station's sysfs root (SysfsRoot(), read at each scan,
    // so that a root set after start-up is honoured).
    DevNodeRegistry() = default;
    // A registry of a fixed root, without a trailing "/".
    explicit DevNodeRegistry(std::string sysfsRoot);

    DevNodeRegistry(const DevNodeRegistry&) = delete;
    DevNodeRegistry& operator=(const DevNodeRegistry&) = delete;

    // The process-wide registry of the station's sysfs root.
    static DevNodeRegistry& Instance();

    // The node's path below the root, such as "devices/pci0000:00/...".
    std::optional<std::string> PathOf(DevInst inst);
    // The parent node's instance, 0 when the node is unknown or has none.
    DevInst GetParent(DevInst inst);
    // True if `inst` is `ancestor` or lies below it. False when either is 0
    // or unknown.
    bool IsSelfOrDescendant(DevInst inst, DevInst ancestor);

    // Scans the tree again now.
    void Rescan();
    // How many scans ran so far; tells a caller whether a lookup rescanned.
    uint64_t ScanCount() const;
    // Number of nodes known.
    size_t Size() const;

private:
    struct Node {
        std::string path;
        DevInst parent = 0;
    };
    using NodeMap = std::unordered_map<DevInst, Node>;

    std::string CurrentRoot() const;
    // Runs a scan that starts after this call, or waits for one to finish.
    void ScanAfterNow();
    // Whether every instance is known for the current root (map lock held).
    bool KnowsLocked(std::initializer_list<DevInst> insts, const std::string& root) const;
    // Looks the instances up, rescanning once if one of them is unknown.
    void EnsureKnown(std::initializer_list<DevInst> insts);
    static void ScanTree(const std::string& root, NodeMap& nodes);

    const std::optional<std::string> m_fixedRoot;

    mutable std::shared_mutex m_mapMu;
    NodeMap m_nodes;
    std::string m_scannedRoot;
    bool m_bScanned = false;

    mutable std::mutex m_scanMu;
    std::condition_variable m_scanCv;
    uint64_t m_nScansStarted = 0;
    uint64_t m_nScansDone = 0;
    bool m_bScanning = false;
};

}  // namespace qmv
