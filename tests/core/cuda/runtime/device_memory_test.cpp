#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/cuda/runtime/device_runtime.hpp"

namespace cuda = vnh::cuda;
using cuda::MemcpyKind;
using cuda::MemoryType;
using cuda::MemPoolAttr;
using cuda::Status;

namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;

// Gives the test `extra` bytes of device capacity beyond what is in use, and puts the
// previous capacity back afterwards.
class CapacityScope {
public:
    explicit CapacityScope(std::size_t extra)
        : previous_(cuda::testing::set_device_capacity(cuda::testing::device_bytes_in_use() + extra)) {}
    ~CapacityScope() { cuda::testing::set_device_capacity(previous_); }
    CapacityScope(const CapacityScope&) = delete;
    CapacityScope& operator=(const CapacityScope&) = delete;

private:
    std::size_t previous_;
};

struct DeviceFree {
    void operator()(void* p) const noexcept { (void)cuda::free(p); }
};
using DeviceBuffer = std::unique_ptr<void, DeviceFree>;

DeviceBuffer device_alloc(std::size_t bytes) {
    void* p = nullptr;
    EXPECT_EQ(cuda::malloc(&p, bytes), Status::Success);
    return DeviceBuffer(p);
}

cuda::MemPool default_pool() {
    cuda::MemPool pool = nullptr;
    EXPECT_EQ(cuda::device_get_default_mem_pool(&pool, 0), Status::Success);
    return pool;
}

std::uint64_t pool_attr(MemPoolAttr attr) {
    std::uint64_t value = ~std::uint64_t{0};
    EXPECT_EQ(cuda::mem_pool_get_attribute(default_pool(), attr, &value), Status::Success);
    return value;
}

class DeviceMemory : public ::testing::Test {
protected:
    void SetUp() override {
        (void)cuda::get_last_error();
        std::uint64_t threshold = 0;
        ASSERT_EQ(cuda::mem_pool_set_attribute(default_pool(), MemPoolAttr::ReleaseThreshold, &threshold),
                  Status::Success);
        ASSERT_EQ(cuda::mem_pool_trim_to(default_pool(), 0), Status::Success);
        baseline_ = cuda::testing::device_bytes_in_use();
    }
    void TearDown() override {
        cuda::testing::fail_nth_allocation(0);
        ASSERT_EQ(cuda::mem_pool_trim_to(default_pool(), 0), Status::Success);
        EXPECT_EQ(cuda::testing::device_bytes_in_use(), baseline_) << "the test leaked device memory";
    }
    std::size_t baseline_ = 0;
};

TEST(AllocationSize, RoundsToSizeClasses) {
    const struct {
        std::size_t request;
        std::size_t counted;
    } cases[] = {
        {0, 0},          {1, 256},           {256, 256},         {257, 512},
        {4096, 4096},    {4097, 4608},       {5000, 5120},       {8192, 8192},
        {1 * MiB, 1 * MiB}, {1 * MiB + 1, 1 * MiB + 128 * 1024}, {100 * MiB, 104 * MiB},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cuda::allocation_size(c.request), c.counted) << "request " << c.request;
    }
}

TEST_F(DeviceMemory, AllocationCountsAgainstCapacityUntilFreed) {
    const CapacityScope scope(64 * MiB);
    std::size_t free = 0;
    std::size_t total = 0;
    ASSERT_EQ(cuda::mem_get_info(&free, &total), Status::Success);
    EXPECT_EQ(total, baseline_ + 64 * MiB);
    EXPECT_EQ(free, 64 * MiB);

    DeviceBuffer a = device_alloc(40 * MiB);
    ASSERT_NE(a.get(), nullptr);
    ASSERT_EQ(cuda::mem_get_info(&free, &total), Status::Success);
    EXPECT_EQ(free, 24 * MiB);

    a.reset();
    ASSERT_EQ(cuda::mem_get_info(&free, &total), Status::Success);
    EXPECT_EQ(free, 64 * MiB);
}

TEST_F(DeviceMemory, OutOfMemoryAtTheLimit) {
    const CapacityScope scope(64 * MiB);
    DeviceBuffer a = device_alloc(32 * MiB);
    DeviceBuffer b = device_alloc(32 * MiB);
    ASSERT_NE(b.get(), nullptr);

    void* p = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(cuda::malloc(&p, 1), Status::MemoryAllocation);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(cuda::get_last_error(), Status::MemoryAllocation);
    std::size_t free = 1;
    std::size_t total = 0;
    ASSERT_EQ(cuda::mem_get_info(&free, &total), Status::Success);
    EXPECT_EQ(free, 0u);

    b.reset();
    DeviceBuffer c = device_alloc(32 * MiB);
    EXPECT_NE(c.get(), nullptr);
}

TEST_F(DeviceMemory, DeviceMemoryIsUsableAndAligned) {
    DeviceBuffer buf = device_alloc(3 * MiB + 17);
    ASSERT_NE(buf.get(), nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buf.get()) % 256, 0u);
    auto* bytes = static_cast<unsigned char*>(buf.get());
    ASSERT_EQ(cuda::memset(bytes, 0xAB, 3 * MiB + 17), Status::Success);
    EXPECT_EQ(bytes[0], 0xAB);
    EXPECT_EQ(bytes[3 * MiB + 16], 0xAB);
}

TEST_F(DeviceMemory, ZeroBytesGiveNullAndFreeingNullSucceeds) {
    void* p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(cuda::malloc(&p, 0), Status::Success);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(cuda::free(nullptr), Status::Success);
    EXPECT_EQ(cuda::free_host(nullptr), Status::Success);
}

TEST_F(DeviceMemory, FreeingWhatWasNotAllocatedIsRejected) {
    int on_stack = 0;
    EXPECT_EQ(cuda::free(&on_stack), Status::InvalidValue);

    DeviceBuffer buf = device_alloc(4096);
    auto* base = static_cast<unsigned char*>(buf.get());
    EXPECT_EQ(cuda::free(base + 256), Status::InvalidValue);  // interior pointer
    EXPECT_EQ(cuda::free_host(base), Status::InvalidValue);   // device memory is not pinned memory

    void* raw = buf.release();
    ASSERT_EQ(cuda::free(raw), Status::Success);
    EXPECT_EQ(cuda::free(raw), Status::InvalidValue);  // double free
    EXPECT_EQ(cuda::get_last_error(), Status::InvalidValue);
}

TEST_F(DeviceMemory, PointerAttributesTellMemoryKindsApart) {
    DeviceBuffer device = device_alloc(1 * MiB);
    void* pinned = nullptr;
    ASSERT_EQ(cuda::host_alloc(&pinned, 4096, cuda::host_alloc_default), Status::Success);
    int on_stack = 0;
    auto heap = std::make_unique<int[]>(64);

    auto* d = static_cast<char*>(device.get());
    auto* h = static_cast<char*>(pinned);
    const struct {
        const void* ptr;
        MemoryType type;
        int device;
        const void* device_pointer;
        const void* host_pointer;
    } cases[] = {
        {d, MemoryType::Device, 0, d, nullptr},
        {d + 12345, MemoryType::Device, 0, d + 12345, nullptr},
        {h, MemoryType::Host, 0, h, h},
        {h + 100, MemoryType::Host, 0, h + 100, h + 100},
        {&on_stack, MemoryType::Unregistered, cuda::invalid_device_id, nullptr, nullptr},
        {heap.get() + 3, MemoryType::Unregistered, cuda::invalid_device_id, nullptr, nullptr},
        {nullptr, MemoryType::Unregistered, cuda::invalid_device_id, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        cuda::PointerAttributes attr;
        ASSERT_EQ(cuda::pointer_get_attributes(&attr, c.ptr), Status::Success);
        EXPECT_EQ(attr.type, c.type) << c.ptr;
        EXPECT_EQ(attr.device, c.device) << c.ptr;
        EXPECT_EQ(attr.device_pointer, c.device_pointer) << c.ptr;
        EXPECT_EQ(attr.host_pointer, c.host_pointer) << c.ptr;
    }
    EXPECT_EQ(cuda::pointer_get_attributes(nullptr, d), Status::InvalidValue);
    EXPECT_EQ(cuda::free_host(pinned), Status::Success);
}

TEST_F(DeviceMemory, PinnedMemoryDoesNotCountAgainstCapacity) {
    const std::size_t before = cuda::testing::device_bytes_in_use();
    void* pinned = nullptr;
    ASSERT_EQ(cuda::malloc_host(&pinned, 8 * MiB), Status::Success);
    std::memset(pinned, 1, 8 * MiB);
    EXPECT_EQ(cuda::testing::device_bytes_in_use(), before);
    EXPECT_EQ(cuda::free_host(pinned), Status::Success);
    EXPECT_EQ(cuda::free_host(pinned), Status::InvalidValue);
    EXPECT_EQ(cuda::host_alloc(&pinned, 64, 0x80), Status::InvalidValue);
    (void)cuda::get_last_error();
}

TEST_F(DeviceMemory, CopiesBetweenHostAndDevice) {
    std::vector<std::uint32_t> host(3 * 1024 * 1024);  // large enough to be split across workers
    for (std::size_t i = 0; i < host.size(); ++i) host[i] = static_cast<std::uint32_t>(i * 2654435761u);
    const std::size_t bytes = host.size() * sizeof(std::uint32_t);
    DeviceBuffer a = device_alloc(bytes);
    DeviceBuffer b = device_alloc(bytes);
    ASSERT_EQ(cuda::memcpy(a.get(), host.data(), bytes, MemcpyKind::HostToDevice), Status::Success);
    ASSERT_EQ(cuda::memcpy_async(b.get(), a.get(), bytes, MemcpyKind::DeviceToDevice, nullptr), Status::Success);
    std::vector<std::uint32_t> back(host.size());
    ASSERT_EQ(cuda::memcpy(back.data(), b.get(), bytes, MemcpyKind::DeviceToHost), Status::Success);
    EXPECT_EQ(back, host);

    ASSERT_EQ(cuda::memset_async(b.get(), 0, bytes), Status::Success);
    ASSERT_EQ(cuda::memcpy(back.data(), b.get(), bytes, MemcpyKind::Default), Status::Success);
    EXPECT_EQ(back, std::vector<std::uint32_t>(host.size(), 0));
}

TEST_F(DeviceMemory, CopyArgumentsAreChecked) {
    DeviceBuffer dev = device_alloc(1024);
    char host[1024] = {};
    const struct {
        void* dst;
        const void* src;
        std::size_t bytes;
        MemcpyKind kind;
        Status expected;
    } cases[] = {
        {dev.get(), host, 1024, MemcpyKind::HostToDevice, Status::Success},
        {host, dev.get(), 1024, MemcpyKind::DeviceToHost, Status::Success},
        {host, host + 512, 256, MemcpyKind::HostToHost, Status::Success},
        {host, dev.get(), 0, MemcpyKind::DeviceToHost, Status::Success},
        {host, dev.get(), 16, static_cast<MemcpyKind>(7), Status::InvalidMemcpyDirection},
        {nullptr, dev.get(), 16, MemcpyKind::DeviceToHost, Status::InvalidValue},
        {host, host + 512, 16, MemcpyKind::HostToDevice, Status::InvalidValue},    // destination not device memory
        {host, host + 512, 16, MemcpyKind::DeviceToHost, Status::InvalidValue},    // source not device memory
        {dev.get(), host, 16, MemcpyKind::DeviceToDevice, Status::InvalidValue},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cuda::memcpy(c.dst, c.src, c.bytes, c.kind), c.expected) << static_cast<int>(c.kind);
    }
    EXPECT_EQ(cuda::memset(host, 0, 16), Status::InvalidValue);
    cuda::Stream gone = nullptr;
    ASSERT_EQ(cuda::stream_create(&gone), Status::Success);
    ASSERT_EQ(cuda::stream_destroy(gone), Status::Success);
    EXPECT_EQ(cuda::memcpy_async(dev.get(), host, 16, MemcpyKind::HostToDevice, gone), Status::InvalidResourceHandle);
    EXPECT_EQ(cuda::memset_async(dev.get(), 0, 16, gone), Status::InvalidResourceHandle);
    EXPECT_EQ(cuda::get_last_error(), Status::InvalidResourceHandle);
}

TEST_F(DeviceMemory, PoolKeepsFreedBlocksReservedUntilSynchronised) {
    void* p = nullptr;
    ASSERT_EQ(cuda::malloc_async(&p, 3 * MiB, nullptr), Status::Success);
    EXPECT_EQ(pool_attr(MemPoolAttr::UsedMemCurrent), 3 * MiB);
    EXPECT_EQ(pool_attr(MemPoolAttr::ReservedMemCurrent), 3 * MiB);
    EXPECT_EQ(cuda::testing::device_bytes_in_use(), baseline_ + 3 * MiB);

    ASSERT_EQ(cuda::free_async(p, nullptr), Status::Success);
    EXPECT_EQ(pool_attr(MemPoolAttr::UsedMemCurrent), 0u);
    EXPECT_EQ(pool_attr(MemPoolAttr::ReservedMemCurrent), 3 * MiB);
    EXPECT_EQ(cuda::testing::device_bytes_in_use(), baseline_ + 3 * MiB);

    // A freed block is reused for a request of the same class.
    void* q = nullptr;
    ASSERT_EQ(cuda::malloc_async(&q, 3 * MiB - 100, nullptr), Status::Success);
    EXPECT_EQ(q, p);
    ASSERT_EQ(cuda::free_async(q, nullptr), Status::Success);

    // Release threshold 0: a synchronisation gives the cache back.
    ASSERT_EQ(cuda::stream_synchronize(nullptr), Status::Success);
    EXPECT_EQ(pool_attr(MemPoolAttr::ReservedMemCurrent), 0u);
    EXPECT_EQ(cuda::testing::device_bytes_in_use(), baseline_);
}

TEST_F(DeviceMemory, ReleaseThresholdAndTrim) {
    std::uint64_t threshold = 64 * MiB;
    ASSERT_EQ(cuda::mem_pool_set_attribute(default_pool(), MemPoolAttr::ReleaseThreshold, &threshold),
              Status::Success);
    EXPECT_EQ(pool_attr(MemPoolAttr::ReleaseThreshold), 64 * MiB);

    void* a = nullptr;
    void* b = nullptr;
    ASSERT_EQ(cuda::malloc_async(&a, 4 * MiB, nullptr), Status::Success);
    ASSERT_EQ(cuda::malloc_async(&b, 2 * MiB, nullptr), Status::Success);
    ASSERT_EQ(cuda::free_async(a, nullptr), Status::Success);
    ASSERT_EQ(cuda::free_async(b, nullptr), Status::Success);
    ASSERT_EQ(cuda::device_synchronize(), Status::Success);
    EXPECT_EQ(pool_attr(MemPoolAttr::ReservedMemCurrent), 6 * MiB);  // below the threshold: kept

    ASSERT_EQ(cuda::mem_pool_trim_to(default_pool(), 3 * MiB), Status::Success);
    EXPECT_EQ(pool_attr(MemPoolAttr::ReservedMemCurrent), 2 * MiB);  // largest block went first
    ASSERT_EQ(cuda::mem_pool_trim_to(default_pool(), 0), Status::Success);
    EXPECT_EQ(pool_attr(MemPoolAttr::ReservedMemCurrent), 0u);
}

TEST_F(DeviceMemory, HighWaterMarksResetOnlyToZero) {
    void* a = nullptr;
    ASSERT_EQ(cuda::malloc_async(&a, 8 * MiB, nullptr), Status::Success);
    ASSERT_EQ(cuda::free_async(a, nullptr), Status::Success);
    ASSERT_EQ(cuda::mem_pool_trim_to(default_pool(), 0), Status::Success);
    EXPECT_GE(pool_attr(MemPoolAttr::UsedMemHigh), 8 * MiB);
    EXPECT_GE(pool_attr(MemPoolAttr::ReservedMemHigh), 8 * MiB);

    std::uint64_t zero = 0;
    ASSERT_EQ(cuda::mem_pool_set_attribute(default_pool(), MemPoolAttr::UsedMemHigh, &zero), Status::Success);
    ASSERT_EQ(cuda::mem_pool_set_attribute(default_pool(), MemPoolAttr::ReservedMemHigh, &zero), Status::Success);
    EXPECT_EQ(pool_attr(MemPoolAttr::UsedMemHigh), 0u);
    EXPECT_EQ(pool_attr(MemPoolAttr::ReservedMemHigh), 0u);

    std::uint64_t nonzero = 5;
    const MemPoolAttr rejected[] = {MemPoolAttr::UsedMemHigh, MemPoolAttr::ReservedMemHigh,
                                    MemPoolAttr::UsedMemCurrent, MemPoolAttr::ReservedMemCurrent};
    for (const MemPoolAttr attr : rejected) {
        EXPECT_EQ(cuda::mem_pool_set_attribute(default_pool(), attr, &nonzero), Status::InvalidValue)
            << static_cast<int>(attr);
    }
    EXPECT_EQ(cuda::mem_pool_get_attribute(nullptr, MemPoolAttr::UsedMemCurrent, &nonzero), Status::InvalidValue);
    cuda::MemPool pool = nullptr;
    EXPECT_EQ(cuda::device_get_default_mem_pool(&pool, 1), Status::InvalidDevice);
    (void)cuda::get_last_error();
}

TEST_F(DeviceMemory, PoolGivesUpItsCacheBeforeFailing) {
    std::uint64_t threshold = ~std::uint64_t{0};
    ASSERT_EQ(cuda::mem_pool_set_attribute(default_pool(), MemPoolAttr::ReleaseThreshold, &threshold),
              Status::Success);
    const CapacityScope scope(8 * MiB);
    void* a = nullptr;
    ASSERT_EQ(cuda::malloc_async(&a, 8 * MiB, nullptr), Status::Success);
    ASSERT_EQ(cuda::free_async(a, nullptr), Status::Success);  // cached, still counted

    void* plain = nullptr;
    EXPECT_EQ(cuda::malloc(&plain, 4 * MiB), Status::MemoryAllocation);  // the cache is the pool's

    void* b = nullptr;
    ASSERT_EQ(cuda::malloc_async(&b, 4 * MiB, nullptr), Status::Success);
    EXPECT_EQ(pool_attr(MemPoolAttr::ReservedMemCurrent), 4 * MiB);
    ASSERT_EQ(cuda::free(b), Status::Success);  // plain free of a pool block returns it to the pool
    EXPECT_EQ(pool_attr(MemPoolAttr::UsedMemCurrent), 0u);
    (void)cuda::get_last_error();
}

TEST_F(DeviceMemory, InjectedFailureHitsOnlyTheNthAllocationOfItsKinds) {
    cuda::testing::fail_nth_allocation(2, cuda::testing::device_allocation | cuda::testing::async_allocation);
    void* pinned = nullptr;
    ASSERT_EQ(cuda::malloc_host(&pinned, 64), Status::Success);  // not a counted kind
    DeviceBuffer first = device_alloc(64);
    void* second = nullptr;
    EXPECT_EQ(cuda::malloc_async(&second, 64, nullptr), Status::MemoryAllocation);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(cuda::get_last_error(), Status::MemoryAllocation);
    DeviceBuffer third = device_alloc(64);
    EXPECT_NE(third.get(), nullptr);
    EXPECT_EQ(cuda::free_host(pinned), Status::Success);
}

TEST_F(DeviceMemory, InjectedFailureOfPinnedAllocation) {
    cuda::testing::fail_nth_allocation(1, cuda::testing::pinned_allocation);
    void* p = nullptr;
    EXPECT_EQ(cuda::host_alloc(&p, 64, cuda::host_alloc_portable), Status::MemoryAllocation);
    ASSERT_EQ(cuda::host_alloc(&p, 64, cuda::host_alloc_portable), Status::Success);
    EXPECT_EQ(cuda::free_host(p), Status::Success);
    (void)cuda::get_last_error();
}

TEST(CapacitySetting, ReadFromEnvironment) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::setenv("VNH_HOST_DEVICE_MEMORY_MB", "96", 1);
    EXPECT_EXIT(
        {
            std::size_t free = 0;
            std::size_t total = 0;
            const bool ok = cuda::mem_get_info(&free, &total) == Status::Success && total == 96 * MiB &&
                            cuda::testing::configured_device_capacity() == 96 * MiB;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    ::unsetenv("VNH_HOST_DEVICE_MEMORY_MB");
}

TEST(CapacitySetting, BadValueFallsBackToDefaultWithAMessage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* bad_values[] = {"lots", "12x", "0", "-5"};
    for (const char* value : bad_values) {
        ::setenv("VNH_HOST_DEVICE_MEMORY_MB", value, 1);
        EXPECT_EXIT(
            {
                std::size_t capacity = cuda::testing::configured_device_capacity();
                std::exit(capacity >= 256 * MiB ? 0 : 1);
            },
            ::testing::ExitedWithCode(0),
            "VNH_HOST_DEVICE_MEMORY_MB='.*' is not a whole number of MiB between 1 and [0-9]+; using the default of "
            "[0-9]+ MiB")
            << value;
    }
    ::unsetenv("VNH_HOST_DEVICE_MEMORY_MB");
}

}  // namespace
