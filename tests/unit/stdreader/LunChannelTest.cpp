// A LUN of a standard card reader through the library's channel, over a
// disk of the test's own that answers SCSI commands as a card reader's LUN
// does: no medium, a unit attention after a card change, a write-protected
// card, commands that fail, a reader that has gone.
#include "readers/std/LunChannel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace qmv::stdreader {
namespace {

// The medium and its answers, shared by every transport the channel opens.
struct FakeDisk {
    uint32_t blocks = 0;           // 0: no medium
    std::vector<uint8_t> sectors;  // the first blocks, those that can be written
    bool attention = false;        // a unit attention waits for the next command
    bool writeProtected = false;
    bool disownedWhenEmpty = false;  // an empty LUN answers "not supported"
    int failWrites = 0;              // writes to fail with a medium error
    bool gone = false;               // the reader has been unplugged
    int looks = 0;                   // the kernel's looks at the medium
    std::vector<uint32_t> transferSectors;

    void Insert(uint32_t count) {
        blocks = count;
        sectors.assign(size_t{std::min<uint32_t>(count, 8192)} * kSectorBytes, 0);
        attention = true;
    }
};

ScsiResult Check(uint8_t key, uint8_t asc) {
    ScsiResult r;
    r.delivered = true;
    r.status = 2;
    r.senseKey = key;
    r.asc = asc;
    return r;
}

class FakeTransport final : public ScsiTransport {
public:
    explicit FakeTransport(FakeDisk& disk) : disk_(disk) {}
    ScsiResult Execute(std::span<const uint8_t> cdb, DataDir, uint8_t* data, size_t bytes,
                       unsigned) override {
        if (disk_.gone) {
            ScsiResult r;
            r.osError = ENODEV;
            return r;
        }
        const uint8_t op = cdb[0];
        if (op == 0x12) {
            return ScsiResult{true};
        }
        if (disk_.attention) {
            disk_.attention = false;
            return Check(kSenseUnitAttention, kAscMediumChanged);
        }
        if (disk_.blocks == 0) {
            return disk_.disownedWhenEmpty ? Check(kSenseIllegalRequest, kAscLunNotSupported)
                                           : Check(kSenseNotReady, kAscNoMedium);
        }
        // The block and the count of a ten-byte command; none in a six-byte one.
        const bool ten = cdb.size() >= 10;
        const uint32_t lba =
            ten ? static_cast<uint32_t>(cdb[2]) << 24 | cdb[3] << 16 | cdb[4] << 8 | cdb[5] : 0;
        const uint32_t count = ten ? static_cast<uint32_t>(cdb[7]) << 8 | cdb[8] : 0;
        switch (op) {
            case 0x00:
                return ScsiResult{true};
            case 0x25: {
                const uint32_t last = disk_.blocks - 1;

                const uint8_t reply[8] = {static_cast<uint8_t>(last >> 24),
                                          static_cast<uint8_t>(last >> 16),
                                          static_cast<uint8_t>(last >> 8),
                                          static_cast<uint8_t>(last),
                                          0,
                                          0,
                                          2,
                                          0};
                std::memcpy(data, reply, std::min(bytes, sizeof(reply)));
                return ScsiResult{true};
            }
            case 0x1A:
                std::memset(data, 0, bytes);
                data[0] = 3;
                data[2] = disk_.writeProtected ? 0x80 : 0;
                return ScsiResult{true};
            case 0x28:
            case 0x2A: {
                disk_.transferSectors.push_back(count);
                if (size_t{lba + count} * kSectorBytes > disk_.sectors.size()) {
                    return Check(kSenseIllegalRequest, 0x21);
                }
                uint8_t* at = disk_.sectors.data() + size_t{lba} * kSectorBytes;
                if (op == 0x28) {
                    std::memcpy(data, at, size_t{count} * kSectorBytes);
                    return ScsiResult{true};
                }
                if (disk_.writeProtected) {
                    return Check(kSenseDataProtect, kAscWriteProtected);
                }
                if (disk_.failWrites > 0) {
                    --disk_.failWrites;
                    return Check(kSenseMediumError, 0x0C);
                }
                std::memcpy(at, data, size_t{count} * kSectorBytes);
                return ScsiResult{true};
            }
            default:
                return Check(kSenseIllegalRequest, 0x20);
        }
    }

private:
    FakeDisk& disk_;
};

StdLun Lun(const std::string& model, uint32_t lun = 1) {
    StdLun l;
    l.scsiNode =
        "devices/pci0000:00/0000:00:04.0/usb1/1-1/1-1.2/1-1.2:1.0/host0/target0:0:0/0:0:0:" +
        std::to_string(lun) + "/" + model;
    l.usbDevice = "devices/pci0000:00/0000:00:04.0/usb1/1-1/1-1.2";
    l.lun = lun;
    l.lunCount = 2;
    l.vid = 0x46F4;
    l.pid = 0x0001;
    l.bcdDevice = 0x0110;
    l.model = model;
    return l;
}

LunChannel::Access Over(FakeDisk& disk) {
    LunChannel::Access access;
    access.open = [&disk](const StdLun&, int& error) -> std::unique_ptr<ScsiTransport> {
        error = disk.gone ? ENOENT : 0;
        return disk.gone ? nullptr : std::make_unique<FakeTransport>(disk);
    };
    access.look = [&disk](const StdLun&) {
        ++disk.looks;
        return disk.gone ? ENOENT : 0;
    };
    return access;
}

std::vector<uint8_t> Status(LunChannel& ch, int32_t* result = nullptr) {
    std::vector<uint8_t> s(16, 0xEE);
    const int32_t r = ch.ReadStatus(s.data(), 16);
    if (result != nullptr) {
        *result = r;
    }
    return s;
}

TEST(LunChannel, TheStatusRecordSaysWhatTheKernelAndTheDeviceTell) {
    FakeDisk disk;
    LunChannel ch(Lun("xD-Picture"), Over(disk));
    int32_t result = 0;
    std::vector<uint8_t> s = Status(ch, &result);
    EXPECT_EQ(result, 1);
    const std::vector<uint8_t> head = {0x46, 0xF4, 0x00, 0x01, 1, 4, 2, 0x01, 0x10};
    EXPECT_EQ(std::vector<uint8_t>(s.begin(), s.begin() + 9), head);
    EXPECT_EQ(s[9], 0) << "no card";
    EXPECT_EQ(s[12], 0);
    EXPECT_EQ(s[15], 0) << "no extended record";
    // A card goes in: the unit attention is passed over, the card is ready.
    disk.Insert(2048);
    s = Status(ch);
    EXPECT_EQ(s[9], 1);
    EXPECT_EQ(s[12], 1);
    // The kernel looks at the medium before each status, before the library
    // asks: the news of a new card reaches it first.
    EXPECT_EQ(disk.looks, 2);
    // A LUN that disowns itself while empty has no card.
    disk.blocks = 0;
    disk.disownedWhenEmpty = true;
    EXPECT_EQ(Status(ch)[9], 0);
    // The reader is unplugged: no status at all.
    disk.gone = true;
    Status(ch, &result);
    EXPECT_EQ(result, 0);
}

TEST(LunChannel, TheCardTypeComesFromTheSlotAndTheCapacity) {
    const uint32_t k2G = 4u << 20;  // sectors
    const struct {
        const char* model;
        uint32_t sectors;
        uint8_t expectedType, expectedDetail;
        uint8_t type, detail;
    } cases[] = {
        {"SD/MMC", 131072, 2, 2, 2, 2},
        {"SD/MMC", k2G, 2, 2, 2, 2},
        {"SD/MMC", k2G + 1, 2, 2, 2, 0x10},
        {"SD/MMC", 64u << 21, 2, 0x11, 2, 0x11},
        {"SD/MMC", 131072, 2, 8, 2, 8},          // MMC expected where the slot names it
        {"USB3.0 CRW -SD", 131072, 2, 8, 2, 2},  // not named: it is an SD card
        {"SD/MMC", 131072, 4, 4, 2, 2},          // an xD item in an SD slot
        {"xD-Picture", 131072, 4, 4, 4, 4},
        {"SM/xD-Picture", 131072, 1, 1, 1, 1},  // the slot takes SM cards too
        {"MS/MS-Pro", 131072, 3, 3, 3, 3},
        {"MS/MS-Pro", 131072, 3, 9, 3, 9},
        {"MS/MS-Pro", 1u << 20, 3, 3, 3, 9},  // 512 MiB: an MS PRO
        {"CF Card", 131072, 0, 0, 0, 0},
        {"Mass Storage", 131072, 4, 4, 4, 4},  // nothing named: as expected
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " " + std::to_string(c.sectors));
        FakeDisk disk;
        disk.Insert(c.sectors);
        disk.attention = false;
        LunChannel ch(Lun(c.model), Over(disk));
        uint8_t type = c.expectedType;
        uint8_t detail = c.expectedDetail;
        uint8_t third = 7;
        ASSERT_EQ(ch.GetCardType(&type, &detail, &third), 1);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(detail, c.detail);
        EXPECT_EQ(third, 7);
    }
    FakeDisk empty;
    LunChannel ch(Lun("SD/MMC"), Over(empty));
    uint8_t type = 2, detail = 2, third = 0;
    EXPECT_EQ(ch.GetCardType(&type, &detail, &third), 0) << "no card, no type";
}

TEST(LunChannel, SectorsCapacityAndWriteProtection) {
    FakeDisk disk;
    disk.Insert(4096);
    disk.attention = false;
    LunChannel ch(Lun("SD/MMC"), Over(disk));
    uint8_t cap[8] = {};
    ASSERT_EQ(ch.ReadCapacity(cap, 8), 1);
    EXPECT_EQ(cap[2], 0x0F);
    EXPECT_EQ(cap[3], 0xFF);
    EXPECT_EQ(cap[6], 0x02) << "512-byte blocks";
    // 300 sectors go as 128 + 128 + 44, and come back as written.
    std::vector<uint8_t> data(300 * kSectorBytes);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 7 + i / 512);
    }
    ASSERT_EQ(ch.Write(100, 300, data.data(), static_cast<uint32_t>(data.size())), 1);
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(ch.Read(100, 300, back.data(), static_cast<uint32_t>(back.size())), 1);
    EXPECT_EQ(back, data);
    EXPECT_EQ(disk.transferSectors, (std::vector<uint32_t>{128, 128, 44, 128, 128, 44}));
    // A buffer too small for the count, a count of 0, past the end: refused.
    EXPECT_EQ(ch.Read(0, 2, back.data(), 1023), 0);
    EXPECT_EQ(ch.Read(0, 0, back.data(), 1024), 0);
    EXPECT_EQ(ch.Read(4095, 2, back.data(), 1024), 0);
    uint8_t mode[4] = {};
    ASSERT_EQ(ch.ModeSense6(4, mode, 4), 1);
    EXPECT_EQ(mode[2] & 0x80, 0);
    disk.writeProtected = true;
    ASSERT_EQ(ch.ModeSense6(4, mode, 4), 1);
    EXPECT_EQ(mode[2] & 0x80, 0x80);
    EXPECT_EQ(ch.Write(0, 1, data.data(), 512), 0) << "the card refuses the write";
}

TEST(LunChannel, TheErrorCounterCountsFailedSectorCommandsSinceArmed) {
    FakeDisk disk;
    disk.Insert(4096);
    disk.attention = false;
    LunChannel ch(Lun("SD/MMC", 0), Over(disk));
    const uint8_t arm = 0x10;
    uint8_t count[2] = {0xFF, 0xFF};
    ASSERT_EQ(ch.WriteMem(kErrorCountArm, 1, &arm, 2), 1);
    ASSERT_EQ(ch.ReadMem(kErrorCount, 2, count, 2), 1);
    EXPECT_EQ(count[0] | count[1] << 8, 0);
    std::vector<uint8_t> data(512);
    disk.failWrites = 3;
    for (int i = 0; i < 4; ++i) {
        ch.Write(10, 1, data.data(), 512);
    }
    // Another channel of the same LUN sees the same count.
    LunChannel again(Lun("SD/MMC", 0), Over(disk));
    ASSERT_EQ(again.ReadMem(kErrorCount, 2, count, 2), 1);
    EXPECT_EQ(count[0] | count[1] << 8, 3);
    ASSERT_EQ(again.WriteMem(kErrorCountArm, 1, &arm, 2), 1);
    ASSERT_EQ(ch.ReadMem(kErrorCount, 2, count, 2), 1);
    EXPECT_EQ(count[0] | count[1] << 8, 0);
    // Any other register is the chip's, which a standard reader does not offer.
    EXPECT_EQ(ch.ReadMem(0xFE3A, 1, count, 2), 0);
    const uint8_t other = 0x00;
    EXPECT_EQ(ch.WriteMem(0xFE3A, 1, &other, 1), 0);
    EXPECT_EQ(ch.WriteMem(kErrorCountArm, 1, &other, 1), 0);
}

}  // namespace
}  // namespace qmv::stdreader
