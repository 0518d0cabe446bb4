/*
 * Checks a registry of device nodes against a small sysfs-like tree built in a temporary
 * directory. Paths are turned into instance numbers with DevInstFromPath, and the registry is
 * asked for path, parent and ancestry, which it answers from its last scan. ScanCount makes the
 * caching visible: a known node costs no scan, an unknown one causes a new scan. Further tests
 * switch the root, use a missing one and let threads ask for brand-new nodes. The expected sizes
 * depend on the exact tree SetUp makes, so a directory added under "devices" there changes them.
 */
#include "platform/DevNodeRegistry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/SystemPaths.h"

namespace qmv {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHub = "devices/pci0000:00/0000:00:14.0/usb1/1-1";
constexpr const char* kReader = "devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1.2";
constexpr const char* kInterface = "devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1.2/1-1.2:1.0";
constexpr const char* kScsiDevice =
    "devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1.2/1-1.2:1.0/host3/target3:0:0/3:0:0:0";
// As text this path starts with the whole of kReader, so an ancestor test by plain string prefix
// would wrongly put 1-1.20 below 1-1.2.
constexpr const char* kOtherReader = "devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1.20";

// The path need not exist: the tests also make instances of missing nodes this way, to ask for
// something the registry cannot know.
DevInst I(const std::string& path) {
    return DevInstFromPath(path);
}

// A small sysfs tree in a temporary directory.
class DevNodeRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "qmv-sysfs-XXXXXX").string();
        // mkdtemp writes the chosen name over the X characters, so it needs the writable buffer of
        // a non-const string.
        root_ = ::mkdtemp(tmpl.data());
        for (const char* d : {kScsiDevice, kOtherReader, "devices/virtual/net/lo"}) {
            // Missing parents are created as well, so these three leaves yield all 14 directories
            // that the size checks count.
            Dir(d);
        }
        File(std::string(kReader) + "/uevent");
        File(std::string(kReader) + "/idVendor");
        // Links inside the tree lead to other places and are not nodes of
        // their own; one forms a loop, one leaves the tree.
        fs::create_directory_symlink("../1-1.20", At(std::string(kReader) + "/peer"));
        // Seen from devices/virtual, ".." is "devices" itself, so a scan that followed this link
        // would come round to the same nodes again.
        fs::create_directory_symlink("..", At("devices/virtual/loop"));
        fs::create_directory_symlink(fs::temp_directory_path(), At("devices/virtual/tmp"));
        Dir("bus/usb/devices");
        // The same reader under a second name outside "devices". It must stay known by its real
        // path only.
        fs::create_directory_symlink(At(kReader), At("bus/usb/devices/1-1.2"));
    }
    void TearDown() override {
        std::error_code ec;
        // remove_all deletes symbolic links without following them, which matters because one link
        // points at the whole temporary directory. The error code keeps a failed cleanup from
        // throwing.
        fs::remove_all(root_, ec);
    }

    std::string At(const std::string& rel) const { return root_ + "/" + rel; }
    void Dir(const std::string& rel) const { fs::create_directories(At(rel)); }
    void File(const std::string& rel) const { std::ofstream(At(rel)) << "x\n"; }

    std::string root_;
};

TEST_F(DevNodeRegistryTest, PathsAndParentsOfEveryDirectory) {
    DevNodeRegistry reg(root_);
    // Every directory below devices, "devices" itself included, is a node.
    const std::vector<std::string> chain = {
        kScsiDevice,
        "devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1.2/1-1.2:1.0/host3/target3:0:0",
        "devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1.2/1-1.2:1.0/host3",
        kInterface,
        kReader,
        kHub,
        "devices/pci0000:00/0000:00:14.0/usb1",
        "devices/pci0000:00/0000:00:14.0",
        "devices/pci0000:00",
        "devices",
    };
    for (size_t i = 0; i < chain.size(); ++i) {
        SCOPED_TRACE(chain[i]);
        EXPECT_EQ(reg.PathOf(I(chain[i])), chain[i]);
        // The chain runs from the leaf up to "devices", so the next entry is the expected parent.
        // The last entry has none and must give 0.
        EXPECT_EQ(reg.GetParent(I(chain[i])), i + 1 < chain.size() ? I(chain[i + 1]) : 0);
    }
    EXPECT_EQ(reg.GetParent(I(kOtherReader)), I(kHub));
    EXPECT_EQ(reg.GetParent(I("devices/virtual/net/lo")), I("devices/virtual/net"));
    // 10 on the chain, 1-1.20, virtual, net, lo.
    EXPECT_EQ(reg.Size(), 14u);
    // The first question started this scan and the questions after it were answered from its
    // result.
    EXPECT_EQ(reg.ScanCount(), 1u);

    // Files, links and what lies outside "devices" are no nodes.
    for (const std::string& p :
         {std::string(kReader) + "/uevent", std::string(kReader) + "/peer",
          std::string(kReader) + "/peer/1-1.20", std::string("devices/virtual/loop"),
          std::string("devices/virtual/loop/virtual"), std::string("devices/virtual/tmp"),
          std::string("bus/usb/devices/1-1.2"), std::string("bus"), std::string("")}) {
        SCOPED_TRACE(p);
        EXPECT_FALSE(reg.PathOf(I(p)).has_value());
        EXPECT_EQ(reg.GetParent(I(p)), 0u);
    }
    // Instance 0 means "no node" and must not be taken for a real one, as GetParent returns it at
    // the top of the tree.
    EXPECT_FALSE(reg.PathOf(0).has_value());
    EXPECT_EQ(reg.GetParent(0), 0u);
}

// A true answer needs both instances to be known nodes. A link, a missing path or instance 0 on
// either side gives false, not an error.
TEST_F(DevNodeRegistryTest, SelfOrDescendant) {
    DevNodeRegistry reg(root_);
    struct {
        DevInst inst;
        DevInst ancestor;
        bool expected;
    } const cases[] = {
        {I(kReader), I(kReader), true},
        {I(kInterface), I(kReader), true},
        {I(kScsiDevice), I(kReader), true},
        {I(kScsiDevice), I("devices"), true},
        {I(kReader), I(kInterface), false},    // the other way round
        {I(kOtherReader), I(kReader), false},  // 1-1.20 is not below 1-1.2
        {I(kReader), I(kOtherReader), false},
        {I("devices/virtual/net/lo"), I(kHub), false},
        {I(std::string(kReader) + "/peer"), I(kReader), false},  // a link
        {I("devices/none"), I("devices"), false},
        {I(kReader), I("devices/none"), false},
        {0, I(kReader), false},
        {I(kReader), 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << reg.PathOf(c.inst).value_or("?") << " below "
                                        << reg.PathOf(c.ancestor).value_or("?"));
        EXPECT_EQ(reg.IsSelfOrDescendant(c.inst, c.ancestor), c.expected);
    }
}

TEST_F(DevNodeRegistryTest, UnknownInstanceRescans) {
    DevNodeRegistry reg(root_);
    // Constructing a registry scans nothing; the first question does.
    EXPECT_EQ(reg.ScanCount(), 0u);
    ASSERT_TRUE(reg.PathOf(I(kReader)).has_value());
    EXPECT_EQ(reg.ScanCount(), 1u);
    // Known nodes are answered from what is known.
    EXPECT_EQ(reg.GetParent(I(kInterface)), I(kReader));
    EXPECT_TRUE(reg.IsSelfOrDescendant(I(kScsiDevice), I(kReader)));
    EXPECT_EQ(reg.ScanCount(), 1u);

    // A reader plugged in after the scan.
    const std::string plugged = std::string(kHub) + "/1-1.3/1-1.3:1.0";
    // Creates two nodes at once, 1-1.3 and the interface below it. The single scan caused by
    // asking for the interface finds both, so the parent and ancestry questions after it cost no
    // further scan.
    Dir(plugged);
    EXPECT_EQ(reg.PathOf(I(plugged)), plugged);
    EXPECT_EQ(reg.ScanCount(), 2u);
    EXPECT_EQ(reg.GetParent(I(plugged)), I(std::string(kHub) + "/1-1.3"));
    EXPECT_TRUE(reg.IsSelfOrDescendant(I(plugged), I(kHub)));
    EXPECT_EQ(reg.ScanCount(), 2u);

    // One unplugged: gone after the next scan.
    fs::remove_all(At(kOtherReader));
    // Asking for a node that does not exist forces the third scan, which notices the removal. The
    // removed reader is then unknown itself, so asking for it costs the fourth.
    EXPECT_FALSE(reg.PathOf(I("devices/none")).has_value());
    EXPECT_EQ(reg.ScanCount(), 3u);
    EXPECT_FALSE(reg.PathOf(I(kOtherReader)).has_value());
    EXPECT_EQ(reg.ScanCount(), 4u);

    // An explicit rescan counts even though nothing has changed since the last one.
    reg.Rescan();
    EXPECT_EQ(reg.ScanCount(), 5u);
}

TEST_F(DevNodeRegistryTest, FollowsTheStationSysfsRoot) {
    // The sysfs root is shared by the whole process, so it has to be put back for the tests that
    // run later.
    const std::string saved = SysfsRoot();
    // Created before the root is set: the registry must look up the current root when it is asked,
    // not keep the one from its construction.
    DevNodeRegistry reg;
    SetSysfsRoot(root_);
    EXPECT_EQ(reg.PathOf(I(kReader)), kReader);

    // Another root: the nodes of the old one are forgotten.
    std::string tmpl = (fs::temp_directory_path() / "qmv-sysfs2-XXXXXX").string();
    const std::string other = ::mkdtemp(tmpl.data());
    fs::create_directories(other + "/devices/platform/serial8250");
    // The slash at the end is deliberate: node paths must come out the same with or without it.
    SetSysfsRoot(other + "/");
    EXPECT_EQ(reg.PathOf(I("devices/platform/serial8250")), "devices/platform/serial8250");
    EXPECT_FALSE(reg.PathOf(I(kReader)).has_value());
    // "devices", "platform" and "serial8250". A larger number would mean that nodes of the old
    // root were kept.
    EXPECT_EQ(reg.Size(), 3u);

    SetSysfsRoot(saved);
    fs::remove_all(other);
}

TEST_F(DevNodeRegistryTest, MissingTreeKnowsNothing) {
    DevNodeRegistry reg(root_ + "/no-such-root");
    EXPECT_FALSE(reg.PathOf(I("devices")).has_value());
    EXPECT_EQ(reg.GetParent(I(kReader)), 0u);
    // Even a comparison of an instance with itself is false while the node is unknown.
    EXPECT_FALSE(reg.IsSelfOrDescendant(I(kReader), I(kReader)));
    EXPECT_EQ(reg.Size(), 0u);
}

// Workers ask about nodes that appeared just before they ask, all at once:
// each must see its own node, whatever scan runs at that moment.
TEST_F(DevNodeRegistryTest, ConcurrentRequestsEachSeeTheirNewNode) {
    DevNodeRegistry reg(root_);
    constexpr int kThreads = 8;
    constexpr int kRounds = 25;
    std::atomic<int> misses{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                // Threads 0 to 7 use hubs 1-1.3 to 1-1.10, which clash neither with each other nor
                // with the 1-1.2 and 1-1.20 already in the tree.
                const std::string hub = std::string(kHub) + "/1-1." + std::to_string(t + 3);
                const std::string node = hub + "/lun" + std::to_string(r);
                fs::create_directories(At(node));
                // The node exists before the question is asked, but a scan already under way may
                // have passed its hub earlier. An answer taken from such a scan would miss the
                // node, so the registry has to rely on one begun after the request.
                if (reg.PathOf(I(node)) != node || reg.GetParent(I(node)) != I(hub) ||
                    !reg.IsSelfOrDescendant(I(node), I(kHub))) {
                    ++misses;
                }
            }
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    EXPECT_EQ(misses.load(), 0);
    // 14 nodes from SetUp, 8 hubs and 8 * 25 = 200 nodes below them make 222. Scans that
    // overlapped must have lost none of them.
    EXPECT_EQ(reg.Size(), 14u + kThreads + kThreads * kRounds);
}

TEST(DevNodeRegistryInstanceTest, OneProcessWideRegistry) {
    EXPECT_EQ(&DevNodeRegistry::Instance(), &DevNodeRegistry::Instance());
}

}  // namespace
}  // namespace qmv
