#include "sim/SimFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/FileHelpers.h"

namespace qmv::sim {

std::string UniqueSuffix() {
    static std::atomic<uint64_t> counter{0};
    return std::to_string(::getpid()) + "." + std::to_string(++counter);
}

bool WriteFileAtomic(const std::string& path, std::string_view data) {
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string tmp = dir + "/." + name + ".tmp" + UniqueSuffix();
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const bool ok = WriteAll(fd, data.data(), data.size());
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

bool WriteAt(const std::string& path, uint64_t offset, const void* data, size_t length) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const bool ok = WriteAtFd(fd, offset, data, length);
    ::close(fd);
    return ok;
}

bool ReadAt(const std::string& path, uint64_t offset, void* data, size_t length, uint8_t fill) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = ReadAtFd(fd, offset, data, length, fill);
    ::close(fd);
    return ok;
}

bool WriteAtFd(int fd, uint64_t offset, const void* data, size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t n = ::pwrite(fd, p, length, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        p += n;
        offset += static_cast<uint64_t>(n);
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool ReadAtFd(int fd, uint64_t offset, void* data, size_t length, uint8_t fill) {
    char* p = static_cast<char*>(data);
    size_t done = 0;
    bool ok = fd >= 0;
    while (ok && done < length) {
        const ssize_t n = ::pread(fd, p + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            ok = false;
            break;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    for (size_t i = done; i < length; ++i) {
        p[i] = static_cast<char>(fill);
    }
    return ok;
}

bool RewriteInPlace(const std::string& path, std::string_view data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const bool ok = WriteAtFd(fd, 0, data.data(), data.size()) &&
                    ::ftruncate(fd, static_cast<off_t>(data.size())) == 0;
    ::close(fd);
    return ok;
}

bool MakeDirs(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    return IsDirectory(path);
}

void RemoveTree(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

KeyValues KeyValues::Parse(std::string_view text) {
    KeyValues kv;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos || eq == 0) {
            continue;
        }
        kv.values_[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    }
    return kv;
}

bool KeyValues::Load(const std::string& path) {
    std::string text;
    if (!ReadWholeFile(path, text)) {
        values_.clear();
        return false;
    }
    *this = Parse(text);
    return true;
}

std::string KeyValues::Serialize() const {
    std::string out;
    for (const auto& [k, v] : values_) {
        out += k;
        out += '=';
        out += v;
        out += '\n';
    }
    return out;
}

bool KeyValues::Save(const std::string& path) const {
    return WriteFileAtomic(path, Serialize());
}

std::string KeyValues::Get(const std::string& key, const std::string& fallback) const {
    const auto it = values_.find(key);
    return it == values_.end() ? fallback : it->second;
}

int64_t KeyValues::GetInt(const std::string& key, int64_t fallback) const {
    const auto it = values_.find(key);
    int64_t v = 0;
    if (it == values_.end() || !ParseNumber(it->second, v)) {
        return fallback;
    }
    return v;
}

double KeyValues::GetDouble(const std::string& key, double fallback) const {
    const auto it = values_.find(key);
    if (it == values_.end() || it->second.empty()) {
        return fallback;
    }
    char* end = nullptr;
    const double v = std::strtod(it->second.c_str(), &end);
    return (end == nullptr || *end != '\0') ? fallback : v;
}

std::string Hex(uint32_t value, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%0*x", digits, value);
    return buf;
}

bool ParseNumber(std::string_view text, int64_t& value) {
    if (text.empty()) {
        return false;
    }
    bool negative = false;
    if (text.front() == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    int64_t v = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
    if (ec != std::errc() || ptr != text.data() + text.size()) {
        return false;
    }
    value = negative ? -v : v;
    return true;
}

bool ParseHex(std::string_view text, uint32_t& value) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
    }
    if (text.empty() || text.size() > 8) {
        return false;
    }
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace qmv::sim
