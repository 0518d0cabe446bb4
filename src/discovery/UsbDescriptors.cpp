#include "discovery/UsbDescriptors.h"

namespace qmv {

namespace {

constexpr uint8_t kTypeConfiguration = 0x02;
constexpr uint8_t kTypeInterface = 0x04;
constexpr uint8_t kTypeInterfaceAssociation = 0x0B;
constexpr size_t kConfigHeaderBytes = 9;

bool IsFunction(const uint8_t* d, uint8_t cls, uint8_t subClass, uint8_t protocol) {
    return d[0] == cls && d[1] == subClass && d[2] == protocol;
}

void TakeFirst(uint8_t& field, uint8_t value, bool& taken) {
    if (!taken) {
        field = value;
        taken = true;
    }
}

}  // namespace

int32_t WalkUsbDescriptors(std::span<const uint8_t> file, CUsbDevInfo& dev) {
    if (file.size() < kUsbDeviceDescriptorBytes + kConfigHeaderBytes) {
        return 0;
    }
    const std::span<const uint8_t> rest = file.subspan(kUsbDeviceDescriptorBytes);
    const size_t total = static_cast<size_t>(rest[2] | rest[3] << 8);
    if (rest[1] != kTypeConfiguration || total < kConfigHeaderBytes || total > rest.size()) {
        return 0;
    }
    const uint8_t* const cfg = rest.data();
    bool haveInterfaces = false;
    bool haveStor = false;
    bool haveCcid = false;
    bool haveCamera = false;
    for (size_t pos = 0; pos < total;) {
        const size_t length = cfg[pos];
        if (length < 2 || length > total - pos) {
            break;
        }
        const uint8_t* const d = cfg + pos;
        const uint8_t type = d[1];
        if (type == kTypeConfiguration && length == 9) {
            TakeFirst(dev.m_nInterfaceNum, d[4], haveInterfaces);
        } else if (type == kTypeInterface && (length == 9 || length == 12)) {
            if (IsFunction(d + 5, 0x08, 0x06, 0x50)) {
                TakeFirst(dev.m_nStorInterface, d[2], haveStor);
            } else if (IsFunction(d + 5, 0x0B, 0x00, 0x00)) {
                TakeFirst(dev.m_nCcidInterface, d[2], haveCcid);
            }
        } else if (type == kTypeInterfaceAssociation && length == 8) {
            if (IsFunction(d + 4, 0x0E, 0x03, 0x00)) {
                TakeFirst(dev.m_nCameraInterface, d[2], haveCamera);
            }
        }
        pos += length;
    }
    return 1;
}

bool ReadDeviceDescriptor(std::span<const uint8_t> file, CUsbDevInfo& dev) {
    if (file.size() < kUsbDeviceDescriptorBytes || file[0] != kUsbDeviceDescriptorBytes ||
        file[1] != 1) {
        return false;
    }
    const auto word = [&file](size_t at) {
        return static_cast<uint16_t>(file[at] | (file[at + 1] << 8));
    };
    dev.m_bDeviceClass = file[4];
    dev.m_bDeviceSubClass = file[5];
    dev.m_bDeviceProtocol = file[6];
    dev.m_vid = word(8);
    dev.m_pid = word(10);
    dev.m_bcdDevice = word(12);
    return true;
}

}  // namespace qmv
