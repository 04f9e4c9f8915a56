#include "core/cuda/size_bucketed_pool.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/cuda/runtime/device_runtime.hpp"

namespace vnh::core {
namespace {

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;
constexpr std::uint64_t GiB = 1024 * MiB;

TEST(BucketSizingTest, RoundingAndIndexTable) {
    struct Case {
        std::uint64_t bytes;
        std::uint64_t rounded;
        std::uint64_t index;
    };
    const Case cases[] = {
        {1, 256 * KiB, 0},
        {256 * KiB, 256 * KiB, 0},
        {256 * KiB + 1, 512 * KiB, 1},
        {768 * KiB, 768 * KiB, 2},
        {1 * MiB, 1 * MiB, 3},
        {1 * MiB + 1, 2 * MiB, 5},
        {16 * MiB, 16 * MiB, 19},
        {16 * MiB + 1, 32 * MiB, 21},
        {200 * MiB, 208 * MiB, 32},
        {256 * MiB, 256 * MiB, 35},
        {256 * MiB + 1, 320 * MiB, 37},
        {1 * GiB, 1 * GiB, 48},
        {1 * GiB + 1, 1 * GiB + 256 * MiB, 49},
        {8 * GiB, 8 * GiB, 76},
        {8 * GiB + 1, 9 * GiB, 77},
        {16 * GiB, 16 * GiB, 84},
        {59 * GiB, 59 * GiB, 127},
        {59 * GiB + 1, 60 * GiB, 128},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(round_bucket_size(c.bytes), c.rounded) << c.bytes;
        EXPECT_EQ(bucket_index(c.bytes), c.index) << c.bytes;
    }
}

TEST(BucketSizingTest, UnusedIndicesAndHugeRequests) {
    // Each class starts just past the previous one's top, so 4, 20 and 36 never occur.
    for (std::uint64_t bytes = 1 * MiB; bytes <= 1 * GiB; bytes += 256 * KiB) {
        const std::uint64_t index = bucket_index(bytes);
        EXPECT_NE(index, 4u);
        EXPECT_NE(index, 20u);
        EXPECT_NE(index, 36u);
    }
    EXPECT_GE(bucket_index(UINT64_MAX), kBucketCount);
    EXPECT_EQ(round_bucket_size(UINT64_MAX), UINT64_MAX);
}

TEST(BucketSizingTest, EntryLimitTable) {
    struct Case {
        std::uint64_t rounded;
        std::size_t limit;
    };
    const Case cases[] = {
        {256 * KiB, 4}, {16 * MiB, 4}, {32 * MiB, 3}, {64 * MiB, 3}, {80 * MiB, 2},
        {256 * MiB, 2}, {320 * MiB, 1}, {16 * GiB, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bucket_entry_limit(c.rounded), c.limit) << c.rounded;
    }
}

TEST(BucketSizingTest, CacheBudgetTable) {
    struct Case {
        std::uint64_t total;
        std::uint64_t budget;
    };
    const Case cases[] = {
        {0, 256 * MiB},
        {1 * GiB, 64 * MiB},
        {6 * GiB, 64 * MiB},
        {6 * GiB + 96, 64 * MiB + 1},
        {8 * GiB, 89478485},
        {12 * GiB, 128 * MiB},
        {24 * GiB, 256 * MiB},
        {80 * GiB, 256 * MiB},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cache_budget_for_total_memory(c.total), c.budget) << c.total;
    }
}

// Works on the process-wide cache with blocks from the stream-ordered allocator and
// leaves both as it found them.
class SizeBucketedPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_capacity_ = cuda::testing::set_device_capacity(64 * GiB);
        pool().reset_for_testing();
        pool().set_cache_budget_for_testing(256 * MiB);
        ASSERT_EQ(cuda::stream_create(&a_), cuda::Status::Success);
        ASSERT_EQ(cuda::stream_create(&b_), cuda::Status::Success);
    }

    void TearDown() override {
        cuda::testing::release_stream(a_);
        cuda::testing::release_stream(b_);
        pool().reset_for_testing();
        cuda::device_synchronize();
        cuda::stream_destroy(a_);
        cuda::stream_destroy(b_);
        cuda::testing::set_device_capacity(saved_capacity_);
    }

    static SizeBucketedPool& pool() { return SizeBucketedPool::instance(); }

    // A block as the memory pool would allocate it on a miss.
    static void* fresh_block(std::uint64_t bytes, cuda::Stream stream) {
        void* ptr = nullptr;
        EXPECT_EQ(cuda::malloc_async(&ptr, round_bucket_size(bytes), stream), cuda::Status::Success);
        pool().note_fresh_block(bytes);
        return ptr;
    }

    std::size_t saved_capacity_ = 0;
    cuda::Stream a_ = nullptr;
    cuda::Stream b_ = nullptr;
};

TEST_F(SizeBucketedPoolTest, FreedBlockIsHandedOutAgain) {
    EXPECT_EQ(pool().allocate(1 * MiB, a_), nullptr);
    void* block = fresh_block(1 * MiB, a_);
    ASSERT_TRUE(pool().cache_free(block, 1 * MiB, a_));
    EXPECT_EQ(pool().cached_bytes(), 1 * MiB);

    EXPECT_EQ(pool().allocate(1000 * KiB, a_), block);
    const auto figures = pool().bucket_figures(3);
    EXPECT_EQ(figures.hits, 1u);
    EXPECT_EQ(figures.misses, 1u);
    EXPECT_EQ(figures.block_size, 1 * MiB);
    EXPECT_EQ(figures.entries, 0u);
    EXPECT_GT(figures.last_use, 0u);
    EXPECT_EQ(pool().cached_bytes(), 0u);
    EXPECT_EQ(pool().live_waste_bytes(), 24 * KiB);
    pool().deallocate(block, 1000 * KiB, a_);
    EXPECT_EQ(pool().live_waste_bytes(), 0u);
}

TEST_F(SizeBucketedPoolTest, PrefersTheNewestBlockOfTheRequestingStream) {
    void* first_a = fresh_block(2 * MiB, a_);
    void* only_b = fresh_block(2 * MiB, b_);
    void* second_a = fresh_block(2 * MiB, a_);
    pool().cache_free(first_a, 2 * MiB, a_);
    pool().cache_free(only_b, 2 * MiB, b_);
    pool().cache_free(second_a, 2 * MiB, a_);

    EXPECT_EQ(pool().allocate(2 * MiB, b_), only_b);
    EXPECT_EQ(pool().allocate(2 * MiB, a_), second_a);
    // None of b's left: the newest of any stream.
    EXPECT_EQ(pool().allocate(2 * MiB, b_), first_a);
    for (void* block : {first_a, only_b, second_a}) {
        pool().deallocate(block, 2 * MiB, nullptr);
    }
}

TEST_F(SizeBucketedPoolTest, BlockFromAnotherStreamWaitsForThatStream) {
    void* block = fresh_block(4 * MiB, a_);
    ASSERT_EQ(cuda::testing::hold_stream(a_), cuda::Status::Success);
    pool().cache_free(block, 4 * MiB, a_);

    EXPECT_EQ(pool().allocate(4 * MiB, b_), block);
    // b's work now comes after a's unfinished work on the block.
    EXPECT_EQ(cuda::stream_query(b_), cuda::Status::NotReady);
    cuda::testing::release_stream(a_);
    EXPECT_EQ(cuda::stream_query(b_), cuda::Status::Success);
    pool().deallocate(block, 4 * MiB, b_);
}

TEST_F(SizeBucketedPoolTest, LargeBlockIsOnProbationUntilItsSizeRepeats) {
    // 200 MiB rounds to 208 MiB, more than half the 256 MiB budget.
    EXPECT_EQ(pool().allocate(200 * MiB, a_), nullptr);
    void* first = fresh_block(200 * MiB, a_);
    EXPECT_TRUE(pool().cache_free(first, 200 * MiB, a_));
    EXPECT_EQ(pool().bucket_figures(32).entries, 0u);
    EXPECT_EQ(pool().cached_bytes(), 0u);

    EXPECT_EQ(pool().allocate(200 * MiB, a_), nullptr);
    void* second = fresh_block(200 * MiB, a_);
    EXPECT_TRUE(pool().cache_free(second, 200 * MiB, a_));
    EXPECT_EQ(pool().bucket_figures(32).entries, 1u);
    EXPECT_EQ(pool().cached_bytes(), 208 * MiB);
}

TEST_F(SizeBucketedPoolTest, FullBucketEvictsItsOldestEntry) {
    std::vector<void*> blocks;
    for (int i = 0; i < 5; ++i) {
        blocks.push_back(fresh_block(1 * MiB, a_));
    }
    for (void* block : blocks) {
        pool().cache_free(block, 1 * MiB, a_);
    }
    EXPECT_EQ(pool().bucket_figures(3).entries, 4u);
    EXPECT_EQ(pool().cached_bytes(), 4 * MiB);
    // Newest first; the first block freed is gone.
    for (int i = 4; i >= 1; --i) {
        EXPECT_EQ(pool().allocate(1 * MiB, a_), blocks[static_cast<std::size_t>(i)]);
    }
    EXPECT_EQ(pool().allocate(1 * MiB, a_), nullptr);
    for (int i = 1; i <= 4; ++i) {
        pool().deallocate(blocks[static_cast<std::size_t>(i)], 1 * MiB, a_);
    }
}

TEST_F(SizeBucketedPoolTest, TrainingCapsTheBudgetAndEvictsDownToIt) {
    std::vector<void*> blocks;
    for (int i = 0; i < 4; ++i) {
        blocks.push_back(fresh_block(16 * MiB, a_));
    }
    for (void* block : blocks) {
        pool().cache_free(block, 16 * MiB, a_);
    }
    EXPECT_EQ(pool().cached_bytes(), 64 * MiB);
    EXPECT_EQ(pool().current_cache_budget(), 256 * MiB);

    pool().set_training_active(true);
    EXPECT_EQ(pool().current_cache_budget(), 48 * MiB);
    EXPECT_EQ(pool().cached_bytes(), 48 * MiB);
    EXPECT_EQ(pool().bucket_figures(19).entries, 3u);

    pool().set_training_active(false);
    EXPECT_EQ(pool().current_cache_budget(), 256 * MiB);
}

TEST_F(SizeBucketedPoolTest, BudgetEvictsNeverReusedLargestBlocksFirst) {
    pool().set_cache_budget_for_testing(8 * MiB);
    void* one = fresh_block(1 * MiB, a_);
    void* two = fresh_block(2 * MiB, a_);
    void* three = fresh_block(3 * MiB, a_);
    pool().cache_free(one, 1 * MiB, a_);
    pool().cache_free(two, 2 * MiB, a_);
    // A hit makes the 1 MiB bucket the most recently used.
    ASSERT_EQ(pool().allocate(1 * MiB, a_), one);
    pool().cache_free(one, 1 * MiB, a_);
    pool().cache_free(three, 3 * MiB, a_);
    EXPECT_EQ(pool().cached_bytes(), 6 * MiB);

    // Of the two never-reused buckets the larger block goes first.
    pool().set_cache_budget_for_testing(4 * MiB);
    pool().enforce_cache_budget();
    EXPECT_EQ(pool().cached_bytes(), 3 * MiB);
    EXPECT_EQ(pool().bucket_figures(6).entries, 0u);
    EXPECT_EQ(pool().bucket_figures(5).entries, 1u);
    EXPECT_EQ(pool().bucket_figures(3).entries, 1u);

    // Then the other never-reused one, leaving the recently used block.
    pool().set_cache_budget_for_testing(1 * MiB);
    pool().enforce_cache_budget();
    EXPECT_EQ(pool().cached_bytes(), 1 * MiB);
    EXPECT_EQ(pool().bucket_figures(5).entries, 0u);
    EXPECT_EQ(pool().bucket_figures(3).entries, 1u);
}

TEST_F(SizeBucketedPoolTest, BudgetFollowsTheDeviceMemory) {
    cuda::testing::set_device_capacity(8 * GiB);
    pool().set_cache_budget_for_testing(0);
    EXPECT_EQ(pool().current_cache_budget(), 89478485u);
    // Computed once: a later change of the device does not move it.
    cuda::testing::set_device_capacity(24 * GiB);
    EXPECT_EQ(pool().current_cache_budget(), 89478485u);
    pool().set_training_active(true);
    EXPECT_EQ(pool().current_cache_budget(), 48 * MiB);
}

TEST_F(SizeBucketedPoolTest, TrimFreesEveryCachedBlock) {
    void* small = fresh_block(300 * KiB, a_);
    void* large = fresh_block(40 * MiB, b_);
    pool().cache_free(small, 300 * KiB, a_);
    pool().cache_free(large, 40 * MiB, b_);
    EXPECT_EQ(pool().cached_bytes(), 512 * KiB + 48 * MiB);

    pool().trim_cache();
    EXPECT_EQ(pool().cached_bytes(), 0u);
    EXPECT_EQ(pool().bucket_figures(1).entries, 0u);
    EXPECT_EQ(pool().bucket_figures(22).entries, 0u);
    EXPECT_EQ(pool().allocate(300 * KiB, a_), nullptr);
}

TEST_F(SizeBucketedPoolTest, LiveWasteFollowsBlocksInAndOut) {
    void* block = fresh_block(256 * KiB + 1, a_);
    EXPECT_EQ(pool().live_waste_bytes(), 262143u);
    pool().cache_free(block, 256 * KiB + 1, a_);
    EXPECT_EQ(pool().live_waste_bytes(), 0u);
    ASSERT_EQ(pool().allocate(300 * KiB, a_), block);
    EXPECT_EQ(pool().live_waste_bytes(), 512 * KiB - 300 * KiB);
    pool().note_uncached_free(300 * KiB);
    EXPECT_EQ(pool().live_waste_bytes(), 0u);
    cuda::free_async(block, a_);
}

TEST_F(SizeBucketedPoolTest, SizesBeyondTheBucketsAreDeclined) {
    EXPECT_EQ(pool().allocate(60 * GiB, a_), nullptr);
    int marker = 0;
    EXPECT_FALSE(pool().cache_free(&marker, 60 * GiB, a_));
    EXPECT_EQ(pool().cached_bytes(), 0u);
}

TEST_F(SizeBucketedPoolTest, ReassignedAndForgottenStreams) {
    void* block = fresh_block(1 * MiB, a_);
    pool().cache_free(block, 1 * MiB, a_);
    pool().forget_stream(a_);
    // The entry now belongs to the legacy stream: a held a_ does not hold b_ back.
    ASSERT_EQ(cuda::testing::hold_stream(a_), cuda::Status::Success);
    EXPECT_EQ(pool().allocate(1 * MiB, b_), block);
    EXPECT_EQ(cuda::stream_query(b_), cuda::Status::Success);
    cuda::testing::release_stream(a_);

    pool().cache_free(block, 1 * MiB, b_);
    pool().reassign_cached_streams(a_);
    ASSERT_EQ(cuda::testing::hold_stream(a_), cuda::Status::Success);
    EXPECT_EQ(pool().allocate(1 * MiB, b_), block);
    EXPECT_EQ(cuda::stream_query(b_), cuda::Status::NotReady);
    cuda::testing::release_stream(a_);
    pool().deallocate(block, 1 * MiB, b_);
}

} // namespace
} // namespace vnh::core
