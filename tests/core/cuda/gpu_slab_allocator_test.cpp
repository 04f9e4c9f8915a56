#include "core/cuda/gpu_slab_allocator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/allocation_counters.hpp"
#include "core/cuda/runtime/device_runtime.hpp"
#include "core/log_capture.hpp"

namespace vnh::core {
namespace {

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;

TEST(SlabSizingTest, SizeClassTable) {
    struct Case {
        std::uint64_t bytes;
        int size_class;
    };
    const Case cases[] = {
        {0, -1},    {1, 0},          {256, 0},         {257, 1},          {512, 1},
        {513, 2},   {4 * KiB, 4},    {4 * KiB + 1, 5}, {64 * KiB, 8},     {128 * KiB + 1, 10},
        {256 * KiB, 10}, {256 * KiB + 1, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(slab_size_class(c.bytes), c.size_class) << c.bytes;
    }
}

TEST(SlabSizingTest, SlabGeometryTable) {
    struct Case {
        int size_class;
        std::uint64_t block;
        std::uint64_t slab;
        std::uint64_t blocks;
    };
    const Case cases[] = {
        {0, 256, 256 * KiB, 1024},       {1, 512, 512 * KiB, 1024},       {2, 1 * KiB, 1 * MiB, 1024},
        {3, 2 * KiB, 2 * MiB, 1024},     {4, 4 * KiB, 4 * MiB, 1024},     {5, 8 * KiB, 8 * MiB, 1024},
        {6, 16 * KiB, 8 * MiB, 512},     {7, 32 * KiB, 8 * MiB, 256},     {8, 64 * KiB, 8 * MiB, 128},
        {9, 128 * KiB, 8 * MiB, 64},     {10, 256 * KiB, 8 * MiB, 32},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(slab_block_bytes(c.size_class), c.block) << c.size_class;
        EXPECT_EQ(slab_bytes(c.size_class), c.slab) << c.size_class;
        EXPECT_EQ(slab_blocks(c.size_class), c.blocks) << c.size_class;
    }
}

// Works on the process-wide allocator; every test returns its blocks, so reclaiming at
// the end leaves no slab behind.
class GpuSlabAllocatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(slabs().enabled());
        slabs().merge_stream_lists();
        slabs().reclaim_empty_slabs();
        ASSERT_EQ(slabs().slab_count(), 0u);
        ASSERT_EQ(cuda::stream_create(&a_), cuda::Status::Success);
        ASSERT_EQ(cuda::stream_create(&b_), cuda::Status::Success);
    }

    void TearDown() override {
        cuda::testing::release_stream(a_);
        cuda::testing::release_stream(b_);
        slabs().merge_stream_lists();
        slabs().reclaim_empty_slabs();
        EXPECT_EQ(slabs().slab_count(), 0u);
        EXPECT_EQ(slabs().reserved_bytes(), 0u);
        cuda::stream_destroy(a_);
        cuda::stream_destroy(b_);
    }

    static GPUSlabAllocator& slabs() { return GPUSlabAllocator::instance(); }

    cuda::Stream a_ = nullptr;
    cuda::Stream b_ = nullptr;
};

TEST_F(GpuSlabAllocatorTest, FreshSlabHandsOutItsHighestBlockFirst) {
    const std::uint64_t slabs_before = alloc_counter::site_count(alloc_counter::Site::Slab);
    void* first = slabs().allocate(200, a_);
    void* second = slabs().allocate(1, a_);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(static_cast<char*>(first) - static_cast<char*>(second), 256);
    EXPECT_EQ(slabs().slab_count(), 1u);
    EXPECT_EQ(slabs().reserved_bytes(), 256 * KiB);
    EXPECT_EQ(slabs().free_count(0), 1022u);
    EXPECT_EQ(alloc_counter::site_count(alloc_counter::Site::Slab), slabs_before + 1);

    cuda::PointerAttributes attributes;
    ASSERT_EQ(cuda::pointer_get_attributes(&attributes, first), cuda::Status::Success);
    EXPECT_EQ(attributes.type, cuda::MemoryType::Device);

    slabs().deallocate(first, 200, a_);
    slabs().deallocate(second, 1, a_);
}

TEST_F(GpuSlabAllocatorTest, FreedBlocksComeBackLastInFirstOutOnTheirStream) {
    void* x = slabs().allocate(64 * KiB, a_);
    void* y = slabs().allocate(64 * KiB, a_);
    void* z = slabs().allocate(64 * KiB, b_);
    slabs().deallocate(x, 64 * KiB, a_);
    slabs().deallocate(y, 64 * KiB, a_);
    slabs().deallocate(z, 64 * KiB, b_);

    EXPECT_EQ(slabs().allocate(64 * KiB, a_), y);
    EXPECT_EQ(slabs().allocate(64 * KiB, a_), x);
    EXPECT_EQ(slabs().allocate(64 * KiB, b_), z);
    EXPECT_EQ(slabs().slab_count(), 1u);
    for (void* block : {x, y, z}) {
        slabs().deallocate(block, 64 * KiB, a_);
    }
}

TEST_F(GpuSlabAllocatorTest, StolenBlockWaitsForItsLastStream) {
    // Take all 32 blocks of one 256 KiB slab, so that the shared list is empty.
    std::vector<void*> blocks;
    for (std::uint64_t i = 0; i < slab_blocks(10); ++i) {
        blocks.push_back(slabs().allocate(256 * KiB, a_));
    }
    ASSERT_EQ(slabs().free_count(10), 0u);
    ASSERT_EQ(cuda::testing::hold_stream(a_), cuda::Status::Success);
    slabs().deallocate(blocks.back(), 256 * KiB, a_);

    EXPECT_EQ(slabs().allocate(256 * KiB, b_), blocks.back());
    EXPECT_EQ(cuda::stream_query(b_), cuda::Status::NotReady);
    cuda::testing::release_stream(a_);
    EXPECT_EQ(cuda::stream_query(b_), cuda::Status::Success);
    EXPECT_EQ(slabs().slab_count(), 1u);
    for (void* block : blocks) {
        slabs().deallocate(block, 256 * KiB, a_);
    }
}

TEST_F(GpuSlabAllocatorTest, ReclaimKeepsASlabWithABlockInUse) {
    void* kept = slabs().allocate(2 * KiB, a_);
    void* returned = slabs().allocate(2 * KiB, a_);
    slabs().deallocate(returned, 2 * KiB, a_);

    slabs().reclaim_empty_slabs();
    EXPECT_EQ(slabs().slab_count(), 1u);
    EXPECT_EQ(slabs().reserved_bytes(), 2 * MiB);
    EXPECT_EQ(slabs().free_count(3), 1023u);

    testing::LogCapture log;
    slabs().deallocate(kept, 2 * KiB, b_);
    slabs().reclaim_empty_slabs();
    EXPECT_EQ(log.matching("GPUSlabAllocator: reclaimed 2097152 bytes of fully-empty slabs (0.00 MB still reserved)")
                  .size(),
              1u);
    EXPECT_EQ(slabs().slab_count(), 0u);
    EXPECT_EQ(slabs().reserved_bytes(), 0u);
    EXPECT_EQ(slabs().free_count(3), 0u);
}

TEST_F(GpuSlabAllocatorTest, ReleasedStreamListsBecomeShared) {
    void* block = slabs().allocate(8 * KiB, a_);
    slabs().deallocate(block, 8 * KiB, a_);
    slabs().release_stream(a_);
    // The shared list hands out its most recently appended block first.
    EXPECT_EQ(slabs().allocate(8 * KiB, b_), block);
    slabs().deallocate(block, 8 * KiB, b_);
}

TEST_F(GpuSlabAllocatorTest, RequestsOutsideTheClassesAreRefused) {
    EXPECT_EQ(slabs().allocate(0, a_), nullptr);
    EXPECT_EQ(slabs().allocate(256 * KiB + 1, a_), nullptr);
    EXPECT_EQ(slabs().slab_count(), 0u);
}

TEST_F(GpuSlabAllocatorTest, FailedSlabAllocationYieldsNull) {
    cuda::testing::fail_nth_allocation(1, cuda::testing::device_allocation);
    EXPECT_EQ(slabs().allocate(4 * KiB, a_), nullptr);
    EXPECT_EQ(slabs().slab_count(), 0u);
    EXPECT_EQ(cuda::peek_at_last_error(), cuda::Status::Success);
    void* block = slabs().allocate(4 * KiB, a_);
    EXPECT_NE(block, nullptr);
    slabs().deallocate(block, 4 * KiB, a_);
}

} // namespace
} // namespace vnh::core
