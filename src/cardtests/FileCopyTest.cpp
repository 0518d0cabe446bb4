#include "cardtests/FileCopyTest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "flow/FlowTexts.h"
#include "log/Trace.h"
#include "platform/FileHelpers.h"
#include "platform/StationClock.h"
#include "platform/SystemPaths.h"
#include "reader/ResultMessages.h"
#include "reader/VolumeFormat.h"

namespace qmv {

namespace {

namespace fs = std::filesystem;

constexpr uint32_t IDS_QUICK_FORMAT_FAIL = 42972;
constexpr uint32_t IDS_COPY_FILE_FAIL = 42973;
constexpr uint32_t IDS_ROOT_PATH_FAIL = 42976;
constexpr uint32_t IDS_BURNING_FAIL = 42977;
constexpr uint32_t IDS_ERROR_RATE_FAIL = 42978;
constexpr uint32_t IDS_SPEED_TOO_LOW = 42982;
constexpr uint32_t IDS_FILE_TOO_SMALL = 42985;

constexpr size_t kCopyBlock = 1 << 20;
// Cards from this last LBA on (256 MiB) get FAT32.
constexpr uint32_t kFat32FromLba = 0x80000;

// Copies a file byte for byte, replacing the target. With `syncTarget` the
// data reaches the target's device before it returns (the file and its
// directory are synced). A target left half written is removed.
bool CopyFileContents(const std::string& from, const std::string& to, bool syncTarget) {
    const int in = OpenRegularFile(AT_FDCWD, from.c_str());
    if (in < 0) {
        return false;
    }
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        ::close(in);
        return false;
    }
    std::vector<char> buffer(kCopyBlock);
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        if (!WriteAll(out, buffer.data(), static_cast<size_t>(n))) {
            ok = false;
            break;
        }
    }
    if (ok && syncTarget) {
        ok = ::fsync(out) == 0;
    }
    ok = (::close(out) == 0) && ok;
    ::close(in);
    if (!ok) {
        ::unlink(to.c_str());  // a full card keeps no half file
        return false;
    }
    if (syncTarget) {
        SyncDirectory(fs::path(to).parent_path().string());
    }
    return true;
}

// The file's pages leave the page cache (they are on the card already), so
// the next read comes from the card.
void DropCachedPages(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

std::string FileNameOf(std::string path) {
    ToSlashes(path);
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string CMpFlow_Else::LocalCopyPath() const {
    char name[32];
    std::snprintf(name, sizeof(name), "%04x.dat", m_ctx.host.TopologyKey());
    return GetProgramDir() + name;
}

int32_t CMpFlow_Else::MP_BurningTest() {
    MpFlowHost& host = m_ctx.host;
    const CUcrMpConfig& cfg = m_ctx.config;
    host.PostResult(WM_RESULT_TEST, IDS_TEST_BURNING);
    if (m_ctx.vkl.VKL_ResetErrorCount() == 0 ||
        m_ctx.vkl.VKL_CheckCardWithBigRw(cfg.m_nBurnInCount) == 0) {
        host.PostErrorText(IDS_BURNING_FAIL);
        return 0;
    }
    if (m_ctx.vkl.VKL_CheckErrorCount(cfg.m_nErrorNum) == 0) {
        host.PostErrorText(IDS_ERROR_RATE_FAIL);
        return 0;
    }
    return 1;
}

int32_t CMpFlow_Else::MP_QuickFormatTest(const CardTestEntry& item) {
    CTraceScope scope("CMpFlow_Else::MP_QuickFormatTest", LOG_CAT_MP);
    MpFlowHost& host = m_ctx.host;
    host.PostResult(WM_RESULT_TEST, IDS_TEST_QUICK_FORMAT);
    const std::string root = m_ctx.mp.MP_GetDriveIndex(item.lun);
    if (root.empty()) {
        host.PostErrorText(IDS_ROOT_PATH_FAIL);
        return 0;
    }
    uint32_t last = 0;
    if (m_ctx.zu.VKL_GetLastLba(last) == 0) {
        host.PostErrorText(IDS_GET_CAPACITY_FAIL);
        return 0;
    }
    const int32_t type = last >= kFat32FromLba ? 1 : 0;
    // The disk service knows the system's own devices only: a line whose
    // devices live elsewhere (a simulated one) is formatted by the library.
    const bool service = DevRoot() == "/dev" && CQmvFormat::DiskServiceAvailable();
    const std::string& label = m_ctx.config.m_strFormatLabel;
    const int32_t result = service ? CQmvFormat::FormatDriveByVDS(root, type, label)
                                   : CQmvFormat::FormatDriveByFmifs(root, type, label);
    TracePrint(scope, "%s, last LBA 0x%X, type %d, %s: %d\n", root.c_str(), last, type,
               service ? "disk service" : "library", result);
    if (result != 0) {
        host.PostErrorText(IDS_QUICK_FORMAT_FAIL);
        return 0;
    }
    return 1;
}

int32_t CMpFlow_Else::MP_CopyFileBack(const std::string& cardPath, const std::string& localPath) {
    const uint32_t begin = StationClock::TickCount();
    const bool ok = CopyFileContents(cardPath, localPath, false);
    m_nOpTime = StationClock::TickCount() - begin;
    return ok ? 1 : 0;
}

int32_t CMpFlow_Else::MP_CopyFileTest(const std::string& sourceIn, const std::string& root) {
    CTraceScope scope("CMpFlow_Else::MP_CopyFileTest", LOG_CAT_MP);
    if (root.empty()) {
        return 0;
    }
    std::string source = sourceIn;
    ToSlashes(source);
    const std::string name = FileNameOf(source);
    const std::string cardPath = root + (root.back() == '/' ? "" : "/") + name;
    const std::string localPath = LocalCopyPath();
    for (const std::string& p : {source, cardPath, localPath}) {
        if (name.empty() || p.size() > kMaxPathBytes) {
            TracePrint(scope, "path refused: %s\n", p.c_str());
            return 0;
        }
    }
    struct stat st {};
    m_nCopyBytes = ::stat(source.c_str(), &st) == 0 && S_ISREG(st.st_mode)
                       ? static_cast<uint32_t>(static_cast<uint64_t>(st.st_size) & 0xFFFFFFFFu)
                       : 0;
    const uint32_t begin = StationClock::TickCount();
    const bool written = CopyFileContents(source, cardPath, true);
    m_nOpTime = StationClock::TickCount() - begin;
    if (!written) {
        TracePrint(scope, "copy to %s failed\n", cardPath.c_str());
        return 0;
    }
    m_nWriteTime = m_nOpTime;
    DropCachedPages(cardPath);
    if (MP_CopyFileBack(cardPath, localPath) == 0) {
        TracePrint(scope, "copy back from %s failed\n", cardPath.c_str());
        return 0;
    }
    m_nReadTime = m_nOpTime;
    TracePrint(scope, "%u bytes, write %u ms, read %u ms\n", m_nCopyBytes, m_nWriteTime,
               m_nReadTime);
    if (::unlink(cardPath.c_str()) != 0) {
        return 0;
    }
    return ::unlink(localPath.c_str()) == 0 ? 1 : 0;
}

int32_t CMpFlow_Else::MP_CopyDirTest(const std::string& sourceIn, const std::string& root) {
    CTraceScope scope("CMpFlow_Else::MP_CopyDirTest", LOG_CAT_MP);
    if (root.empty()) {
        return 0;
    }
    m_nCopyBytes = 0;
    m_nWriteTime = 0;
    m_nReadTime = 0;
    std::string source = sourceIn;
    ToSlashes(source);
    if (source.size() > kMaxPathBytes) {
        return 0;
    }
    std::error_code ec;
    fs::directory_iterator it(source, ec);
    if (ec) {
        TracePrint(scope, "cannot list %s\n", source.c_str());
        return 0;
    }
    int32_t result = 1;  // an empty directory copies nothing and passes
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            return 0;
        }
        if (m_ctx.host.IsStopRequested()) {
            m_ctx.host.PostErrorText(IDS_USER_CANCEL);
            return 0;
        }
        const fs::path target = fs::path(root) / it->path().filename();
        if (target.string().size() > kMaxPathBytes) {
            return 0;
        }
        const uint32_t begin = StationClock::TickCount();
        fs::copy(it->path(), target,
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
        m_nOpTime = StationClock::TickCount() - begin;
        if (ec) {
            TracePrint(scope, "copy of %s failed: %s\n", it->path().c_str(), ec.message().c_str());
            return 0;
        }
        m_nWriteTime += m_nOpTime;
        result = 1;
    }
    return result;
}

int32_t CMpFlow_Else::MP_CopyTest(const CardTestEntry& item) {
    MpFlowHost& host = m_ctx.host;
    const CUcrMpConfig& cfg = m_ctx.config;
    host.PostResult(WM_RESULT_TEST, IDS_TEST_COPY_FILE);
    const std::string root = m_ctx.mp.MP_GetDriveIndex(item.lun);
    if (root.empty()) {
        host.PostErrorText(IDS_ROOT_PATH_FAIL);
        return 0;
    }
    const int32_t copied = cfg.m_bCopyFile == 1 ? MP_CopyFileTest(cfg.m_strCopyPath, root)
                                                : MP_CopyDirTest(cfg.m_strCopyPath, root);
    if (copied == 0) {
        host.PostErrorText(IDS_COPY_FILE_FAIL);
        return 0;
    }
    return MP_CheckCopySpeeds(item);
}

int32_t CMpFlow_Else::MP_CheckCopySpeeds(const CardTestEntry& item) {
    MpFlowHost& host = m_ctx.host;
    if (m_nWriteTime == 0 || m_nReadTime == 0) {
        host.PostWarningText(IDS_FILE_TOO_SMALL);
        return 1;
    }
    const uint32_t writeSpeed = m_nCopyBytes / m_nWriteTime;
    const uint32_t readSpeed = m_nCopyBytes / m_nReadTime;
    host.PostResult(WM_RESULT_SPEED, writeSpeed, static_cast<intptr_t>(readSpeed));
    if (writeSpeed < item.writeSpeedMin || readSpeed < item.readSpeedMin) {
        host.PostErrorText(IDS_SPEED_TOO_LOW);
        return 0;
    }
    return 1;
}

}  // namespace qmv
