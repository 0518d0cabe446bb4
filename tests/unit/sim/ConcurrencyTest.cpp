// Workers, a polling controller and the tool acting on one world at once, as
// on a station: no torn reads, no lost writes, no data of one reader in
// another's card. Also run under ThreadSanitizer (QMV_SANITIZE=thread).

#include <atomic>
#include <set>

#include "SimTestSupport.h"

namespace qmv::simtest {
namespace {

class SimConcurrency : public SimTest {};

TEST_F(SimConcurrency, WorkersControllerAndToolShareOneWorld) {
    // Hub 1 carries the workers' readers for the whole test. Hub 2 is left to the operator loop,
    // which therefore never unplugs a reader that a worker is using.
    Init({"--hubs", "2", "--ports", "4"});
    const int kWorkers = 3;
    for (int i = 1; i <= kWorkers; ++i) {
        Plug(1, i);
        Insert(1, i, {"SD", "--capacity-mb", "8"});
    }
    std::vector<DevInst> readers;
    for (int i = 1; i <= kWorkers; ++i) {
        // The instances are looked up before any thread starts, so the threads only read this
        // vector and need no lock for it.
        readers.push_back(ReaderInst("r" + std::to_string(i)));
    }
    // The threads only count what goes wrong, and the main thread asserts on the counts after
    // joining them.
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::atomic<int> mismatches{0};
    // One row per worker. A worker writes its own row only and the main thread reads the rows
    // after the join, so plain bytes are enough.
    std::array<std::array<uint8_t, 16>, kWorkers> lastRegs{};

    std::vector<std::thread> threads;
    for (int t = 0; t < kWorkers; ++t) {
        // t is captured by value because the loop goes on changing it. The rest is captured by
        // reference and outlives the threads, which are joined before the test checks its results.
        threads.emplace_back([&, t] {
            Handle h = OpenFor(world, Itf::UsbStor, readers[static_cast<size_t>(t)]);
            if (!h || Lib().ZUSetScsiOpLun(h.get(), 2) != 1) {
                ++failures;
                return;
            }
            std::vector<uint8_t> out(8 * 512), in(8 * 512);
            for (uint32_t iter = 0; iter < 150; ++iter) {
                int rc = 0;
                const auto s = Status(h.get(), &rc);
                // Byte 9 is card presence and byte 12 readiness. The SD cards of the workers stay
                // in throughout, so any other value means the status was disturbed by somebody
                // else's action.
                if (rc != 1 || s[9] != 1 || s[12] != 1) {
                    ++failures;
                }
                // The sum wraps at 256 and can repeat between workers: worker 0 at iteration 64
                // and worker 1 at iteration 0 both fill with 64. That is why byte 0 is then set to
                // the worker's number.
                std::fill(out.begin(), out.end(), static_cast<uint8_t>(t * 64 + iter));
                out[0] = static_cast<uint8_t>(t);
                // Steps through the card eight sectors at a time. Iteration 149, the last, starts
                // at sector 1192, which is read again at the end of the test.
                const uint32_t lba = (iter * 8) % 4096;
                if (Lib().ZUWrite10(h.get(), lba, 8, out.data(), 4096) != 1 ||
                    Lib().ZURead10(h.get(), lba, 8, in.data(), 4096) != 1) {
                    ++failures;
                } else if (in != out) {
                    ++mismatches;
                }
                // Sixteen bytes per worker, used in turn: worker 1 has 0x1010 to 0x101F. Later
                // iterations overwrite earlier ones, so at the end places 0 to 5 hold 144 to 149
                // and places 6 to 15 hold 134 to 143.
                const auto slot = static_cast<uint16_t>(0x1000 + t * 16 + iter % 16);
                uint8_t v[1] = {static_cast<uint8_t>(iter)};
                if (Lib().ZUWriteMem(h.get(), slot, 1, v, 1) != 1) {
                    ++failures;
                }
                lastRegs[static_cast<size_t>(t)][iter % 16] = v[0];
            }
        });
    }
    // The controller: enumerates every interface again and again.
    threads.emplace_back([&] {
        // Results are ignored here on purpose of the scenario: a reader on hub 2 may go away
        // between the open and the calls that follow. The first index that does not open ends the
        // round for that interface kind.
        while (!stop) {
            for (const Itf kind : {Itf::UsbDisk, Itf::UsbStor}) {
                for (uint32_t i = 0; i < 64; ++i) {
                    Handle h = Open(kind, i);
                    if (!h) {
                        break;
                    }
                    uint8_t s[16];
                    Lib().ZUReadStatus(h.get(), s, 16);
                    Lib().ZUGetHandleInst(h.get());
                }
            }
        }
    });
    // The LED of reader 1, switched by command; it ends lit.
    threads.emplace_back([&] {
        Handle h = OpenFor(world, Itf::UsbStor, readers[0]);
        // Even rounds switch on and odd ones off, so round 99 leaves the LED dark and the call
        // after the loop is what lights it for the final check.
        for (uint32_t i = 0; i < 100; ++i) {
            if (Lib().ZUSetLed(h.get(), i % 2 == 0, i % 2 == 0) != 1) {
                ++failures;
            }
        }
        Lib().ZUSetLed(h.get(), 1, 1);
    });

    // The operator with the tool: readers come and go on hub 2, some reset
    // through the library on the way; cards go in and out of reader 1's MS slot.
    for (int cycle = 0; cycle < 10; ++cycle) {
        // Ports 1, 2, 3, 4, 1 and so on. The unplug at the end of a cycle frees the port before
        // its number comes round again.
        const std::string port = std::to_string(1 + cycle % 4);
        const std::string id = Trimmed(Sim({"plug", world.Dir(), "--hub", "2", "--port", port,
                                            "--model", cycle % 2 ? "disk-only" : "default"}));
        Sim({"insert", world.Dir(), "--hub", "2", "--port", port, "--card", "SD"});
        Sim({"insert", world.Dir(), "--hub", "1", "--port", "1", "--card", "MS"});
        // Cycles 0, 3, 6 and 9 reset the new reader through the library, between the tool's insert
        // and its unplug.
        if (cycle % 3 == 0) {
            Handle h = OpenFor(world, Itf::UsbDisk, ReaderInst(id));
            uint8_t buf[16];
            if (h) {
                Lib().ZUSwReset(h.get(), buf, 16);
            }
        }
        Sim({"remove", world.Dir(), "--hub", "1", "--port", "1", "--card", "MS"});
        Sim({"unplug", world.Dir(), "--hub", "2", "--port", port});
    }
    // Leaves an MS card in reader 1; the checks of LUN 3 and of the mount table below count on it.
    Sim({"insert", world.Dir(), "--hub", "1", "--port", "1", "--card", "MS"});
    // The workers are the first kWorkers threads. They are joined before stop is set, so the
    // controller keeps polling as long as a worker runs; joining the controller without setting
    // stop would wait forever.
    for (int t = 0; t < kWorkers; ++t) {
        threads[static_cast<size_t>(t)].join();
    }
    stop = true;
    for (size_t t = kWorkers; t < threads.size(); ++t) {
        threads[t].join();
    }

    EXPECT_EQ(failures, 0);
    EXPECT_EQ(mismatches, 0);
    const JsonValue all = Show(world);
    ASSERT_EQ(all["readers"].Size(), static_cast<size_t>(kWorkers));
    const JsonValue r1 = ShowReader(world, "r1");
    EXPECT_EQ(r1["led"].Str(), "on");
    EXPECT_EQ(r1["luns"][3]["card"]["kind"].Str(), "MS");
    EXPECT_EQ(r1["luns"][2]["card"]["kind"].Str(), "SD");
    for (int t = 0; t < kWorkers; ++t) {
        Handle h = OpenFor(world, Itf::UsbStor, readers[static_cast<size_t>(t)]);
        uint8_t regs[16];
        ASSERT_EQ(Lib().ZUReadMem(h.get(), static_cast<uint16_t>(0x1000 + t * 16), 16, regs, 16),
                  1);
        EXPECT_EQ(std::vector<uint8_t>(regs, regs + 16),
                  std::vector<uint8_t>(lastRegs[static_cast<size_t>(t)].begin(),
                                       lastRegs[static_cast<size_t>(t)].end()));
        // Each worker's last pattern is on its own card only.
        Lib().ZUSetScsiOpLun(h.get(), 2);
        std::vector<uint8_t> in(512);
        ASSERT_EQ(Lib().ZURead10(h.get(), (149 * 8) % 4096, 1, in.data(), 512), 1);
        EXPECT_EQ(in[0], t);
    }
    // Nothing of hub 2 is left in sysfs or in the mount table.
    std::set<std::string> devices;
    for (const auto& e : std::filesystem::directory_iterator(world.Sys() + "/bus/usb/devices")) {
        devices.insert(e.path().filename().string());
    }
    for (const auto& d : devices) {
        // rfind with position 0 tests just for the prefix "2-", so names without it pass.
        EXPECT_TRUE(d.rfind("2-", 0) != 0 || d == "2-0:1.0") << d;  // only the root hub's own
    }
    const std::string mounts = ReadText(world.Path("mountinfo"));
    // One line per mount: the workers' SD cards, reader 1's MS card and one line that belongs to
    // no card. A mount left over from hub 2 would raise the count.
    EXPECT_EQ(std::count(mounts.begin(), mounts.end(), '\n'), 1 + kWorkers + 1);
    // The predicate accepts everything, so this counts the entries of the directory: one for each
    // reader still plugged in.
    EXPECT_EQ(
        std::count_if(std::filesystem::directory_iterator(world.Path("readers")),
                      std::filesystem::directory_iterator(), [](const auto&) { return true; }),
        kWorkers);
}

}  // namespace
}  // namespace qmv::simtest
