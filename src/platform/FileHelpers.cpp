#include "platform/FileHelpers.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace qmv {

namespace {

std::mutex g_dirMutex;
std::string g_programDir;  // guarded by g_dirMutex; empty until first asked

std::string WithSlash(std::string dir) {
    if (dir.empty() || dir.back() != '/') {
        dir += '/';
    }
    return dir;
}

// Keeps the slash so that a name can be appended directly: "logs/a.txt" gives "logs/", "/a" gives
// "/", and a bare "a.txt" gives "./".
std::string DirectoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

}  // namespace

void SyncDirectory(const std::string& dir) {
    const int saved = errno;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    errno = saved;
}

void SyncDirectoryOf(const std::string& path) {
    SyncDirectory(DirectoryOf(path));
}

namespace {

// Closes and unlinks without disturbing errno, which tells the caller why
// the operation failed.
void CloseKeepingErrno(int fd) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
}
void UnlinkKeepingErrno(const std::string& path) {
    const int saved = errno;
    ::unlink(path.c_str());
    errno = saved;
}

// The file a path finally names: symbolic links are followed, a relative
// target taken from the link's own directory. Empty (errno ELOOP) for a chain
// of links longer than the kernel itself follows.
std::string FollowLinks(const std::string& path) {
    std::string p = path;
    // At most 40 links are followed, so links that point at each other end in ELOOP instead of
    // looping forever.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        // A path that does not exist is returned as it stands, so a new file can be created, also
        // at the missing target of a dangling link.
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            return p;
        }
        char buf[PATH_MAX];
        const ssize_t n = ::readlink(p.c_str(), buf, sizeof(buf) - 1);
        if (n <= 0) {
            return p;
        }
        std::string target(buf, static_cast<size_t>(n));
        // For a link "/etc/st/config.ini" with the target "../shared/c.ini" the next path is
        // "/etc/st/../shared/c.ini"; the kernel resolves the "..".
        p = target.front() == '/' ? target : DirectoryOf(p) + target;
    }
    errno = ELOOP;
    return {};
}

}  // namespace

bool WriteAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // A write may take only part of the data: if 4096 of 10000 bytes were taken, the next
        // round offers the remaining 5904.
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

std::string GetExecutableDir() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) {
        return "./";
    }
    // readlink does not end its result with a zero byte, so the string is built from the returned
    // length.
    return DirectoryOf(std::string(buf, static_cast<size_t>(n)));
}

std::string GetProgramDir() {
    std::lock_guard lock(g_dirMutex);
    if (g_programDir.empty()) {
        g_programDir = GetExecutableDir();
    }
    return g_programDir;
}

void SetProgramDir(const std::string& dir) {
    std::string d = dir;
    ToSlashes(d);
    std::lock_guard lock(g_dirMutex);
    // WithSlash never returns an empty string, so a directory set here is not mistaken by
    // GetProgramDir for one not yet determined.
    g_programDir = WithSlash(d);
}

void ToSlashes(std::string& path) {
    for (char& c : path) {
        if (c == '\\') {
            c = '/';
        }
    }
}

bool ReplaceFileAtomically(const std::string& path, std::string_view data) {
    return ReplaceFileAtomically(path, data, ReplaceOptions{});
}

bool ReplaceFileAtomically(const std::string& pathIn, std::string_view data,
                           const ReplaceOptions& options) {
    if (pathIn.empty()) {
        errno = ENOENT;
        return false;
    }
    // A path that is a symbolic link (a config.ini managed elsewhere) keeps
    // being one: the file it names is what gets replaced.
    const std::string path = FollowLinks(pathIn);
    if (path.empty()) {
        return false;
    }
    // Keep the permission bits of the file being replaced.
    unsigned mode = 0;
    struct stat st {};
    if (options.mode) {
        mode = *options.mode;
    } else if (::stat(path.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
    } else {
        mode = NewFileMode(path);
    }
    const std::string tmp = WriteTemporaryBeside(path, data, mode);
    if (tmp.empty()) {
        return false;
    }
    if (options.beforeRename && !options.beforeRename(tmp)) {
        UnlinkKeepingErrno(tmp);
        return false;
    }
    const bool renamed = ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!renamed) {
        UnlinkKeepingErrno(tmp);
    }
    if (options.beforeRename && options.afterRename) {
        const int saved = errno;
        options.afterRename(renamed);
        errno = saved;
    }
    if (renamed) {
        SyncDirectory(DirectoryOf(path));
    }
    return renamed;
}

unsigned CurrentUmask() {
    // /proc tells it without the set-and-restore of umask(), which would
    // hand a moment's mask of 0 to a file another thread creates.
    std::string status;
    if (ReadWholeFile("/proc/self/status", status)) {
        const size_t at = status.find("\nUmask:");
        if (at != std::string::npos) {
            return static_cast<unsigned>(std::strtoul(status.c_str() + at + 8, nullptr, 8)) & 0777u;
        }
    }
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<unsigned>(mask);
}

unsigned NewFileMode(const std::string& path) {
    return NewFileMode(path, 0666u & ~CurrentUmask());
}

unsigned NewFileMode(const std::string& path, unsigned wanted) {
    unsigned others = wanted & 0066u;
    struct stat st {};
    if (::stat(DirectoryOf(path).c_str(), &st) == 0) {
        others &= static_cast<unsigned>(st.st_mode) & 0066u;
    }
    return 0600u | others;
}

std::string WriteTemporaryBeside(const std::string& path, std::string_view data, unsigned mode) {
    // The file lies in the target's own directory because rename cannot move a file across file
    // systems. mkostemp overwrites the six X characters in place, after which tmp holds the real
    // name.
    std::string tmp = path + ".tmp.XXXXXX";
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    // The chain stops at the first failure, so errno still belongs to that step. fsync comes
    // before the caller's rename; otherwise a crash could leave the final name on incomplete data.
    bool ok = WriteAll(fd, data.data(), data.size()) &&
              ::fchmod(fd, static_cast<mode_t>(mode)) == 0 && ::fsync(fd) == 0;
    if (ok) {
        // close can still report a write error, so it counts towards success. A descriptor whose
        // close failed is not closed a second time.
        ok = ::close(fd) == 0;
    } else {
        CloseKeepingErrno(fd);
    }
    if (!ok) {
        UnlinkKeepingErrno(tmp);
        return {};
    }
    return tmp;
}

int WriteWholeFile(const std::string& path, const void* buffer, uint32_t length) {
    if (path.empty() || buffer == nullptr || length == 0) {
        return 0;
    }
    return ReplaceFileAtomically(path, std::string_view(static_cast<const char*>(buffer), length))
               ? 1
               : 0;
}

int OpenRegularFile(int dirFd, const char* path) {
    // Non-blocking, so that a FIFO or a device put where a file should be
    // cannot hold the caller in open(); it is refused right after.
    const int fd = ::openat(dirFd, path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    // The check is made on the open descriptor, not on the path, so it concerns the very file that
    // will be read even if the name is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// Appends blocks of up to 64 KiB until read returns 0, so the size need not be known beforehand.
// After a read error the result is false, but `bytes` keeps what was read up to then.
bool ReadWholeFile(const std::string& path, std::string& bytes) {
    bytes.clear();
    const int fd = OpenRegularFile(AT_FDCWD, path.c_str());
    if (fd < 0) {
        return false;
    }
    char buf[65536];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) {
            break;
        }
        bytes.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return ok;
}

uint32_t GetFileLength(const std::string& path) {
    if (path.empty()) {
        return 0;
    }
    const int fd = OpenRegularFile(AT_FDCWD, path.c_str());
    if (fd < 0) {
        return 0;
    }
    struct stat st {};
    const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    // Only the low 32 bits survive: a file of 4 GiB plus 5 bytes reports 5, and one of exactly 4
    // GiB reports 0, like a failure.
    return ok ? static_cast<uint32_t>(static_cast<uint64_t>(st.st_size) & 0xFFFFFFFFu) : 0;
}

int ReadFileHead(const std::string& path, uint32_t length, void* buffer) {
    if (path.empty() || buffer == nullptr || length == 0) {
        return 0;
    }
    const int fd = OpenRegularFile(AT_FDCWD, path.c_str());
    if (fd < 0) {
        return 0;
    }
    auto* out = static_cast<char*>(buffer);
    size_t done = 0;
    // Short reads are continued until `length` bytes are there. If the file ends earlier the
    // result is 0, though the start of the buffer has already been overwritten.
    while (done < length) {
        const ssize_t n = ::read(fd, out + done, length - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return done == length ? 1 : 0;
}

void ResolveProgramPath(std::string& path) {
    ToSlashes(path);
    if (path.empty()) {
        path = GetProgramDir();
    } else if (path.front() != '/') {
        // Plain joining works because the program directory ends with "/": "/opt/st/" and
        // "logs/a.txt" give "/opt/st/logs/a.txt".
        path = GetProgramDir() + path;
    }
}

bool FindExistingFile(std::string& path) {
    ToSlashes(path);
    if (path.empty()) {
        return false;
    }
    glob_t g{};
    // The first match in name order, as an operator would expect from a
    // pattern such as "fw_*.bin".
    const int rc = ::glob(path.c_str(), GLOB_NOESCAPE, nullptr, &g);
    std::string first;
    if (rc == 0 && g.gl_pathc > 0) {
        first = g.gl_pathv[0];
    }
    ::globfree(&g);
    if (first.empty()) {
        return false;
    }
    struct stat st {};
    if (::stat(first.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    char resolved[PATH_MAX];
    if (::realpath(first.c_str(), resolved) != nullptr) {
        path = resolved;
    } else {
        path = first;
    }
    return true;
}

bool CreateDirectoryTree(const std::string& pathIn, const WarningSink& warn) {
    std::string path = pathIn;
    ToSlashes(path);
    if (path.empty() || path.front() != '/') {
        char cwd[PATH_MAX];
        const std::string base = ::getcwd(cwd, sizeof(cwd)) != nullptr ? cwd : ".";
        path = base + "/" + path;
    }
    // Every "/" after the root closes one directory level to examine.
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        const std::string dir = path.substr(0, pos);
        if (dir.empty() || dir.back() == '/') {
            continue;  // "//" in the path
        }
        struct stat st {};
        if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            continue;
        }
        // No wider than the directory above it (and the umask).
        const std::string parent = DirectoryOf(dir);
        mode_t mode = 0777;
        if (::stat(parent.c_str(), &st) == 0) {
            mode = 0700 | (st.st_mode & 0077);
        }
        if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
            if (warn) {
                warn("Create Directory (" + dir + "/) : Failed !");
            }
            return false;
        }
        if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            if (warn) {
                warn("Create Directory (" + dir + "/) : Failed !");
            }
            return false;
        }
    }
    return true;
}

bool IsReadOnlyFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return false;
    }
    return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

bool MakeWritable(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // An absent file counts as writable, since nothing stands in the way of creating it; any
        // other stat error is a failure.
        return errno == ENOENT;
    }
    if ((st.st_mode & S_IWUSR) != 0) {
        return true;
    }
    return ::chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR) == 0;
}

}  // namespace qmv
