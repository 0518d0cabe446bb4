#include "platform/DevNodeRegistry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string_view>
#include <vector>

#include "platform/SystemPaths.h"

namespace qmv {

namespace {

// Deeper than any device tree; a guard against a corrupt or hostile tree.
constexpr size_t kMaxDepth = 64;

// FNV-1a goes byte by byte, so a child's instance continues its parent's.
constexpr DevInst ContinueHash(DevInst hash, std::string_view more) {
    for (const char c : more) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    return hash;
}

static_assert(ContinueHash(DevInstFromPath("devices"), "/usb1") == DevInstFromPath("devices/usb1"));

// Directory entries are read with getdents64 into one buffer per level of the
// walk: four system calls per directory (open, two reads, close), which is
// what a scan of a whole line costs.
constexpr size_t kListingBytes = 32 * 1024;

struct Listing {
    alignas(8) char bytes[kListingBytes];
};

bool IsDirectory(int dirFd, const struct dirent64& entry) {
    if (entry.d_type == DT_DIR) {
        return true;
    }
    if (entry.d_type != DT_UNKNOWN) {
        return false;  // links, attribute files
    }
    struct stat st {};
    return ::fstatat(dirFd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Adds every directory below the open directory `fd` (whose path is `path`
// and instance `inst`) to the map. `path` is one buffer that grows and
// shrinks along the walk; `listings` holds one buffer per level.
template <class Map>
void Walk(int fd, std::string& path, DevInst inst, size_t depth,
          std::vector<std::unique_ptr<Listing>>& listings, Map& nodes) {
    if (listings.size() <= depth) {
        listings.push_back(std::make_unique<Listing>());
    }
    char* const buffer = listings[depth]->bytes;
    for (;;) {
        const ssize_t got = ::getdents64(fd, buffer, kListingBytes);
        if (got <= 0) {
            return;
        }
        for (ssize_t pos = 0; pos < got;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + pos);
            pos += entry->d_reclen;
            const std::string_view name(entry->d_name);
            if (name == "." || name == ".." || !IsDirectory(fd, *entry)) {
                continue;
            }
            const size_t parentLength = path.size();
            path += '/';
            path += name;
            const DevInst child = ContinueHash(ContinueHash(inst, "/"), name);
            // Two paths with one hash: the first one found keeps it.
            nodes.try_emplace(child, typename Map::mapped_type{path, inst});
            if (depth + 1 < kMaxDepth) {
                const int childFd =
                    ::openat(fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (childFd >= 0) {
                    Walk(childFd, path, child, depth + 1, listings, nodes);
                    ::close(childFd);
                }
            }
            path.resize(parentLength);
        }
    }
}

}  // namespace

DevNodeRegistry::DevNodeRegistry(std::string sysfsRoot) : m_fixedRoot(std::move(sysfsRoot)) {}

DevNodeRegistry& DevNodeRegistry::Instance() {
    static DevNodeRegistry registry;
    return registry;
}

std::string DevNodeRegistry::CurrentRoot() const {
    return m_fixedRoot ? *m_fixedRoot : SysfsRoot();
}

void DevNodeRegistry::ScanTree(const std::string& root, NodeMap& nodes) {
    const std::string top = root + "/devices";
    const int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    std::string path = "devices";
    path.reserve(512);
    const DevInst inst = DevInstFromPath(path);
    nodes.try_emplace(inst, Node{path, 0});
    std::vector<std::unique_ptr<Listing>> listings;
    Walk(fd, path, inst, 0, listings, nodes);
    ::close(fd);
}

void DevNodeRegistry::ScanAfterNow() {
    std::unique_lock lock(m_scanMu);
    // A scan running now may have passed the node that the caller asks about
    // before it appeared, so only a scan that starts after this point counts.
    const uint64_t needed = m_nScansStarted + 1;
    while (m_nScansDone < needed) {
        if (m_bScanning) {
            m_scanCv.wait(lock);
            continue;
        }
        m_bScanning = true;
        ++m_nScansStarted;
        lock.unlock();
        {
            const std::string root = CurrentRoot();
            NodeMap nodes;
            const size_t known = Size();
            nodes.reserve(known + known / 4 + 64);
            ScanTree(root, nodes);
            std::unique_lock mapLock(m_mapMu);
            m_nodes.swap(nodes);
            m_scannedRoot = root;
            m_bScanned = true;
            mapLock.unlock();
            // The old map is freed here, outside both locks.
        }
        lock.lock();
        m_bScanning = false;
        ++m_nScansDone;
        m_scanCv.notify_all();
    }
}

bool DevNodeRegistry::KnowsLocked(std::initializer_list<DevInst> insts,
                                  const std::string& root) const {
    if (!m_bScanned || m_scannedRoot != root) {
        return false;
    }
    for (const DevInst inst : insts) {
        if (m_nodes.find(inst) == m_nodes.end()) {
            return false;
        }
    }
    return true;
}

void DevNodeRegistry::EnsureKnown(std::initializer_list<DevInst> insts) {
    const std::string root = CurrentRoot();
    {
        std::shared_lock lock(m_mapMu);
        if (KnowsLocked(insts, root)) {
            return;
        }
    }
    ScanAfterNow();
}

std::optional<std::string> DevNodeRegistry::PathOf(DevInst inst) {
    if (inst == 0) {
        return std::nullopt;
    }
    EnsureKnown({inst});
    std::shared_lock lock(m_mapMu);
    const auto it = m_nodes.find(inst);
    if (it == m_nodes.end()) {
        return std::nullopt;
    }
    return it->second.path;
}

DevInst DevNodeRegistry::GetParent(DevInst inst) {
    if (inst == 0) {
        return 0;
    }
    EnsureKnown({inst});
    std::shared_lock lock(m_mapMu);
    const auto it = m_nodes.find(inst);
    return it == m_nodes.end() ? 0 : it->second.parent;
}

bool DevNodeRegistry::IsSelfOrDescendant(DevInst inst, DevInst ancestor) {
    if (inst == 0 || ancestor == 0) {
        return false;
    }
    EnsureKnown({inst, ancestor});
    std::shared_lock lock(m_mapMu);
    const auto node = m_nodes.find(inst);
    const auto top = m_nodes.find(ancestor);
    if (node == m_nodes.end() || top == m_nodes.end()) {
        return false;
    }
    // Comparing paths rather than walking parent links stays right even when
    // two paths share one instance.
    const std::string& p = node->second.path;
    const std::string& a = top->second.path;
    return p == a || (p.size() > a.size() && p.compare(0, a.size(), a) == 0 && p[a.size()] == '/');
}

void DevNodeRegistry::Rescan() {
    ScanAfterNow();
}

uint64_t DevNodeRegistry::ScanCount() const {
    std::lock_guard lock(m_scanMu);
    return m_nScansDone;
}

size_t DevNodeRegistry::Size() const {
    std::shared_lock lock(m_mapMu);
    return m_nodes.size();
}

}  // namespace qmv
