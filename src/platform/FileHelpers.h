#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qmv {

// The station directory: config.ini, the trace, logs, pictures and the device
// tool live here. It ends with "/". Defaults to the executable's directory.
std::string GetProgramDir();
void SetProgramDir(const std::string& dir);
// Directory of the running executable, ending with "/". The reader library is
// always taken from here, whatever the station directory is.
std::string GetExecutableDir();

// Paths written with "\" (as on another station) are converted to "/".
void ToSlashes(std::string& path);

// Creates or replaces the file with the bytes. The new content appears at once
// or not at all: it is written to a temporary file beside the target, synced
// and renamed over it, so a crash or a full disk never leaves a damaged file.
// A path that is a symbolic link stays one: the file it finally names is
// replaced, beside which the temporary file is written. On failure errno
// says why.
// Returns 0 for an empty path, a null buffer or a length of 0, or on failure.
int WriteWholeFile(const std::string& path, const void* buffer, uint32_t length);
// The same for a text, for callers that hold one.
bool ReplaceFileAtomically(const std::string& path, std::string_view data);

// What a caller may add to a replace.
struct ReplaceOptions {
    // Permission bits of the new file. Without them the file keeps those of
    // the file it replaces, and a new file gets NewFileMode.
    std::optional<unsigned> mode;
    // Told the name of the new file, complete and synced, just before it
    // takes the old one's place; false abandons the replace (errno says why).
    std::function<bool(const std::string& newFile)> beforeRename;
    // Told whether the new file took the old one's place, after beforeRename
    // agreed.
    std::function<void(bool replaced)> afterRename;
};
bool ReplaceFileAtomically(const std::string& path, std::string_view data,
                           const ReplaceOptions& options);

// Permission bits for a file to be created at `path`: read and write for its
// owner; for the group and for others what `wanted` gives them (by default
// what the process's umask lets a new file have), but never more than the
// directory that holds the file grants them. A station directory closed to
// others (0700) thus gets files closed to others (0600), whatever the umask.
unsigned NewFileMode(const std::string& path);
unsigned NewFileMode(const std::string& path, unsigned wanted);
// The process's file-mode creation mask, read without changing it.
unsigned CurrentUmask();
// Writes the bytes to a new file beside `path` ("<path>.tmp.XXXXXX") with the
// permission bits `mode` and syncs it; its name, or empty on failure (nothing
// is left behind then, and errno says why). The caller gives it its final name.
std::string WriteTemporaryBeside(const std::string& path, std::string_view data, unsigned mode);

// Syncs a directory's entries to disk (after a file in it was created or
// renamed); errno is left as it was.
void SyncDirectory(const std::string& dir);
// The same for the directory that holds `path` (after the file was created).
void SyncDirectoryOf(const std::string& path);

// Writes all the bytes to the descriptor, going on after interruptions;
// false on any write error.
bool WriteAll(int fd, const char* data, size_t length);

// Opens a regular file for reading (relative to `dirFd`, or absolute, or
// AT_FDCWD), never blocking in the open: a FIFO, a device or a directory is
// refused (errno EINVAL). -1 on failure.
int OpenRegularFile(int dirFd, const char* path);

// Reads the whole file; false if it cannot be opened or read, or is not a
// regular file.
bool ReadWholeFile(const std::string& path, std::string& bytes);

// Length of the file (low 32 bits), 0 if the path is empty or it cannot be opened.
uint32_t GetFileLength(const std::string& path);
// Reads exactly `length` bytes from the start of the file; 0 if the path is
// empty, the buffer null, the length 0, the file unreadable or too short.
int ReadFileHead(const std::string& path, uint32_t length, void* buffer);

// Makes a relative path relative to the station directory; an empty path
// becomes the station directory itself.
void ResolveProgramPath(std::string& path);
// True if the path (which may hold wildcards) names an existing regular file;
// the path is then replaced by the full path of the first match.
bool FindExistingFile(std::string& path);

// Creates every missing directory along the path. The part after the last "/"
// is a file name and is not created, so a directory path must end with "/".
// A new directory is open to the group and others no more than the one that
// holds it (and the umask) allow.
// A relative path is taken from the current directory. On the first directory
// that cannot be created, `warn` gets "Create Directory (%s) : Failed !" with
// that directory (ending in "/") and the result is false.
using WarningSink = std::function<void(const std::string& text)>;
bool CreateDirectoryTree(const std::string& path, const WarningSink& warn);

// A file without any write permission bit is what other systems call
// read-only. MakeWritable gives the owner write permission back and leaves the
// other bits alone; true if the file is writable afterwards (or absent).
bool IsReadOnlyFile(const std::string& path);
bool MakeWritable(const std::string& path);

}  // namespace qmv
