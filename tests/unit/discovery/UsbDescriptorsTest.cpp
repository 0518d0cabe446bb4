// The walk over a raw descriptors file, on exact-size buffers so that a read
// past the end is caught by the sanitizers.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "DiscoveryTestSupport.h"
#include "discovery/UsbDescriptors.h"

namespace qmv::disctest {
namespace {

struct Found {
    int32_t result;
    uint8_t interfaces, stor, ccid, camera;
    bool operator==(const Found&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Found& f) {
    return os << "{" << f.result << ", " << +f.interfaces << ", " << +f.stor << ", " << +f.ccid
              << ", " << +f.camera << "}";
}

// Walks a copy of the bytes held in a heap block of exactly their size.
Found Walk(const std::string& bytes) {
    const auto block = std::make_unique<uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), block.get());
    CUsbDevInfo d;
    const int32_t r = WalkUsbDescriptors(std::span<const uint8_t>(block.get(), bytes.size()), d);
    EXPECT_EQ(d.m_nReserved1, 0xFF);
    EXPECT_EQ(d.m_nReserved2, 0xFF);
    return {r, d.m_nInterfaceNum, d.m_nStorInterface, d.m_nCcidInterface, d.m_nCameraInterface};
}

// A configuration from its descriptors, with its total length filled in.
std::vector<int> Config(std::vector<std::vector<int>> descriptors, int interfaces) {
    std::vector<int> c = {9, 2, 0, 0, interfaces, 1, 0, 0x80, 250};
    for (const auto& d : descriptors) {
        c.insert(c.end(), d.begin(), d.end());
    }
    c[2] = static_cast<int>(c.size() & 0xFF);
    c[3] = static_cast<int>(c.size() >> 8);
    return c;
}

std::vector<int> Interface(int number, int cls, int sub, int protocol, int length = 9) {
    std::vector<int> d = {length, 4, number, 0, 2, cls, sub, protocol, 0};
    d.resize(static_cast<size_t>(length), 0);
    return d;
}

std::vector<int> Association(int first, int cls, int sub, int protocol, int length = 8) {
    std::vector<int> d = {length, 0x0B, first, 2, cls, sub, protocol, 0};
    d.resize(static_cast<size_t>(length), 0);
    return d;
}

const std::vector<int> kEndpoint = {7, 5, 0x81, 2, 0, 2, 0};
const std::vector<int> kClassDescriptor = {9, 0x21, 0x11, 0x01, 0, 1, 0x22, 33, 0};

TEST(UsbDescriptors, EachFunctionIsFoundByItsClassCodes) {
    struct Case {
        const char* name;
        std::vector<int> config;
        Found want;
    };
    const Case cases[] = {
        {"reader",
         Config({Interface(0, 8, 6, 0x50), kEndpoint, kEndpoint}, 1),
         {1, 1, 0, 0xFF, 0xFF}},
        {"reader with smart card and HID",
         Config({Interface(0, 8, 6, 0x50), kEndpoint, Interface(1, 0x0B, 0, 0), kEndpoint,
                 Interface(2, 3, 0, 0), kClassDescriptor, kEndpoint},
                3),
         {1, 3, 0, 1, 0xFF}},
        {"camera with a reader",
         Config({Association(0, 0x0E, 3, 0), Interface(0, 0x0E, 1, 0), Interface(1, 0x0E, 2, 0),
                 Interface(2, 8, 6, 0x50), kEndpoint},
                3),
         {1, 3, 2, 0xFF, 0}},
        {"association of a camera starting at 4",
         Config({Interface(0, 0xFF, 0, 0), Association(4, 0x0E, 3, 0)}, 5),
         {1, 5, 0xFF, 0xFF, 4}},
        {"twelve-byte interface", Config({Interface(5, 8, 6, 0x50, 12)}, 6), {1, 6, 5, 0xFF, 0xFF}},
        {"storage of another protocol",
         Config({Interface(0, 8, 6, 0x62)}, 1),
         {1, 1, 0xFF, 0xFF, 0xFF}},
        {"storage of another sub-class",
         Config({Interface(0, 8, 5, 0x50)}, 1),
         {1, 1, 0xFF, 0xFF, 0xFF}},
        {"smart card of another protocol",
         Config({Interface(0, 0x0B, 0, 1)}, 1),
         {1, 1, 0xFF, 0xFF, 0xFF}},
        {"association of another function",
         Config({Association(0, 0x01, 3, 0)}, 1),
         {1, 1, 0xFF, 0xFF, 0xFF}},
        {"video association of another sub-class",
         Config({Association(0, 0x0E, 1, 0)}, 1),
         {1, 1, 0xFF, 0xFF, 0xFF}},
        {"interface of ten bytes",
         Config({Interface(0, 8, 6, 0x50, 10)}, 1),
         {1, 1, 0xFF, 0xFF, 0xFF}},
        {"association of nine bytes",
         Config({Association(0, 0x0E, 3, 0, 9)}, 1),
         {1, 1, 0xFF, 0xFF, 0xFF}},
        {"first of two storage interfaces",
         Config({Interface(3, 8, 6, 0x50), Interface(1, 8, 6, 0x50)}, 2),
         {1, 2, 3, 0xFF, 0xFF}},
        {"alternate settings of one interface",
         Config({Interface(2, 8, 6, 0x50), Interface(2, 8, 6, 0x50)}, 1),
         {1, 1, 2, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Walk(RawDescriptors(c.config)), c.want) << c.name;
    }
}

TEST(UsbDescriptors, EveryCutOfAFileIsSurvived) {
    const std::vector<int> config =
        Config({Association(0, 0x0E, 3, 0), Interface(0, 0x0E, 1, 0), Interface(1, 0x0E, 2, 0),
                Interface(2, 8, 6, 0x50), kEndpoint, kEndpoint, Interface(3, 0x0B, 0, 0)},
               4);
    const std::string whole = RawDescriptors(config);
    for (size_t n = 0; n <= whole.size(); ++n) {
        const Found f = Walk(whole.substr(0, n));
        // Only the whole configuration is walked; a cut one is a failed read.
        if (n == whole.size()) {
            EXPECT_EQ(f, (Found{1, 4, 2, 3, 0}));
        } else {
            EXPECT_EQ(f, (Found{0, 0xFF, 0xFF, 0xFF, 0xFF})) << n << " bytes";
        }
    }
}

TEST(UsbDescriptors, TheWalkEndsAtTheFirstConfigurationsTotalLength) {
    // A second configuration follows in the file; its functions do not count.
    std::vector<int> two = Config({Interface(0, 0xFF, 0, 0)}, 1);
    const std::vector<int> second = Config({Interface(0, 8, 6, 0x50)}, 1);
    two.insert(two.end(), second.begin(), second.end());
    EXPECT_EQ(Walk(RawDescriptors(two)), (Found{1, 1, 0xFF, 0xFF, 0xFF}));

    // A total length that stops inside a descriptor ends the walk before it.
    std::vector<int> shortened = Config({Interface(0, 0x0B, 0, 0), Interface(1, 8, 6, 0x50)}, 2);
    shortened[2] = 9 + 9 + 4;
    EXPECT_EQ(Walk(RawDescriptors(shortened)), (Found{1, 2, 0xFF, 0, 0xFF}));
}

TEST(UsbDescriptors, BrokenLengthBytesEndTheWalkKeepingWhatWasFound) {
    for (const int bad : {0, 1, 0xFF}) {
        SCOPED_TRACE(bad);
        std::vector<int> config = Config(
            {Interface(0, 0x0B, 0, 0), {bad, 4, 1, 0, 2, 8, 6, 0x50, 0}, Interface(2, 8, 6, 0x50)},
            3);
        EXPECT_EQ(Walk(RawDescriptors(config)), (Found{1, 3, 0xFF, 0, 0xFF}));
    }
}

}  // namespace
}  // namespace qmv::disctest
