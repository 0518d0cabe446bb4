#pragma once

// The standard SCSI commands a USB mass-storage card reader answers, sent
// through a transport: SG_IO on the LUN's block or SCSI generic node, or a
// test's stand-in. Every command returns what came back: whether it reached
// the device, its SCSI status and the sense it gave.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace qmv::stdreader {

inline constexpr uint32_t kSectorBytes = 512;

enum class DataDir { None, FromDevice, ToDevice };

// Sense keys the library acts on.
inline constexpr uint8_t kSenseNone = 0x0;
inline constexpr uint8_t kSenseNotReady = 0x2;
inline constexpr uint8_t kSenseMediumError = 0x3;
inline constexpr uint8_t kSenseHardwareError = 0x4;
inline constexpr uint8_t kSenseIllegalRequest = 0x5;
inline constexpr uint8_t kSenseUnitAttention = 0x6;
inline constexpr uint8_t kSenseDataProtect = 0x7;
// Additional sense codes.
inline constexpr uint8_t kAscBecomingReady = 0x04;
inline constexpr uint8_t kAscWriteProtected = 0x27;
inline constexpr uint8_t kAscMediumChanged = 0x28;
inline constexpr uint8_t kAscReset = 0x29;
inline constexpr uint8_t kAscLunNotSupported = 0x25;
inline constexpr uint8_t kAscNoMedium = 0x3A;

struct ScsiResult {
    bool delivered = false;  // the command reached the device and came back
    int osError = 0;         // errno of the system call when it did not
    uint8_t status = 0;      // SCSI status byte (0 GOOD, 2 CHECK CONDITION)
    uint8_t senseKey = kSenseNone;
    uint8_t asc = 0;
    uint8_t ascq = 0;

    bool Good() const { return delivered && status == 0 && senseKey == kSenseNone; }
    // The device is no longer there (unplugged, or its node is gone).
    bool DeviceGone() const;
};

// Sense data in fixed (0x70, 0x71) or descriptor (0x72, 0x73) format into
// the key and codes of `result`; other formats leave them as they are.
void ParseSense(std::span<const uint8_t> sense, ScsiResult& result);

class ScsiTransport {
public:
    virtual ~ScsiTransport() = default;
    // One command with its data phase of `bytes` bytes at `data`.
    virtual ScsiResult Execute(std::span<const uint8_t> cdb, DataDir dir, uint8_t* data,
                               size_t bytes, unsigned timeoutMs) = 0;
};

// SG_IO on an open file descriptor of a SCSI block or generic node; closes it.
class SgIoTransport final : public ScsiTransport {
public:
    explicit SgIoTransport(int fd) : fd_(fd) {}
    ~SgIoTransport() override;
    SgIoTransport(const SgIoTransport&) = delete;
    SgIoTransport& operator=(const SgIoTransport&) = delete;

    ScsiResult Execute(std::span<const uint8_t> cdb, DataDir dir, uint8_t* data, size_t bytes,
                       unsigned timeoutMs) override;

private:
    int fd_;
};

// Opens a device node for SG_IO: read and write, else (a write-protected
// medium, which the kernel refuses to open for writing) read only. Without
// O_NONBLOCK an empty slot could not be opened at all. Null with `error`
// set to errno when the node cannot be opened.
std::unique_ptr<ScsiTransport> OpenSgIo(const std::string& node, int& error);

ScsiResult TestUnitReady(ScsiTransport& t);
// Standard INQUIRY data, up to `bytes` (at most 255).
ScsiResult Inquiry(ScsiTransport& t, uint8_t* data, size_t bytes);
// The last LBA and the block length; READ CAPACITY(16) when (10) reports
// more blocks than 32 bits hold.
ScsiResult ReadCapacity(ScsiTransport& t, uint64_t& lastLba, uint32_t& blockBytes);
// MODE SENSE(6) of `page` (0x3F: all pages) into `data`, at most 255 bytes.
ScsiResult ModeSense6(ScsiTransport& t, uint8_t page, uint8_t* data, size_t bytes);
// READ(10) / WRITE(10) of `count` 512-byte sectors.
ScsiResult Read10(ScsiTransport& t, uint32_t lba, uint16_t count, uint8_t* data);
ScsiResult Write10(ScsiTransport& t, uint32_t lba, uint16_t count, const uint8_t* data);
ScsiResult PreventAllowMediumRemoval(ScsiTransport& t, bool prevent);

}  // namespace qmv::stdreader
