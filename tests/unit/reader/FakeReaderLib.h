#pragma once

// A reader with one card inside the test program, for the reader primitives:
// a status record the test scripts poll by poll, a card of sectors in memory,
// a register file, and a log of the calls. Entries are plain functions that
// act on the current instance.

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "reader/ZuLib.h"

namespace qmv::test {

class FakeReader {
public:
    struct Call {
        const char* op = "";
        uint32_t lba = 0;    // or register address
        uint32_t count = 0;  // sectors or bytes
        uint32_t bytes = 0;
        uint8_t first = 0;  // first byte written
        const void* buffer = nullptr;
    };

    // Status: polled by ZUReadStatus. `onStatus` runs first with the number
    // of the poll (0 up) and may change `status` and `statusResult`.
    std::array<uint8_t, 16> status{};
    int32_t statusResult = 1;
    std::function<void(size_t poll)> onStatus;
    size_t statusPolls = 0;

    // The card: sectors in memory; capacity and protection as reported.
    std::vector<uint8_t> card;
    uint32_t lastLba = 0;
    bool capacityOk = true;
    bool reportsWp = false;
    bool modeSenseOk = true;
    bool refusesWrites = false;
    // Scripted failures: the sector reads and writes of these numbers (0 up,
    // counted separately) fail.
    std::set<size_t> failingReads;
    std::set<size_t> failingWrites;
    // Reads come back with their last byte damaged from this read on (-1:
    // never), for `corruptReads` reads (0: all from then on).
    int corruptFromRead = -1;
    int corruptReads = 0;
    size_t reads = 0;
    size_t writes = 0;
    // The first sector of the first writes, as they were sent.
    std::array<std::array<uint8_t, 512>, 16> written{};

    std::map<uint16_t, uint8_t> registers;
    int32_t memResult = 1;

    std::vector<Call> calls;

    FakeReader() { calls.reserve(4096); }

    // A card of `sectors` sectors, each filled with its own numbers.
    void InsertCard(uint32_t sectors) {
        card.assign(size_t{sectors} * 512, 0);
        for (size_t i = 0; i < card.size(); ++i) {
            card[i] = static_cast<uint8_t>(i * 7 + i / 512);
        }
        lastLba = sectors - 1;
    }
    const uint8_t* Sector(uint32_t lba) const { return card.data() + size_t{lba} * 512; }
    size_t Count(const std::string& op) const {
        size_t n = 0;
        for (const Call& c : calls) {
            n += op == c.op ? 1 : 0;
        }
        return n;
    }
    std::vector<std::string> Ops() const {
        std::vector<std::string> out;
        for (const Call& c : calls) {
            out.emplace_back(c.op);
        }
        return out;
    }

    static FakeReader*& Current() {
        static FakeReader* current = nullptr;
        return current;
    }

    static ZuLibTable Table() {
        ZuLibTable t;
        t.ZUClose = [](ZUHANDLE) { return 1; };
        t.ZUReadStatus = [](ZUHANDLE, uint8_t* buf, uint32_t bytes) {
            FakeReader& f = *Current();
            f.calls.push_back({"ZUReadStatus", 0, 0, bytes});
            if (f.onStatus) {
                f.onStatus(f.statusPolls);
            }
            ++f.statusPolls;
            if (f.statusResult != 0) {
                std::memcpy(buf, f.status.data(), 16);
            }
            return f.statusResult;
        };
        t.ZUTestUnityReady = [](ZUHANDLE) {
            Current()->calls.push_back({"ZUTestUnityReady"});
            return 1;
        };
        t.ZUReadCapacity = [](ZUHANDLE, uint8_t* buf, uint32_t bytes) {
            FakeReader& f = *Current();
            f.calls.push_back({"ZUReadCapacity", 0, 0, bytes});
            if (!f.capacityOk) {
                return 0;
            }
            buf[0] = static_cast<uint8_t>(f.lastLba >> 24);
            buf[1] = static_cast<uint8_t>(f.lastLba >> 16);
            buf[2] = static_cast<uint8_t>(f.lastLba >> 8);
            buf[3] = static_cast<uint8_t>(f.lastLba);
            buf[6] = 2;  // 512-byte blocks
            return 1;
        };
        t.ZUModeSense6 = [](ZUHANDLE, uint32_t length, uint8_t* buf, uint32_t bytes) {
            FakeReader& f = *Current();
            f.calls.push_back({"ZUModeSense6", 0, length, bytes});
            if (!f.modeSenseOk) {
                return 0;
            }
            buf[2] = f.reportsWp ? 0x80 : 0x00;
            return 1;
        };
        t.ZURead10 = [](ZUHANDLE, uint32_t lba, uint32_t n, uint8_t* buf, uint32_t bytes) {
            return Current()->Read("ZURead10", lba, n, buf, bytes);
        };
        t.ZUPpRead10 = [](ZUHANDLE, uint32_t lba, uint32_t n, uint8_t* buf, uint32_t bytes) {
            return Current()->Read("ZUPpRead10", lba, n, buf, bytes);
        };
        t.ZUWrite10 = [](ZUHANDLE, uint32_t lba, uint32_t n, const uint8_t* buf, uint32_t bytes) {
            return Current()->Write("ZUWrite10", lba, n, buf, bytes);
        };
        t.ZUPpWrite10 = [](ZUHANDLE, uint32_t lba, uint32_t n, const uint8_t* buf, uint32_t bytes) {
            return Current()->Write("ZUPpWrite10", lba, n, buf, bytes);
        };
        t.ZUReadMem = [](ZUHANDLE, uint16_t address, uint32_t count, uint8_t* buf, uint32_t bytes) {
            FakeReader& f = *Current();
            f.calls.push_back({"ZUReadMem", address, count, bytes});
            if (f.memResult == 0) {
                return 0;
            }
            for (uint32_t i = 0; i < count && i < bytes; ++i) {
                buf[i] = f.registers[static_cast<uint16_t>(address + i)];
            }
            return f.memResult;
        };
        t.ZUWriteMem = [](ZUHANDLE, uint16_t address, uint32_t count, const uint8_t* buf,
                          uint32_t bytes) {
            FakeReader& f = *Current();
            f.calls.push_back({"ZUWriteMem", address, count, bytes, buf[0]});
            if (f.memResult == 0) {
                return 0;
            }
            for (uint32_t i = 0; i < count && i < bytes; ++i) {
                f.registers[static_cast<uint16_t>(address + i)] = buf[i];
            }
            return f.memResult;
        };
        return t;
    }

private:
    bool Inside(uint32_t lba, uint32_t n, uint32_t bytes) const {
        return n != 0 && uint64_t{bytes} >= uint64_t{n} * 512 &&
               (uint64_t{lba} + n) * 512 <= card.size();
    }
    int32_t Read(const char* op, uint32_t lba, uint32_t n, uint8_t* buf, uint32_t bytes) {
        calls.push_back({op, lba, n, bytes, 0, buf});
        const size_t number = reads++;
        if (failingReads.count(number) != 0 || !Inside(lba, n, bytes)) {
            return 0;
        }
        std::memcpy(buf, card.data() + size_t{lba} * 512, size_t{n} * 512);
        const int index = static_cast<int>(number);
        if (corruptFromRead >= 0 && index >= corruptFromRead &&
            (corruptReads == 0 || index < corruptFromRead + corruptReads)) {
            buf[n * 512 - 1] ^= 0x5A;
        }
        return 1;
    }
    int32_t Write(const char* op, uint32_t lba, uint32_t n, const uint8_t* buf, uint32_t bytes) {
        calls.push_back({op, lba, n, bytes, buf[0], buf});
        const size_t number = writes++;
        if (number < written.size()) {
            std::memcpy(written[number].data(), buf, 512);
        }
        if (failingWrites.count(number) != 0) {
            return 0;
        }
        if (refusesWrites || !Inside(lba, n, bytes)) {
            return 0;
        }
        std::memcpy(card.data() + size_t{lba} * 512, buf, size_t{n} * 512);
        return 1;
    }
};

}  // namespace qmv::test
