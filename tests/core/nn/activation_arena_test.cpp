#include "core/nn/activation_arena.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <thread>
#include <utility>
#include <vector>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/cuda/allocation_failure.hpp"
#include "core/cuda/memory_pool.hpp"
#include "core/cuda/size_bucketed_pool.hpp"

namespace vnh::core::nn {
namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

CudaMemoryPool& pool() {
    return CudaMemoryPool::instance();
}

std::uint64_t offset_of(const ActivationArena& arena, const void* ptr) {
    return static_cast<std::uint64_t>(static_cast<const std::byte*>(ptr) - static_cast<const std::byte*>(arena.base()));
}

// Runs one pass of the given requests; the pointers, null for misses.
std::vector<void*> run_pass(ActivationArena& arena, cuda::Stream stream, std::initializer_list<std::uint64_t> sizes) {
    arena.begin(stream);
    std::vector<void*> out;
    for (const std::uint64_t bytes : sizes) {
        out.push_back(arena.try_alloc(bytes));
    }
    arena.end();
    return out;
}

class ActivationArenaTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(cuda::stream_create(&stream_), cuda::Status::Success);
        live_before_ = pool().live_allocation_count();
        ActivationArena::bind(nullptr);
    }

    void TearDown() override {
        ActivationArena::bind(nullptr);
        EXPECT_EQ(pool().live_allocation_count(), live_before_);
        pool().release_stream(stream_);
        cuda::stream_destroy(stream_);
        (void)cuda::get_last_error();
    }

    cuda::Stream stream_ = nullptr;
    std::size_t live_before_ = 0;
};

TEST_F(ActivationArenaTest, DefaultArenaIsEmpty) {
    const ActivationArena arena;
    EXPECT_EQ(arena.high_water(), 0u);
    EXPECT_EQ(arena.capacity(), 0u);
    EXPECT_EQ(arena.mark(), 0u);
    EXPECT_EQ(arena.owner(), nullptr);
    EXPECT_EQ(arena.base(), nullptr);
    EXPECT_EQ(arena.stream(), nullptr);
    EXPECT_EQ(ActivationArena::current(), nullptr);
}

TEST_F(ActivationArenaTest, FirstPassMeasuresAndTheSecondFits) {
    ActivationArena arena;
    const auto first = run_pass(arena, stream_, {100, 300, 1});
    EXPECT_EQ(first, (std::vector<void*>{nullptr, nullptr, nullptr}));
    EXPECT_EQ(arena.high_water(), 1024u);
    EXPECT_EQ(arena.capacity(), 1024u);
    ASSERT_NE(arena.owner(), nullptr);
    EXPECT_EQ(arena.owner().get(), arena.base());

    const auto second = run_pass(arena, stream_, {100, 300, 1});
    ASSERT_EQ(second.size(), 3u);
    EXPECT_EQ(offset_of(arena, second[0]), 0u);
    EXPECT_EQ(offset_of(arena, second[1]), 256u);
    EXPECT_EQ(offset_of(arena, second[2]), 768u);
    EXPECT_EQ(arena.capacity(), 1024u);
}

TEST_F(ActivationArenaTest, CommittedSizeOfOnePass) {
    struct Case {
        std::initializer_list<std::uint64_t> requests;
        std::uint64_t committed;
    };
    const Case cases[] = {
        {{1000}, 1024},
        {{100}, 256},
        {{50, 50}, 512},
        {{256, 256}, 512},
        {{0}, 0},
        {{0, 0, 0}, 0},
        {{1 * MiB + 1}, 1 * MiB + 256},
    };
    for (const Case& c : cases) {
        ActivationArena arena;
        run_pass(arena, stream_, c.requests);
        EXPECT_EQ(arena.capacity(), c.committed);
        EXPECT_EQ(arena.high_water(), c.committed);
        EXPECT_EQ(arena.owner() != nullptr, c.committed != 0);
    }
}

TEST_F(ActivationArenaTest, ZeroBytesChangeNothing) {
    ActivationArena arena;
    arena.begin(stream_);
    EXPECT_EQ(arena.try_alloc(1000), nullptr);
    EXPECT_EQ(arena.mark(), 1024u);
    EXPECT_EQ(arena.try_alloc(0), nullptr);
    EXPECT_EQ(arena.mark(), 1024u);
    EXPECT_EQ(arena.high_water(), 1024u);
    arena.end();
}

TEST_F(ActivationArenaTest, AMissFailsTheRestOfThePassAndGrowsTheBlock) {
    ActivationArena arena;
    run_pass(arena, stream_, {4096});
    ASSERT_EQ(arena.capacity(), 4096u);
    const void* old_base = arena.base();

    arena.begin(stream_);
    void* fits = arena.try_alloc(4000);
    EXPECT_EQ(fits, arena.base());
    EXPECT_EQ(arena.mark(), 4096u);
    EXPECT_EQ(arena.try_alloc(96), nullptr);
    EXPECT_EQ(arena.high_water(), 4352u);
    EXPECT_EQ(arena.try_alloc(1), nullptr);  // still past the end
    EXPECT_EQ(arena.high_water(), 4608u);
    arena.end();
    EXPECT_EQ(arena.capacity(), 4608u);
    EXPECT_EQ(arena.mark(), 0u);
    EXPECT_NE(arena.base(), old_base);
    EXPECT_FALSE(pool().find_allocation(old_base).has_value());
}

TEST_F(ActivationArenaTest, RewindHandsTheSameBytesOutAgain) {
    ActivationArena arena;
    run_pass(arena, stream_, {512, 1024});
    arena.begin(stream_);
    void* first_stage = arena.try_alloc(512);
    const std::uint64_t mark = arena.mark();
    void* second_stage = arena.try_alloc(300);
    ASSERT_NE(second_stage, nullptr);
    arena.rewind(mark);
    EXPECT_EQ(arena.try_alloc(300), second_stage);
    arena.rewind(0);
    EXPECT_EQ(arena.try_alloc(1), first_stage);
    arena.end();
}

TEST_F(ActivationArenaTest, EndWithinCapacityNeitherTrimsNorAllocates) {
    ActivationArena arena;
    run_pass(arena, stream_, {2048});
    const std::shared_ptr<void> block = arena.owner();

    // A block cached by the bucket tier would be trimmed by a growing end.
    void* cached = pool().allocate(1 * MiB, stream_);
    pool().deallocate(cached, stream_);
    const std::uint64_t cached_bytes = SizeBucketedPool::instance().cached_bytes();
    ASSERT_GT(cached_bytes, 0u);
    const std::size_t live = pool().live_allocation_count();

    run_pass(arena, stream_, {1024, 1024});
    EXPECT_EQ(arena.owner(), block);
    EXPECT_EQ(pool().live_allocation_count(), live);
    EXPECT_EQ(SizeBucketedPool::instance().cached_bytes(), cached_bytes);

    // Growing trims the bucket cache first.
    run_pass(arena, stream_, {4096});
    EXPECT_NE(arena.owner(), block);
    EXPECT_EQ(SizeBucketedPool::instance().cached_bytes(), 0u);
}

TEST_F(ActivationArenaTest, CopiesShareTheBlock) {
    auto first = std::make_unique<ActivationArena>();
    run_pass(*first, stream_, {300});
    ActivationArena second(*first);
    EXPECT_EQ(second.owner(), first->owner());
    EXPECT_EQ(second.base(), first->base());
    EXPECT_EQ(second.capacity(), 512u);
    EXPECT_EQ(second.high_water(), 512u);
    EXPECT_EQ(second.stream(), stream_);
    const void* block = first->base();

    first.reset();
    EXPECT_TRUE(pool().find_allocation(block).has_value());
    EXPECT_EQ(second.owner().use_count(), 2);  // the arena and the copy just returned

    ActivationArena assigned;
    assigned = second;
    EXPECT_EQ(assigned.owner(), second.owner());
    second = ActivationArena();
    EXPECT_TRUE(pool().find_allocation(block).has_value());
    assigned = ActivationArena();
    EXPECT_FALSE(pool().find_allocation(block).has_value());
}

TEST_F(ActivationArenaTest, MovesTakeTheOwnerAndLeaveTheSizes) {
    ActivationArena source;
    run_pass(source, stream_, {700});
    const std::shared_ptr<void> block = source.owner();

    ActivationArena moved(std::move(source));
    EXPECT_EQ(moved.owner(), block);
    EXPECT_EQ(source.owner(), nullptr);  // NOLINT(bugprone-use-after-move): a moved-from arena keeps its sizes
    EXPECT_EQ(source.capacity(), 768u);
    EXPECT_EQ(source.high_water(), 768u);
    EXPECT_EQ(source.base(), block.get());

    ActivationArena target;
    target = std::move(moved);
    EXPECT_EQ(target.owner(), block);
    EXPECT_EQ(moved.owner(), nullptr);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(moved.capacity(), 768u);
}

TEST_F(ActivationArenaTest, BlockGoesBackOnItsStreamWhenTheLastHolderLetsGo) {
    cuda::Stream other = nullptr;
    ASSERT_EQ(cuda::stream_create(&other), cuda::Status::Success);
    {
        ActivationArena arena;
        run_pass(arena, stream_, {4096});
        const void* block = arena.base();
        auto info = pool().find_allocation(block);
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->owner_stream, stream_);
        EXPECT_EQ(info->bytes, 4096u);

        // A cut-out keeps the block alive across a growth on another stream.
        std::shared_ptr<void> cut_out = arena.owner();
        run_pass(arena, other, {8192});
        EXPECT_NE(arena.base(), block);
        EXPECT_TRUE(pool().find_allocation(block).has_value());
        const auto grown = pool().find_allocation(arena.base());
        ASSERT_TRUE(grown.has_value());
        EXPECT_EQ(grown->owner_stream, other);
        cut_out.reset();
        EXPECT_FALSE(pool().find_allocation(block).has_value());
    }
    pool().release_stream(other);
    cuda::stream_destroy(other);
}

TEST_F(ActivationArenaTest, FailedGrowthKeepsBlockAndHighWater) {
    ActivationArena arena;
    run_pass(arena, stream_, {1024});
    const std::shared_ptr<void> block = arena.owner();

    const std::size_t saved = cuda::testing::set_device_capacity(cuda::testing::device_bytes_in_use() + 1 * MiB);
    arena.begin(stream_);
    EXPECT_EQ(arena.try_alloc(64 * MiB), nullptr);
    EXPECT_THROW(arena.end(), MemoryAllocationError);
    EXPECT_EQ(arena.owner(), block);
    EXPECT_EQ(arena.capacity(), 1024u);
    EXPECT_EQ(arena.high_water(), 64 * MiB);
    cuda::testing::set_device_capacity(saved);
    (void)cuda::get_last_error();

    arena.end();  // tries again
    EXPECT_EQ(arena.capacity(), 64 * MiB);
}

TEST_F(ActivationArenaTest, GuardsNestAndRestore) {
    ActivationArena outer;
    ActivationArena inner;
    ActivationArena before;
    ActivationArena::bind(&before);
    {
        ActivationArenaGuard outer_guard(outer);
        EXPECT_EQ(ActivationArena::current(), &outer);
        {
            ActivationArenaGuard inner_guard(inner);
            EXPECT_EQ(ActivationArena::current(), &inner);
        }
        EXPECT_EQ(ActivationArena::current(), &outer);
    }
    EXPECT_EQ(ActivationArena::current(), &before);
    ActivationArena::bind(nullptr);
    EXPECT_EQ(ActivationArena::current(), nullptr);
}

TEST_F(ActivationArenaTest, BindingIsPerThread) {
    ActivationArena arena;
    ActivationArenaGuard guard(arena);
    ActivationArena* seen_elsewhere = &arena;
    ActivationArena other;
    ActivationArena* bound_elsewhere = nullptr;
    std::thread([&] {
        seen_elsewhere = ActivationArena::current();
        ActivationArenaGuard other_guard(other);
        bound_elsewhere = ActivationArena::current();
    }).join();
    EXPECT_EQ(seen_elsewhere, nullptr);
    EXPECT_EQ(bound_elsewhere, &other);
    EXPECT_EQ(ActivationArena::current(), &arena);
}

TEST_F(ActivationArenaTest, TakeBytesUsesTheBoundArena) {
    EXPECT_EQ(take_activation_arena_bytes(512).ptr, nullptr);

    ActivationArena arena;
    run_pass(arena, stream_, {1024});
    ActivationArenaGuard guard(arena);
    arena.begin(stream_);

    ArenaAllocation a = take_activation_arena_bytes(512);
    EXPECT_EQ(a.ptr, arena.base());
    EXPECT_EQ(a.owner, arena.owner());
    ArenaAllocation zero = take_activation_arena_bytes(0);
    EXPECT_EQ(zero.ptr, nullptr);
    EXPECT_EQ(zero.owner, nullptr);
    ArenaAllocation b = take_activation_arena_bytes(512);
    EXPECT_EQ(offset_of(arena, b.ptr), 512u);
    ArenaAllocation miss = take_activation_arena_bytes(1);
    EXPECT_EQ(miss.ptr, nullptr);
    EXPECT_EQ(miss.owner, nullptr);

    // Held cut-outs keep the first block after the arena grows.
    const void* first_block = arena.base();
    arena.end();
    EXPECT_NE(arena.base(), first_block);
    EXPECT_TRUE(pool().find_allocation(first_block).has_value());
    a = {};
    b = {};
    EXPECT_FALSE(pool().find_allocation(first_block).has_value());
}

TEST_F(ActivationArenaTest, AbsurdRequestsSaturateInsteadOfWrapping) {
    ActivationArena arena;
    run_pass(arena, stream_, {256});
    arena.begin(stream_);
    EXPECT_EQ(arena.try_alloc(~std::uint64_t{0}), nullptr);
    EXPECT_EQ(arena.try_alloc(~std::uint64_t{0}), nullptr);
    EXPECT_EQ(arena.try_alloc(1), nullptr);
    EXPECT_EQ(arena.high_water(), ~std::uint64_t{0} & ~std::uint64_t{255});
    arena.rewind(0);
    EXPECT_EQ(arena.try_alloc(1), arena.base());
}

}  // namespace
}  // namespace vnh::core::nn
