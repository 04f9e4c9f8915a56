#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/cuda/cuda_memory_guard.hpp"

namespace vnh::core {
namespace {

TEST(CudaDeviceMemoryTest, ZeroElementsAllocateNothing) {
    const CudaDeviceMemory<std::uint64_t> none(0, nullptr);
    EXPECT_FALSE(none.valid());
    EXPECT_EQ(none.size(), 0u);
    const std::uint64_t value = 1;
    EXPECT_EQ(none.copy_from_host(&value, 1), cuda::Status::InvalidValue);
}

TEST(CudaDeviceMemoryTest, UploadsAndRefusesOversizedCopies) {
    const std::vector<std::uint64_t> values{3, 5, 7};
    CudaDeviceMemory<std::uint64_t> buffer(3, nullptr);
    ASSERT_TRUE(buffer.valid());
    EXPECT_EQ(buffer.size(), 3u);
    EXPECT_EQ(buffer.copy_from_host(values.data(), 3), cuda::Status::Success);
    std::vector<std::uint64_t> back(3, 0);
    ASSERT_EQ(cuda::memcpy(back.data(), buffer.get(), 3 * sizeof(std::uint64_t), cuda::MemcpyKind::DeviceToHost),
              cuda::Status::Success);
    EXPECT_EQ(back, values);
    EXPECT_EQ(buffer.copy_from_host(values.data(), 4), cuda::Status::InvalidValue);

    CudaDeviceMemory<std::uint64_t> moved(std::move(buffer));
    EXPECT_FALSE(buffer.valid());
    EXPECT_TRUE(moved.valid());
    EXPECT_EQ(moved.size(), 3u);
}

} // namespace
} // namespace vnh::core
