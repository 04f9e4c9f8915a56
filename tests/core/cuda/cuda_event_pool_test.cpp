#include "core/cuda/cuda_event_pool.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "core/cuda_diagnostics.hpp"
#include "core/cuda_test_log.hpp"

namespace {

using namespace vnh;
using vnh::core::CudaEventPool;
using vnh::cuda::Status;

// Events the pool already holds (from earlier tests in this process) are handed back
// to the runtime, so each test starts from an empty free list.
void drain(CudaEventPool& pool) {
    std::vector<cuda::Event> held;
    while (pool.pooled_count() > 0) {
        held.push_back(pool.acquire());
    }
    for (cuda::Event event : held) {
        ASSERT_EQ(cuda::event_destroy(event), Status::Success);
    }
}

class CudaEventPoolTest : public ::testing::Test {
protected:
    void SetUp() override { drain(pool); }
    void TearDown() override { core::set_cuda_event_acquire_failure_for_testing(false); }

    CudaEventPool& pool = CudaEventPool::instance();
};

TEST_F(CudaEventPoolTest, InstanceIsOneObject) { EXPECT_EQ(&CudaEventPool::instance(), &pool); }

TEST_F(CudaEventPoolTest, ReleasedEventIsReusedLastInFirstOut) {
    const std::uint64_t created = pool.stats().created.load();
    const std::uint64_t reused = pool.stats().reused.load();

    const cuda::Event first = pool.acquire();
    const cuda::Event second = pool.acquire();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(pool.stats().created.load(), created + 2);

    pool.release(first);
    pool.release(second);
    EXPECT_EQ(pool.pooled_count(), 2u);
    EXPECT_EQ(pool.acquire(), second);
    EXPECT_EQ(pool.acquire(), first);
    EXPECT_EQ(pool.stats().reused.load(), reused + 2);
    EXPECT_EQ(pool.stats().created.load(), created + 2);

    // A pooled event still works for ordering.
    EXPECT_EQ(cuda::event_record(first, nullptr), Status::Success);
    EXPECT_EQ(cuda::event_query(first), Status::Success);
    pool.release(first);
    pool.release(second);
}

TEST_F(CudaEventPoolTest, ReleasingNullIsIgnored) {
    pool.release(nullptr);
    EXPECT_EQ(pool.pooled_count(), 0u);
}

TEST_F(CudaEventPoolTest, FreeListIsCappedAt512) {
    EXPECT_EQ(CudaEventPool::MAX_POOL_SIZE, 512u);
    std::vector<cuda::Event> events(600);
    for (cuda::Event& event : events) {
        ASSERT_EQ(cuda::event_create_with_flags(&event, cuda::event_disable_timing), Status::Success);
    }
    for (cuda::Event event : events) {
        pool.release(event);
    }
    EXPECT_EQ(pool.pooled_count(), 512u);
    // The first 512 were pooled; the other 88 were destroyed.
    int destroyed = 0;
    for (cuda::Event event : events) {
        if (cuda::event_query(event) == Status::InvalidResourceHandle) {
            ++destroyed;
        }
    }
    (void)cuda::get_last_error();
    EXPECT_EQ(destroyed, 88);
    for (std::size_t i = 0; i < 512; ++i) {
        EXPECT_EQ(cuda::event_query(events[i]), Status::Success) << i;
    }
    drain(pool);
}

TEST_F(CudaEventPoolTest, AcquireFailureHookReturnsNullWithoutCuda) {
    const cuda::Event pooled = pool.acquire();
    pool.release(pooled);
    const std::uint64_t created = pool.stats().created.load();
    const std::uint64_t reused = pool.stats().reused.load();

    core::set_cuda_event_acquire_failure_for_testing(true);
    EXPECT_EQ(pool.acquire(), nullptr);
    EXPECT_EQ(pool.pooled_count(), 1u);  // the pooled event was not taken
    EXPECT_EQ(pool.stats().created.load(), created);
    EXPECT_EQ(pool.stats().reused.load(), reused);

    core::set_cuda_event_acquire_failure_for_testing(false);
    EXPECT_EQ(pool.acquire(), pooled);
    pool.release(pooled);
}

TEST_F(CudaEventPoolTest, FailedDestroyOnReleaseIsReportedNeverThrownAndCleared) {
    testing_support::LogCapture log;
    core::reset_cuda_diagnostics_for_testing();
    cuda::Event stale = nullptr;
    ASSERT_EQ(cuda::event_create(&stale), Status::Success);
    ASSERT_EQ(cuda::event_destroy(stale), Status::Success);
    std::vector<cuda::Event> fill;
    for (std::uint64_t i = 0; i < CudaEventPool::MAX_POOL_SIZE; ++i) {
        fill.push_back(pool.acquire());
    }
    for (cuda::Event e : fill) {
        pool.release(e);
    }
    EXPECT_NO_THROW(pool.release(stale));  // pool full: destroyed, and the destroy fails
    EXPECT_EQ(cuda::peek_at_last_error(), Status::Success);
    const auto reports = log.cuda_reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("Failed expression: cudaEventDestroy(tensor event pool release)\n"), std::string::npos);
    EXPECT_NE(reports[0].find("Error: cudaErrorInvalidResourceHandle (400): invalid resource handle\n"),
              std::string::npos);
    drain(pool);
}

}  // namespace
