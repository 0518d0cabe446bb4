#pragma once

// Small file helpers of the simulated line. Every state file of a world is
// replaced as a whole (temporary file and rename), so a reader of the file,
// locked or not, always sees one complete version of it.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace qmv::sim {

// Replaces the file with the bytes (temporary file beside it, then rename).
// No fsync: a world is scratch data and speed matters more than durability.
bool WriteFileAtomic(const std::string& path, std::string_view data);
// Writes at an offset of an existing file, or creates it.
bool WriteAt(const std::string& path, uint64_t offset, const void* data, size_t length);
// Reads up to `length` bytes at an offset; missing bytes read as `fill`.
bool ReadAt(const std::string& path, uint64_t offset, void* data, size_t length, uint8_t fill);
// The same on an open file.
bool WriteAtFd(int fd, uint64_t offset, const void* data, size_t length);
bool ReadAtFd(int fd, uint64_t offset, void* data, size_t length, uint8_t fill);
// Replaces the file's bytes in place (same inode, so a descriptor held
// elsewhere sees them); for files only read under the world lock or while
// nobody can see them. Not truncated to nothing first: ext4 would flush such
// a file to the disk when it is closed.
bool RewriteInPlace(const std::string& path, std::string_view data);
// Creates every missing directory of the path (the whole path is a directory).
bool MakeDirs(const std::string& path);
// Removes a file or a whole tree; missing is fine.
void RemoveTree(const std::string& path);
bool Exists(const std::string& path);
bool IsDirectory(const std::string& path);
// A name that no other writer of this host uses at the same moment.
std::string UniqueSuffix();

// An ordered set of key=value lines: the format of every small state file of
// a world (world.conf, a reader's state, its faults). Lines starting with '#'
// and lines without '=' are ignored.
class KeyValues {
public:
    static KeyValues Parse(std::string_view text);
    // False if the file is missing or unreadable (the set is then empty).
    bool Load(const std::string& path);
    std::string Serialize() const;
    bool Save(const std::string& path) const;

    bool Has(const std::string& key) const { return values_.count(key) != 0; }
    std::string Get(const std::string& key, const std::string& fallback = "") const;
    int64_t GetInt(const std::string& key, int64_t fallback = 0) const;
    double GetDouble(const std::string& key, double fallback = 0) const;
    void Set(const std::string& key, const std::string& value) { values_[key] = value; }
    void SetInt(const std::string& key, int64_t value) { values_[key] = std::to_string(value); }
    void Erase(const std::string& key) { values_.erase(key); }
    const std::map<std::string, std::string>& All() const { return values_; }
    bool Empty() const { return values_.empty(); }

private:
    std::map<std::string, std::string> values_;
};

// Numbers as the tool and the files write them.
std::string Hex(uint32_t value, int digits);
// Parses decimal or 0x-prefixed hexadecimal; false on anything else.
bool ParseNumber(std::string_view text, int64_t& value);
bool ParseHex(std::string_view text, uint32_t& value);

}  // namespace qmv::sim
