#include "core/cuda/cuda_event_pool.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vnh;
using vnh::core::CudaEventPool;
using vnh::cuda::Status;

// Shutdown is once per process, so it has a program of its own.
TEST(CudaEventPoolShutdown, ShutDownPoolCreatesAndDestroysPerUse) {
    CudaEventPool& pool = CudaEventPool::instance();
    const cuda::Event a = pool.acquire();
    const cuda::Event b = pool.acquire();
    pool.release(a);
    pool.release(b);
    ASSERT_EQ(pool.pooled_count(), 2u);

    pool.shutdown();
    EXPECT_EQ(pool.pooled_count(), 0u);
    EXPECT_EQ(cuda::event_query(a), Status::InvalidResourceHandle);
    EXPECT_EQ(cuda::event_query(b), Status::InvalidResourceHandle);
    (void)cuda::get_last_error();

    const std::uint64_t created = pool.stats().created.load();
    const cuda::Event fresh = pool.acquire();
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(pool.stats().created.load(), created + 1);
    pool.release(fresh);
    EXPECT_EQ(pool.pooled_count(), 0u);
    EXPECT_EQ(cuda::event_query(fresh), Status::InvalidResourceHandle);
    (void)cuda::get_last_error();

    pool.shutdown();  // a second shutdown does nothing
    EXPECT_EQ(pool.pooled_count(), 0u);
    EXPECT_EQ(cuda::peek_at_last_error(), Status::Success);
}

}  // namespace
