#include "core/cuda/memory_pool.hpp"

#include <gtest/gtest.h>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/cuda/size_bucketed_pool.hpp"
#include "diagnostics/vram_profiler.hpp"

namespace vnh::core {
namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

// The teardown entry point must not bring a pool into being just to shut it down. Runs
// first, before anything in this program creates the pool.
TEST(CudaMemoryPoolExitTest, TeardownWithoutAPoolCreatesNone) {
    shutdown_memory_pool();
    EXPECT_FALSE(CudaMemoryPool::instance().is_shut_down());
}

// Suspending frees is final for the process; this program holds no other pool user.
TEST(CudaMemoryPoolExitTest, SuspendedDeallocationsOnlyDropTheRecord) {
    CudaMemoryPool& pool = CudaMemoryPool::instance();
    auto& profiler = diagnostics::VramProfiler::instance();
    profiler.setEnabled(true);
    SizeBucketedPool::instance().reset_for_testing();

    void* block = pool.allocate(4 * MiB, nullptr);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(profiler.snapshot().live_bytes, 4 * MiB);

    pool.suspend_deallocations_for_process_exit();
    pool.deallocate(block, nullptr);
    EXPECT_FALSE(pool.find_allocation(block).has_value());
    EXPECT_EQ(profiler.snapshot().live_bytes, 0u);
    // Neither cached nor returned to the device.
    EXPECT_EQ(SizeBucketedPool::instance().cached_bytes(), 0u);
    EXPECT_EQ(cuda::free_async(block, nullptr), cuda::Status::Success);

    // Shutdown only logs now: the caches are left as they are.
    pool.shutdown();
    EXPECT_TRUE(pool.is_shut_down());
    EXPECT_FALSE(SizeBucketedPool::instance().is_shut_down());
    profiler.setEnabled(false);
}

} // namespace
} // namespace vnh::core
