#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "core/cuda/runtime/device_runtime.hpp"

namespace cuda = vnh::cuda;
using cuda::DriverStatus;

namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;
constexpr std::size_t G = cuda::vmm_granularity;

cuda::MemAllocationProp device_prop(int device = 0) {
    cuda::MemAllocationProp prop;
    prop.type = cuda::MemAllocationType::Pinned;
    prop.location = {cuda::MemLocationType::Device, device};
    return prop;
}

cuda::MemAccessDesc read_write(int device = 0) {
    return cuda::MemAccessDesc{{cuda::MemLocationType::Device, device}, cuda::MemAccessFlags::ProtReadWrite};
}

class VirtualMemory : public ::testing::Test {
protected:
    void SetUp() override { baseline_ = cuda::testing::device_bytes_in_use(); }
    void TearDown() override {
        cuda::testing::fail_nth_allocation(0);
        EXPECT_EQ(cuda::testing::device_bytes_in_use(), baseline_) << "physical memory leaked";
    }

    // Reserve, create, map and open `bytes` at the start of a fresh reservation.
    void commit(std::size_t reserve_bytes, std::size_t bytes, cuda::DevicePtr& base, cuda::MemHandle& handle) {
        ASSERT_EQ(cuda::mem_address_reserve(&base, reserve_bytes, 0, 0, 0), DriverStatus::Success);
        const auto prop = device_prop();
        ASSERT_EQ(cuda::mem_create(&handle, bytes, &prop, 0), DriverStatus::Success);
        ASSERT_EQ(cuda::mem_map(base, bytes, 0, handle, 0), DriverStatus::Success);
        const auto access = read_write();
        ASSERT_EQ(cuda::mem_set_access(base, bytes, &access, 1), DriverStatus::Success);
    }

    std::size_t baseline_ = 0;
};

TEST_F(VirtualMemory, Granularity) {
    const auto prop = device_prop();
    std::size_t granularity = 0;
    ASSERT_EQ(cuda::mem_get_allocation_granularity(&granularity, &prop, cuda::MemAllocationGranularityFlags::Minimum),
              DriverStatus::Success);
    EXPECT_EQ(granularity, 2 * MiB);
    ASSERT_EQ(cuda::mem_get_allocation_granularity(&granularity, &prop,
                                                   cuda::MemAllocationGranularityFlags::Recommended),
              DriverStatus::Success);
    EXPECT_EQ(granularity, 2 * MiB);
    const auto other_device = device_prop(1);
    EXPECT_EQ(cuda::mem_get_allocation_granularity(&granularity, &other_device,
                                                   cuda::MemAllocationGranularityFlags::Minimum),
              DriverStatus::InvalidDevice);
    EXPECT_EQ(cuda::mem_get_allocation_granularity(&granularity, nullptr, cuda::MemAllocationGranularityFlags::Minimum),
              DriverStatus::InvalidValue);
}

TEST_F(VirtualMemory, CommittedMemoryIsUsableDeviceMemoryAndCounted) {
    cuda::DevicePtr base = 0;
    cuda::MemHandle handle = 0;
    commit(8 * G, 2 * G, base, handle);
    EXPECT_EQ(base % G, 0u);
    EXPECT_EQ(cuda::testing::device_bytes_in_use(), baseline_ + 2 * G);

    auto* bytes = reinterpret_cast<unsigned char*>(base);
    std::memset(bytes, 0x5A, 2 * G);
    EXPECT_EQ(bytes[0], 0x5A);
    EXPECT_EQ(bytes[2 * G - 1], 0x5A);
    cuda::PointerAttributes attr;
    ASSERT_EQ(cuda::pointer_get_attributes(&attr, bytes + 4096), cuda::Status::Success);
    EXPECT_EQ(attr.type, cuda::MemoryType::Device);

    ASSERT_EQ(cuda::mem_unmap(base, 2 * G), DriverStatus::Success);
    EXPECT_EQ(cuda::testing::device_bytes_in_use(), baseline_ + 2 * G);  // the handle still holds it
    ASSERT_EQ(cuda::mem_release(handle), DriverStatus::Success);
    EXPECT_EQ(cuda::testing::device_bytes_in_use(), baseline_);
    ASSERT_EQ(cuda::mem_address_free(base, 8 * G), DriverStatus::Success);
}

TEST_F(VirtualMemory, GrowsInPlaceChunkByChunk) {
    cuda::DevicePtr base = 0;
    cuda::MemHandle first = 0;
    commit(4 * G, G, base, first);
    auto* words = reinterpret_cast<std::uint32_t*>(base);
    words[0] = 0xC0FFEE;

    cuda::MemHandle second = 0;
    const auto prop = device_prop();
    ASSERT_EQ(cuda::mem_create(&second, G, &prop, 0), DriverStatus::Success);
    ASSERT_EQ(cuda::mem_map(base + G, G, 0, second, 0), DriverStatus::Success);
    const auto access = read_write();
    ASSERT_EQ(cuda::mem_set_access(base + G, G, &access, 1), DriverStatus::Success);
    words[G / 4] = 7;
    EXPECT_EQ(words[0], 0xC0FFEEu);  // the first chunk kept its contents
    EXPECT_EQ(cuda::testing::device_bytes_in_use(), baseline_ + 2 * G);

    // Decommit the tail only.
    ASSERT_EQ(cuda::mem_unmap(base + G, G), DriverStatus::Success);
    ASSERT_EQ(cuda::mem_release(second), DriverStatus::Success);
    EXPECT_EQ(cuda::testing::device_bytes_in_use(), baseline_ + G);
    EXPECT_EQ(words[0], 0xC0FFEEu);

    ASSERT_EQ(cuda::mem_unmap(base, G), DriverStatus::Success);
    ASSERT_EQ(cuda::mem_release(first), DriverStatus::Success);
    ASSERT_EQ(cuda::mem_address_free(base, 4 * G), DriverStatus::Success);
}

TEST_F(VirtualMemory, ReleasedHandleLivesUntilItsLastUnmap) {
    cuda::DevicePtr base = 0;
    cuda::MemHandle handle = 0;
    commit(2 * G, G, base, handle);
    ASSERT_EQ(cuda::mem_release(handle), DriverStatus::Success);
    auto* bytes = reinterpret_cast<unsigned char*>(base);
    bytes[100] = 42;
    EXPECT_EQ(bytes[100], 42);
    EXPECT_EQ(cuda::testing::device_bytes_in_use(), baseline_ + G);
    EXPECT_EQ(cuda::mem_release(handle), DriverStatus::InvalidValue);
    ASSERT_EQ(cuda::mem_unmap(base, G), DriverStatus::Success);
    EXPECT_EQ(cuda::testing::device_bytes_in_use(), baseline_);
    ASSERT_EQ(cuda::mem_address_free(base, 2 * G), DriverStatus::Success);
}

TEST_F(VirtualMemory, PhysicalContentsSurviveRemapping) {
    cuda::DevicePtr base = 0;
    cuda::MemHandle handle = 0;
    commit(4 * G, G, base, handle);
    reinterpret_cast<std::uint64_t*>(base)[5] = 0x1122334455667788ull;
    ASSERT_EQ(cuda::mem_unmap(base, G), DriverStatus::Success);
    ASSERT_EQ(cuda::mem_map(base + 2 * G, G, 0, handle, 0), DriverStatus::Success);
    const auto access = read_write();
    ASSERT_EQ(cuda::mem_set_access(base + 2 * G, G, &access, 1), DriverStatus::Success);
    EXPECT_EQ(reinterpret_cast<std::uint64_t*>(base + 2 * G)[5], 0x1122334455667788ull);
    ASSERT_EQ(cuda::mem_unmap(base + 2 * G, G), DriverStatus::Success);
    ASSERT_EQ(cuda::mem_release(handle), DriverStatus::Success);
    ASSERT_EQ(cuda::mem_address_free(base, 4 * G), DriverStatus::Success);
}

TEST_F(VirtualMemory, CreationCountsAgainstCapacity) {
    const std::size_t previous = cuda::testing::set_device_capacity(baseline_ + 3 * G);
    const auto prop = device_prop();
    cuda::MemHandle a = 0;
    cuda::MemHandle b = 0;
    ASSERT_EQ(cuda::mem_create(&a, 2 * G, &prop, 0), DriverStatus::Success);
    EXPECT_EQ(cuda::mem_create(&b, 2 * G, &prop, 0), DriverStatus::OutOfMemory);
    void* p = nullptr;
    EXPECT_EQ(cuda::malloc(&p, 2 * G), cuda::Status::MemoryAllocation);  // shares the same capacity
    (void)cuda::get_last_error();
    ASSERT_EQ(cuda::mem_create(&b, G, &prop, 0), DriverStatus::Success);
    ASSERT_EQ(cuda::mem_release(a), DriverStatus::Success);
    ASSERT_EQ(cuda::mem_release(b), DriverStatus::Success);
    cuda::testing::set_device_capacity(previous);
}

TEST_F(VirtualMemory, InjectedFailureOfPhysicalAllocation) {
    cuda::testing::fail_nth_allocation(1, cuda::testing::physical_allocation);
    const auto prop = device_prop();
    cuda::MemHandle h = 0;
    EXPECT_EQ(cuda::mem_create(&h, G, &prop, 0), DriverStatus::OutOfMemory);
    ASSERT_EQ(cuda::mem_create(&h, G, &prop, 0), DriverStatus::Success);
    EXPECT_EQ(cuda::mem_release(h), DriverStatus::Success);
}

TEST_F(VirtualMemory, MisuseIsRejectedWithoutLosingAnything) {
    cuda::DevicePtr base = 0;
    cuda::MemHandle handle = 0;
    commit(4 * G, 2 * G, base, handle);
    const auto prop = device_prop();
    const auto wrong_device = device_prop(3);
    const auto access = read_write();
    cuda::MemHandle spare = 0;
    ASSERT_EQ(cuda::mem_create(&spare, G, &prop, 0), DriverStatus::Success);
    cuda::DevicePtr other = 0;
    cuda::MemHandle unused = 0;

    const struct {
        const char* what;
        DriverStatus result;
        DriverStatus expected;
    } cases[] = {
        {"reserve of a size off the granularity", cuda::mem_address_reserve(&other, G + 4096, 0, 0, 0),
         DriverStatus::InvalidValue},
        {"reserve of nothing", cuda::mem_address_reserve(&other, 0, 0, 0, 0), DriverStatus::InvalidValue},
        {"reserve with a non-power-of-two alignment", cuda::mem_address_reserve(&other, G, 3 * G, 0, 0),
         DriverStatus::InvalidValue},
        {"create off the granularity", cuda::mem_create(&unused, 4096, &prop, 0), DriverStatus::InvalidValue},
        {"create on another device", cuda::mem_create(&unused, G, &wrong_device, 0), DriverStatus::InvalidDevice},
        {"map over a mapping", cuda::mem_map(base + G, G, 0, spare, 0), DriverStatus::InvalidValue},
        {"map past the reservation", cuda::mem_map(base + 4 * G, G, 0, spare, 0), DriverStatus::InvalidValue},
        {"map past the handle", cuda::mem_map(base + 2 * G, 2 * G, 0, spare, 0), DriverStatus::InvalidValue},
        {"map an unknown handle", cuda::mem_map(base + 2 * G, G, 0, 987654321, 0), DriverStatus::InvalidValue},
        {"open an unmapped range", cuda::mem_set_access(base + 2 * G, G, &access, 1), DriverStatus::InvalidValue},
        {"unmap half a mapping", cuda::mem_unmap(base, G), DriverStatus::InvalidValue},
        {"unmap what is not mapped", cuda::mem_unmap(base + 2 * G, G), DriverStatus::InvalidValue},
        {"free a reservation that still has mappings", cuda::mem_address_free(base, 4 * G),
         DriverStatus::InvalidValue},
        {"free with the wrong size", cuda::mem_address_free(base, 2 * G), DriverStatus::InvalidValue},
        {"release an unknown handle", cuda::mem_release(123456789), DriverStatus::InvalidValue},
    };
    for (const auto& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;

    // Everything still works after the rejected calls.
    auto* bytes = reinterpret_cast<unsigned char*>(base);
    bytes[2 * G - 1] = 9;
    EXPECT_EQ(bytes[2 * G - 1], 9);
    EXPECT_EQ(cuda::testing::device_bytes_in_use(), baseline_ + 3 * G);
    ASSERT_EQ(cuda::mem_unmap(base, 2 * G), DriverStatus::Success);
    ASSERT_EQ(cuda::mem_release(handle), DriverStatus::Success);
    ASSERT_EQ(cuda::mem_release(spare), DriverStatus::Success);
    ASSERT_EQ(cuda::mem_address_free(base, 4 * G), DriverStatus::Success);
}

TEST_F(VirtualMemory, AddressSpaceIsReusedAfterFree) {
    cuda::DevicePtr first = 0;
    ASSERT_EQ(cuda::mem_address_reserve(&first, 16 * G, 0, 0, 0), DriverStatus::Success);
    ASSERT_EQ(cuda::mem_address_free(first, 16 * G), DriverStatus::Success);
    cuda::DevicePtr second = 0;
    ASSERT_EQ(cuda::mem_address_reserve(&second, 16 * G, 0, 0, 0), DriverStatus::Success);
    EXPECT_EQ(second, first);
    ASSERT_EQ(cuda::mem_address_free(second, 16 * G), DriverStatus::Success);
}

TEST_F(VirtualMemory, ReservedButUncommittedMemoryIsInaccessible) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    cuda::DevicePtr base = 0;
    ASSERT_EQ(cuda::mem_address_reserve(&base, 2 * G, 0, 0, 0), DriverStatus::Success);
    EXPECT_DEATH({ *reinterpret_cast<volatile int*>(base + 64) = 1; }, "");
    ASSERT_EQ(cuda::mem_address_free(base, 2 * G), DriverStatus::Success);
}

TEST_F(VirtualMemory, UnmappedRangeBecomesInaccessibleAgain) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    cuda::DevicePtr base = 0;
    cuda::MemHandle handle = 0;
    commit(2 * G, G, base, handle);
    *reinterpret_cast<volatile int*>(base + 64) = 1;
    ASSERT_EQ(cuda::mem_unmap(base, G), DriverStatus::Success);
    ASSERT_EQ(cuda::mem_release(handle), DriverStatus::Success);
    EXPECT_DEATH({ *reinterpret_cast<volatile int*>(base + 64) = 2; }, "");
    ASSERT_EQ(cuda::mem_address_free(base, 2 * G), DriverStatus::Success);
}

TEST_F(VirtualMemory, MappedWithoutAccessIsInaccessible) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    cuda::DevicePtr base = 0;
    ASSERT_EQ(cuda::mem_address_reserve(&base, G, 0, 0, 0), DriverStatus::Success);
    const auto prop = device_prop();
    cuda::MemHandle handle = 0;
    ASSERT_EQ(cuda::mem_create(&handle, G, &prop, 0), DriverStatus::Success);
    ASSERT_EQ(cuda::mem_map(base, G, 0, handle, 0), DriverStatus::Success);
    EXPECT_DEATH({ *reinterpret_cast<volatile int*>(base) = 3; }, "");
    ASSERT_EQ(cuda::mem_unmap(base, G), DriverStatus::Success);
    ASSERT_EQ(cuda::mem_release(handle), DriverStatus::Success);
    ASSERT_EQ(cuda::mem_address_free(base, G), DriverStatus::Success);
}

}  // namespace
