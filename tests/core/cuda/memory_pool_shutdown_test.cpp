#include "core/cuda/memory_pool.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/cuda/cuda_event_pool.hpp"
#include "core/cuda/gpu_slab_allocator.hpp"
#include "core/cuda/size_bucketed_pool.hpp"
#include "core/log_capture.hpp"

namespace vnh::core {
namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

// Shutting the pool down is final for the process, so this program holds only this test.
TEST(CudaMemoryPoolShutdownTest, TeardownReleasesTheCachesAndRefusesLaterWork) {
    CudaMemoryPool& pool = CudaMemoryPool::instance();
    cuda::Stream stream = nullptr;
    ASSERT_EQ(cuda::stream_create(&stream), cuda::Status::Success);

    void* still_held = pool.allocate(4 * MiB, stream);
    void* slab_block = pool.allocate(512, stream);
    void* cached = pool.allocate(2 * MiB, stream);
    pool.deallocate(cached, stream);
    pool.deallocate(slab_block, stream);
    ASSERT_GT(SizeBucketedPool::instance().cached_bytes(), 0u);
    ASSERT_GT(GPUSlabAllocator::instance().reserved_bytes(), 0u);

    testing::LogCapture log;
    shutdown_memory_pool();
    EXPECT_TRUE(pool.is_shut_down());
    ASSERT_EQ(log.matching("Shutting down CudaMemoryPool...").size(), 1u);
    EXPECT_EQ(log.matching("Shutting down CudaMemoryPool...")[0].level, LogLevel::Info);
    EXPECT_TRUE(SizeBucketedPool::instance().is_shut_down());
    EXPECT_EQ(SizeBucketedPool::instance().cached_bytes(), 0u);
    EXPECT_TRUE(GPUSlabAllocator::instance().is_shut_down());
    EXPECT_FALSE(GPUSlabAllocator::instance().enabled());
    EXPECT_EQ(GPUSlabAllocator::instance().reserved_bytes(), 0u);
    EXPECT_EQ(CudaEventPool::instance().pooled_count(), 0u);

    cuda::Status status = cuda::Status::Success;
    EXPECT_EQ(pool.try_allocate(4 * MiB, stream, &status), nullptr);
    EXPECT_EQ(status, cuda::Status::Unknown);
    ASSERT_EQ(log.matching("Attempted to allocate CUDA memory after shutdown!").size(), 1u);
    EXPECT_EQ(log.matching("Attempted to allocate CUDA memory after shutdown!")[0].level, LogLevel::Error);
    status = cuda::Status::Success;
    EXPECT_EQ(pool.try_allocate_exact_async(4 * MiB, stream, &status), nullptr);
    EXPECT_EQ(status, cuda::Status::Unknown);
    EXPECT_EQ(log.matching("Attempted to allocate exact CUDA storage after shutdown!").size(), 1u);
    try {
        (void)pool.allocate(4 * MiB, stream);
        FAIL() << "expected std::runtime_error";
    } catch (const MemoryAllocationError&) {
        FAIL() << "not an out-of-memory failure";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  std::string("CUDA allocation failed with cudaErrorUnknown (") +
                      cuda::get_error_string(cuda::Status::Unknown) +
                      "): requested_bytes=4194304, label='tensor.storage', operation='tensor.allocate'");
    }

    // A block still handed out is left alone; its free returns at once.
    const std::size_t live = pool.live_allocation_count();
    pool.deallocate(still_held, stream);
    EXPECT_EQ(pool.live_allocation_count(), live);

    // Later teardown calls change nothing.
    shutdown_memory_pool();
    pool.shutdown();
    EXPECT_TRUE(pool.is_shut_down());
    EXPECT_EQ(log.matching("Shutting down CudaMemoryPool...").size(), 1u);
    cuda::stream_destroy(stream);
}

} // namespace
} // namespace vnh::core
