// The library keeps what it read of a reader between calls: every change of
// the world must still reach the very next call on an open handle, fault
// knobs must count each call once whoever makes it, and the sector and
// status path must not wait for the world lock.

#include <sys/file.h>

#include <atomic>
#include <functional>

#include "SimTestSupport.h"

namespace qmv::simtest {
namespace {

constexpr uint32_t kSector = 5;

class LibraryFreshness : public SimTest {
protected:
    // A fresh world at the same place: reader r1 on 1-1 with a CF card in LUN 0.
    void MakeLine() {
        std::error_code ec;
        std::filesystem::remove_all(world.Dir(), ec);
        Init();
        ASSERT_TRUE(std::filesystem::exists(world.Path("stamps")));
        if (!stamps_) {
            // As an older build made it: the library looks at the state file itself.
            std::filesystem::remove(world.Path("stamps"));
        }
        Plug(1, 1);
        Insert(1, 1, {"CF", "--capacity-mb", "8"});
    }
    bool stamps_ = true;  // whether MakeLine's worlds keep their change stamps
    // A qmv-sim command on the reader at 1-1: {"remove", "--card", "CF"}.
    void Tool(std::vector<std::string> args) {
        args.insert(args.begin() + 1, {world.Dir(), "--hub", "1", "--port", "1"});
        Sim(args);
    }
    static std::vector<uint8_t> ReadSector(ZUHANDLE h, int* rc) {
        std::vector<uint8_t> data(512);
        *rc = Lib().ZURead10(h, kSector, 1, data.data(), 512);
        return data;
    }
    static int WriteSector(ZUHANDLE h, uint8_t value) {
        std::vector<uint8_t> data(512, value);
        return Lib().ZUWrite10(h, kSector, 1, data.data(), 512);
    }
    static uint32_t LastLba(ZUHANDLE h) {
        uint8_t cap[8] = {};
        if (Lib().ZUReadCapacity(h, cap, 8) != 1) {
            return 0;
        }
        return static_cast<uint32_t>(cap[0] << 24 | cap[1] << 16 | cap[2] << 8 | cap[3]);
    }
};

TEST_F(LibraryFreshness, EveryChangeReachesTheNextCallOnAnOpenHandle) {
    const std::vector<uint8_t> zeros(512, 0);
    const std::vector<uint8_t> ones(512, 0xFF);
    struct Case {
        const char* name;
        std::function<void(ZUHANDLE h)> change;  // between two calls on the handle
        std::function<void(ZUHANDLE h)> expect;  // on that handle, right after
    };
    const Case cases[] = {
        {"card taken out",
         [&](ZUHANDLE) {
             Tool({"remove", "--card", "CF"});
         },
         [&](ZUHANDLE h) {
             int rc = 0;
             ReadSector(h, &rc);
             EXPECT_EQ(rc, 0);
             EXPECT_EQ(Lib().ZUTestUnityReady(h), 0);
         }},
        {"another card, no call in between",
         [&](ZUHANDLE) {
             Tool({"remove", "--card", "CF"});
             Tool({"insert", "--card", "CF", "--capacity-mb", "16"});
         },
         [&](ZUHANDLE h) {
             EXPECT_EQ(LastLba(h), 16u * 2048 - 1);
             int rc = 0;
             EXPECT_EQ(ReadSector(h, &rc), zeros);  // the new card's own sectors
             EXPECT_EQ(rc, 1);
         }},
        {"a write-protected card",
         [&](ZUHANDLE) {
             Tool({"remove", "--card", "CF"});
             Tool({"insert", "--card", "CF", "--wp"});
         },
         [&](ZUHANDLE h) {
             EXPECT_EQ(WriteSector(h, 0x11), 0);
             uint8_t mode[4] = {};
             ASSERT_EQ(Lib().ZUModeSense6(h, 4, mode, 4), 1);
             EXPECT_EQ(mode[2] & 0x80, 0x80);
         }},
        {"a fault knob",
         [&](ZUHANDLE) {
             Tool({"fault", "--op", "read", "--fail", "1"});
         },
         [&](ZUHANDLE h) {
             int rc = 0;
             ReadSector(h, &rc);
             EXPECT_EQ(rc, 0);
             EXPECT_EQ(ReadSector(h, &rc), ones);
             EXPECT_EQ(rc, 1);
         }},
        {"knobs cleared after one failing call",
         [&](ZUHANDLE h) {
             Tool({"fault", "--op", "read", "--fail", "5"});
             int rc = 0;
             ReadSector(h, &rc);
             EXPECT_EQ(rc, 0);
             Tool({"fault", "--clear"});
         },
         [&](ZUHANDLE h) {
             int rc = 0;
             EXPECT_EQ(ReadSector(h, &rc), ones);
             EXPECT_EQ(rc, 1);
         }},
        {"a reset through another handle",
         [&](ZUHANDLE) {
             Handle other = Open(Itf::UsbDisk, 0);
             uint8_t buf[16];
             ASSERT_EQ(Lib().ZUSwReset(other.get(), buf, 16), 1);
         },
         [&](ZUHANDLE h) {
             int rc = 0;
             ReadSector(h, &rc);
             EXPECT_EQ(rc, 0);
             ASSERT_TRUE(Eventually([] { return static_cast<bool>(Open(Itf::UsbDisk, 0)); }));
             ReadSector(h, &rc);
             EXPECT_EQ(rc, 0);  // back on the bus, but as another appearance
             Handle again = Open(Itf::UsbDisk, 0);
             EXPECT_EQ(ReadSector(again.get(), &rc), ones);  // the card stayed in
             EXPECT_EQ(rc, 1);
         }},
        {"unplugged", [&](ZUHANDLE) { Tool({"unplug"}); },
         [&](ZUHANDLE h) {
             int rc = 0;
             Status(h, &rc);
             EXPECT_EQ(rc, 0);
             EXPECT_EQ(Lib().ZUTestUnityReady(h), 0);
         }},
        {"the world made again with a reader of the same name", [&](ZUHANDLE) { MakeLine(); },
         [&](ZUHANDLE h) {
             int rc = 0;
             Status(h, &rc);
             EXPECT_EQ(rc, 0);
             Handle fresh = Open(Itf::UsbDisk, 0);
             EXPECT_EQ(ReadSector(fresh.get(), &rc), zeros);
             EXPECT_EQ(rc, 1);
         }},
    };
    for (const Case& c : cases) {
        for (const bool stamps : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (stamps ? "" : ", a world without change stamps"));
            stamps_ = stamps;
            MakeLine();
            Handle h = Open(Itf::UsbDisk, 0);
            ASSERT_TRUE(h);
            // The handle has read the reader's state and opened the card image.
            ASSERT_EQ(WriteSector(h.get(), 0xFF), 1);
            int rc = 0;
            ASSERT_EQ(ReadSector(h.get(), &rc), ones);
            ASSERT_EQ(LastLba(h.get()), 8u * 2048 - 1);
            c.change(h.get());
            c.expect(h.get());
        }
    }
}

TEST_F(LibraryFreshness, FaultCountersAreExactAcrossThreadsAndProcesses) {
    MakeLine();
    constexpr int kFailures = 150;
    constexpr int kThreads = 4;
    constexpr int kCallsEach = 60;  // 5 callers: 300 calls in all
    Tool({"fault", "--op", "read", "--fail", std::to_string(kFailures)});

    // Another process (before any thread exists here) reads the same card.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeFds[0]);
        int failed = 0;
        {
            Handle h = Open(Itf::UsbDisk, 0);
            for (int i = 0; i < kCallsEach; ++i) {
                int rc = 0;
                ReadSector(h.get(), &rc);
                failed += rc == 0 ? 1 : 0;
            }
        }
        const ssize_t n = ::write(pipeFds[1], &failed, sizeof(failed));
        ::_exit(n == static_cast<ssize_t>(sizeof(failed)) ? 0 : 1);
    }
    ::close(pipeFds[1]);

    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            Handle h = Open(Itf::UsbDisk, 0);
            for (int i = 0; i < kCallsEach; ++i) {
                int rc = 0;
                ReadSector(h.get(), &rc);
                failed += rc == 0 ? 1 : 0;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    int childFailed = -1;
    EXPECT_EQ(::read(pipeFds[0], &childFailed, sizeof(childFailed)),
              static_cast<ssize_t>(sizeof(childFailed)));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_EQ(failed + childFailed, kFailures);
    EXPECT_EQ(ShowReader(world, "r1")["faults"].Size(), 0u);  // used up, and gone
    Handle h = Open(Itf::UsbDisk, 0);
    int rc = 0;
    ReadSector(h.get(), &rc);
    EXPECT_EQ(rc, 1);
}

TEST_F(LibraryFreshness, SectorsAndStatusDoNotWaitForTheWorldLock) {
    MakeLine();
    Handle h = Open(Itf::UsbDisk, 0);  // opening lists the readers under the lock
    ASSERT_TRUE(h);
    const int lock = ::open(world.Path("world.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);  // as a long change of the tool would
    std::atomic<int> done{0};
    std::atomic<int> failures{0};
    std::thread caller([&] {
        for (int i = 0; i < 20; ++i) {
            int rc = 0;
            failures += WriteSector(h.get(), static_cast<uint8_t>(i)) == 1 ? 0 : 1;
            failures += ReadSector(h.get(), &rc)[0] == i && rc == 1 ? 0 : 1;
            Status(h.get(), &rc);
            failures += rc == 1 ? 0 : 1;
            failures += Lib().ZUTestUnityReady(h.get()) == 1 ? 0 : 1;
            failures += LastLba(h.get()) == 8u * 2048 - 1 ? 0 : 1;
        }
        done = 1;
    });
    EXPECT_TRUE(Eventually([&] { return done.load() == 1; }));
    ::flock(lock, LOCK_UN);
    ::close(lock);
    caller.join();
    EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace qmv::simtest
