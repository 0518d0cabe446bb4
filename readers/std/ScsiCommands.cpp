#include "readers/std/ScsiCommands.h"

#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace qmv::stdreader {

namespace {

constexpr unsigned kCommandTimeoutMs = 5000;
constexpr unsigned kTransferTimeoutMs = 20000;
constexpr size_t kSenseBytes = 32;

// Host status of a device that has left the bus.
constexpr unsigned short kHostNoConnect = 0x01;
// The driver says it has sense data; not an error of its own.
constexpr unsigned short kDriverSense = 0x08;

void Put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

uint32_t Get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

std::array<uint8_t, 10> Cdb10(uint8_t op, uint32_t lba, uint16_t count) {
    std::array<uint8_t, 10> cdb{};
    cdb[0] = op;
    Put32(&cdb[2], lba);
    cdb[7] = static_cast<uint8_t>(count >> 8);
    cdb[8] = static_cast<uint8_t>(count);
    return cdb;
}

}  // namespace

bool ScsiResult::DeviceGone() const {
    return !delivered && (osError == ENODEV || osError == ENXIO || osError == ENOENT);
}

void ParseSense(std::span<const uint8_t> sense, ScsiResult& result) {
    if (sense.empty()) {
        return;
    }
    const uint8_t code = sense[0] & 0x7F;
    if ((code == 0x70 || code == 0x71) && sense.size() >= 3) {
        result.senseKey = sense[2] & 0x0F;
        result.asc = sense.size() > 12 ? sense[12] : 0;
        result.ascq = sense.size() > 13 ? sense[13] : 0;
    } else if ((code == 0x72 || code == 0x73) && sense.size() >= 2) {
        result.senseKey = sense[1] & 0x0F;
        result.asc = sense.size() > 2 ? sense[2] : 0;
        result.ascq = sense.size() > 3 ? sense[3] : 0;
    }
}

SgIoTransport::~SgIoTransport() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

ScsiResult SgIoTransport::Execute(std::span<const uint8_t> cdb, DataDir dir, uint8_t* data,
                                  size_t bytes, unsigned timeoutMs) {
    ScsiResult r;
    std::array<uint8_t, kSenseBytes> sense{};
    sg_io_hdr_t io{};
    io.interface_id = 'S';
    io.dxfer_direction = dir == DataDir::FromDevice ? SG_DXFER_FROM_DEV
                         : dir == DataDir::ToDevice ? SG_DXFER_TO_DEV
                                                    : SG_DXFER_NONE;
    io.cmd_len = static_cast<unsigned char>(cdb.size());
    // The kernel reads the command and writes nothing through this pointer.
    io.cmdp = const_cast<unsigned char*>(cdb.data());
    io.mx_sb_len = static_cast<unsigned char>(sense.size());
    io.sbp = sense.data();
    io.dxfer_len = static_cast<unsigned int>(dir == DataDir::None ? 0 : bytes);
    io.dxferp = dir == DataDir::None ? nullptr : data;
    io.timeout = timeoutMs;
    int rc = 0;
    do {
        rc = ::ioctl(fd_, SG_IO, &io);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        r.osError = errno;
        return r;
    }
    if (io.host_status == kHostNoConnect) {
        r.osError = ENODEV;
        return r;
    }
    if (io.host_status != 0 || (io.driver_status & ~kDriverSense) != 0) {
        r.osError = EIO;
        return r;
    }
    r.delivered = true;
    r.status = io.status;
    if (io.sb_len_wr > 0) {
        ParseSense(std::span<const uint8_t>(sense.data(), io.sb_len_wr), r);
    }
    return r;
}

std::unique_ptr<ScsiTransport> OpenSgIo(const std::string& node, int& error) {
    int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && (errno == EROFS || errno == EACCES)) {
        fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    error = 0;
    return std::make_unique<SgIoTransport>(fd);
}

ScsiResult TestUnitReady(ScsiTransport& t) {
    const std::array<uint8_t, 6> cdb{0x00, 0, 0, 0, 0, 0};
    return t.Execute(cdb, DataDir::None, nullptr, 0, kCommandTimeoutMs);
}

ScsiResult Inquiry(ScsiTransport& t, uint8_t* data, size_t bytes) {
    const uint8_t n = static_cast<uint8_t>(bytes > 255 ? 255 : bytes);
    const std::array<uint8_t, 6> cdb{0x12, 0, 0, 0, n, 0};
    return t.Execute(cdb, DataDir::FromDevice, data, n, kCommandTimeoutMs);
}

ScsiResult ReadCapacity(ScsiTransport& t, uint64_t& lastLba, uint32_t& blockBytes) {
    std::array<uint8_t, 8> reply{};
    const std::array<uint8_t, 10> cdb{0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    ScsiResult r =
        t.Execute(cdb, DataDir::FromDevice, reply.data(), reply.size(), kCommandTimeoutMs);
    if (!r.Good()) {
        return r;
    }
    lastLba = Get32(&reply[0]);
    blockBytes = Get32(&reply[4]);
    if (lastLba != 0xFFFFFFFFu) {
        return r;
    }
    // More blocks than READ CAPACITY(10) can count: SERVICE ACTION IN (16).
    std::array<uint8_t, 32> reply16{};
    std::array<uint8_t, 16> cdb16{};
    cdb16[0] = 0x9E;
    cdb16[1] = 0x10;
    cdb16[13] = static_cast<uint8_t>(reply16.size());
    r = t.Execute(cdb16, DataDir::FromDevice, reply16.data(), reply16.size(), kCommandTimeoutMs);
    if (r.Good()) {
        lastLba = static_cast<uint64_t>(Get32(&reply16[0])) << 32 | Get32(&reply16[4]);
        blockBytes = Get32(&reply16[8]);
    }
    return r;
}

ScsiResult ModeSense6(ScsiTransport& t, uint8_t page, uint8_t* data, size_t bytes) {
    const uint8_t n = static_cast<uint8_t>(bytes > 255 ? 255 : bytes);
    const std::array<uint8_t, 6> cdb{0x1A, 0, page, 0, n, 0};
    return t.Execute(cdb, DataDir::FromDevice, data, n, kCommandTimeoutMs);
}

ScsiResult Read10(ScsiTransport& t, uint32_t lba, uint16_t count, uint8_t* data) {
    const auto cdb = Cdb10(0x28, lba, count);
    return t.Execute(cdb, DataDir::FromDevice, data, size_t{count} * kSectorBytes,
                     kTransferTimeoutMs);
}

ScsiResult Write10(ScsiTransport& t, uint32_t lba, uint16_t count, const uint8_t* data) {
    const auto cdb = Cdb10(0x2A, lba, count);
    // The kernel only reads from the buffer of a write.
    return t.Execute(cdb, DataDir::ToDevice, const_cast<uint8_t*>(data),
                     size_t{count} * kSectorBytes, kTransferTimeoutMs);
}

ScsiResult PreventAllowMediumRemoval(ScsiTransport& t, bool prevent) {
    const std::array<uint8_t, 6> cdb{0x1E, 0, 0, 0, static_cast<uint8_t>(prevent ? 1 : 0), 0};
    return t.Execute(cdb, DataDir::None, nullptr, 0, kCommandTimeoutMs);
}

}  // namespace qmv::stdreader
