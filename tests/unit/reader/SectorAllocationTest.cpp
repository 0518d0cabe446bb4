// The sector paths allocate nothing per call: the worker's buffers are sized
// once. This test program counts the allocations of the thread that asks.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "FakeReaderLib.h"
#include "ReaderTestSupport.h"
#include "reader/VklFun.h"

namespace {

thread_local bool t_counting = false;
std::atomic<long> g_allocations{0};

void* Allocate(std::size_t size, std::size_t alignment) {
    if (t_counting) {
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    }
    void* p = nullptr;
    if (alignment <= alignof(std::max_align_t)) {
        p = std::malloc(size == 0 ? 1 : size);
    } else if (::posix_memalign(&p, alignment, size == 0 ? alignment : size) != 0) {
        p = nullptr;
    }
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

}  // namespace

void* operator new(std::size_t size) {
    return Allocate(size, alignof(std::max_align_t));
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return Allocate(size, static_cast<std::size_t>(alignment));
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
// The forms that do not throw (the standard library's temporary buffers use
// them) come from the same heap, so that every delete above matches its new.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size, alignof(std::max_align_t));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size, static_cast<std::size_t>(alignment));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(p);
}

namespace qmv {
namespace {

using test::FakeReader;
using test::FakeServices;

// Counts the allocations of this thread while it lives.
class AllocationCount {
public:
    AllocationCount() : start_(g_allocations.load()) { t_counting = true; }
    ~AllocationCount() { t_counting = false; }
    long Count() const { return g_allocations.load() - start_; }

private:
    long start_;
};

TEST(SectorAllocation, SectorPathsAllocateNothingPerCall) {
    FakeReader fake;
    FakeReader::Current() = &fake;
    fake.InsertCard(4096);
    // The fake's register file grows on first use; let it grow now.
    for (const uint16_t reg : {uint16_t{0xFE30}, uint16_t{0xFE31}, uint16_t{0xFE34}}) {
        fake.registers[reg] = 0;
    }
    ZuLibTable table = FakeReader::Table();
    ReaderChannel ch;
    ch.m_pLib = &table;
    ch.m_hDev = 0x42;
    ch.m_nOpenType = kOpenTypeStor;
    FakeServices svc;
    svc.randAfter = 12345;
    CVklFun vkl(ch, svc, 5);
    uint8_t data[512] = {1, 2, 3};

    auto run = [&] {
        EXPECT_EQ(vkl.VKL_CheckCardWithBigRw(16), 1);
        EXPECT_EQ(vkl.VKL_CheckCardWithRw(), 1);
        EXPECT_EQ(vkl.VKL_WriteVerifySector(data, 7), 1);
        EXPECT_EQ(vkl.VKL_CheckWriteProtect(), 0);
        EXPECT_EQ(vkl.VKL_ResetErrorCount(), 1);
        EXPECT_EQ(vkl.VKL_CheckErrorCount(0), 1);
    };
    // The first calls may set up process-wide state once (the trace's).
    run();
    {
        const AllocationCount count;
        run();
        EXPECT_EQ(count.Count(), 0);
    }
    // The counter itself counts: a worker built now allocates its buffers.
    {
        const AllocationCount count;
        CVklFun another(ch, svc, 5);
        EXPECT_GT(count.Count(), 0);
    }
    FakeReader::Current() = nullptr;
}

}  // namespace
}  // namespace qmv
