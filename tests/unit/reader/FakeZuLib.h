#pragma once

// A reader library inside the test program: the table's entries point at
// functions that answer from a script and record every call.

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "reader/ZuLib.h"

namespace qmv::test {

struct FakeZu {
    struct Call {
        Call(std::string op_, ZUHANDLE handle_, uint32_t a_ = 0, uint32_t b_ = 0,
             uint32_t bytes_ = 0, const void* buffer_ = nullptr, uint8_t byte_ = 0)
            : op(std::move(op_)),
              handle(handle_),
              a(a_),
              b(b_),
              bytes(bytes_),
              buffer(buffer_),
              byte(byte_) {}
        std::string op;
        ZUHANDLE handle = 0;
        uint32_t a = 0;  // LBA or register address
        uint32_t b = 0;  // sector or byte count
        uint32_t bytes = 0;
        const void* buffer = nullptr;
        uint8_t byte = 0;  // first byte written (ZUWriteMem)
    };

    // Results per operation, taken one by one; 1 once a script runs out.
    std::map<std::string, std::deque<int32_t>> results;
    // Run inside an operation, before it answers.
    std::map<std::string, std::function<void()>> hooks;

    uint8_t status[16] = {};
    uint8_t ppStatus[32] = {};
    uint8_t capacity[8] = {};
    uint8_t lunDrive[32] = {};
    uint8_t busWidth = 0;
    uint16_t dmPid = 0;
    uint32_t sleType = 0;
    std::map<uint16_t, uint8_t> registers;

    std::vector<Call> calls;

    int32_t Next(const std::string& op) {
        if (const auto h = hooks.find(op); h != hooks.end()) {
            h->second();
        }
        auto& script = results[op];
        if (script.empty()) {
            return 1;
        }
        const int32_t r = script.front();
        script.pop_front();
        return r;
    }
    size_t Count(const std::string& op) const {
        size_t n = 0;
        for (const Call& c : calls) {
            n += c.op == op ? 1 : 0;
        }
        return n;
    }
    std::vector<std::string> Ops() const {
        std::vector<std::string> ops;
        for (const Call& c : calls) {
            ops.push_back(c.op);
        }
        return ops;
    }

    static FakeZu*& Current() {
        static FakeZu* current = nullptr;
        return current;
    }

    // A table whose every entry that the wrappers use points at this fake.
    static ZuLibTable Table() {
        ZuLibTable t;
        t.ZUClose = [](ZUHANDLE h) { return Record({"ZUClose", h}); };
        t.ZUReadStatus = [](ZUHANDLE h, uint8_t* buf, uint32_t bytes) {
            return Answer({"ZUReadStatus", h, 0, 0, bytes, buf}, buf, Current()->status, 16);
        };
        t.ZUPpStatus = [](ZUHANDLE h, uint8_t* buf, uint32_t bytes) {
            return Answer({"ZUPpStatus", h, 0, 0, bytes, buf}, buf, Current()->ppStatus, 32);
        };
        t.ZURead10 = [](ZUHANDLE h, uint32_t lba, uint32_t n, uint8_t* buf, uint32_t bytes) {
            return Record({"ZURead10", h, lba, n, bytes, buf});
        };
        t.ZUWrite10 = [](ZUHANDLE h, uint32_t lba, uint32_t n, const uint8_t* buf, uint32_t bytes) {
            return Record({"ZUWrite10", h, lba, n, bytes, buf});
        };
        t.ZUPpRead10 = [](ZUHANDLE h, uint32_t lba, uint32_t n, uint8_t* buf, uint32_t bytes) {
            return Record({"ZUPpRead10", h, lba, n, bytes, buf});
        };
        t.ZUPpWrite10 = [](ZUHANDLE h, uint32_t lba, uint32_t n, const uint8_t* buf,
                           uint32_t bytes) {
            return Record({"ZUPpWrite10", h, lba, n, bytes, buf});
        };
        t.ZUReadCapacity = [](ZUHANDLE h, uint8_t* buf, uint32_t bytes) {
            return Answer({"ZUReadCapacity", h, 0, 0, bytes, buf}, buf, Current()->capacity, 8);
        };
        t.ZUDmGetPID = [](ZUHANDLE h, uint16_t* pid) {
            const int32_t r = Record({"ZUDmGetPID", h});
            if (r != 0) {
                *pid = Current()->dmPid;
            }
            return r;
        };
        t.ZUReadMem = [](ZUHANDLE h, uint16_t address, uint32_t count, uint8_t* buf,
                         uint32_t bytes) {
            const int32_t r = Record({"ZUReadMem", h, address, count, bytes, buf});
            if (r != 0) {
                buf[0] = Current()->registers[address];
            }
            return r;
        };
        t.ZUWriteMem = [](ZUHANDLE h, uint16_t address, uint32_t count, const uint8_t* buf,
                          uint32_t bytes) {
            const int32_t r = Record({"ZUWriteMem", h, address, count, bytes, buf, buf[0]});
            if (r != 0) {
                Current()->registers[address] = buf[0];
            }
            return r;
        };
        t.ZUSleGetCardType = [](ZUHANDLE h, uint32_t* type) {
            const int32_t r = Record({"ZUSleGetCardType", h});
            if (r != 0) {
                *type = Current()->sleType;
            }
            return r;
        };
        t.ZUGetLunDrive = [](ZUHANDLE h, uint8_t* table, uint32_t bytes) {
            return Answer({"ZUGetLunDrive", h, 0, 0, bytes, table}, table, Current()->lunDrive, 32);
        };
        t.ZUGetBusWidth = [](ZUHANDLE h, uint8_t* buf, uint32_t bytes) {
            const int32_t r = Record({"ZUGetBusWidth", h, 0, 0, bytes, buf});
            buf[0] = Current()->busWidth;  // some libraries fill the buffer even on failure
            return r;
        };
        return t;
    }

private:
    static int32_t Record(Call call) {
        FakeZu& f = *Current();
        f.calls.push_back(call);
        return f.Next(call.op);
    }
    // Copies `size` bytes of the fake's record on success.
    static int32_t Answer(Call call, uint8_t* out, const uint8_t* record, uint32_t size) {
        const int32_t r = Record(call);
        if (r != 0) {
            std::memcpy(out, record, size);
        }
        return r;
    }
};

}  // namespace qmv::test
