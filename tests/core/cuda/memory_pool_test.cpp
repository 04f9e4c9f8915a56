#include "core/cuda/memory_pool.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/allocation_counters.hpp"
#include "core/cuda/runtime/device_runtime.hpp"
#include "core/cuda/cuda_stream_context.hpp"
#include "core/cuda/gpu_slab_allocator.hpp"
#include "core/cuda/size_bucketed_pool.hpp"
#include "diagnostics/vram_profiler.hpp"
#include "core/log_capture.hpp"

namespace vnh::core {
namespace {

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;
constexpr std::uint64_t GiB = 1024 * MiB;

using diagnostics::VramProfiler;

// Uses the process-wide pool and its caches, and leaves them as it found them: every
// test returns what it allocated, and the caches are emptied around each test.
class CudaMemoryPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_capacity_ = cuda::testing::set_device_capacity(0);
        ASSERT_FALSE(pool().is_shut_down());
        ASSERT_TRUE(pool().slab_routing_enabled());
        reset_caches();
        ASSERT_EQ(cuda::stream_create(&a_), cuda::Status::Success);
        ASSERT_EQ(cuda::stream_create(&b_), cuda::Status::Success);
        live_before_ = pool().live_allocation_count();
    }

    void TearDown() override {
        cuda::testing::release_stream(a_);
        cuda::testing::release_stream(b_);
        EXPECT_EQ(pool().live_allocation_count(), live_before_);
        pool().release_stream(a_);
        pool().release_stream(b_);
        cuda::stream_destroy(a_);
        cuda::stream_destroy(b_);
        reset_caches();
        cuda::device_synchronize();
        cuda::testing::set_device_capacity(saved_capacity_);
        cuda::get_last_error();
    }

    static void reset_caches() {
        SizeBucketedPool::instance().reset_for_testing();
        SizeBucketedPool::instance().set_cache_budget_for_testing(256 * MiB);
        GPUSlabAllocator::instance().merge_stream_lists();
        GPUSlabAllocator::instance().reclaim_empty_slabs();
    }

    static CudaMemoryPool& pool() { return CudaMemoryPool::instance(); }

    std::size_t saved_capacity_ = 0;
    std::size_t live_before_ = 0;
    cuda::Stream a_ = nullptr;
    cuda::Stream b_ = nullptr;
};

TEST_F(CudaMemoryPoolTest, RoutesRequestsBySize) {
    cuda::testing::set_device_capacity(64 * GiB);
    struct Case {
        std::uint64_t bytes;
        AllocMethod method;
        std::uint64_t new_bucket_blocks;
        std::uint64_t waste;
    };
    const Case cases[] = {
        {1, AllocMethod::Slab, 0, 0},
        {256 * KiB, AllocMethod::Slab, 0, 0},
        {256 * KiB + 1, AllocMethod::Bucketed, 1, 262143},
        {4 * MiB, AllocMethod::Bucketed, 1, 0},
        {16 * GiB, AllocMethod::Bucketed, 1, 0},
        {16 * GiB + 1, AllocMethod::Async, 0, 0},
    };
    for (const Case& c : cases) {
        const auto before = pool().counters();
        void* ptr = pool().allocate(c.bytes, a_);
        ASSERT_NE(ptr, nullptr) << c.bytes;
        const auto info = pool().find_allocation(ptr);
        ASSERT_TRUE(info.has_value()) << c.bytes;
        EXPECT_EQ(info->method, c.method) << c.bytes;
        EXPECT_EQ(info->bytes, c.bytes);
        EXPECT_EQ(info->owner_stream, a_);
        EXPECT_TRUE(info->recorded_streams.empty());
        const auto after = pool().counters();
        EXPECT_EQ(after.bucket_allocs - before.bucket_allocs, c.new_bucket_blocks) << c.bytes;
        EXPECT_EQ(after.bucket_waste_bytes - before.bucket_waste_bytes, c.waste) << c.bytes;
        pool().deallocate(ptr, a_);
        EXPECT_FALSE(pool().find_allocation(ptr).has_value());
    }
}

TEST_F(CudaMemoryPoolTest, SmallRequestTheSlabsCannotServeBecomesAQuarterMiBBlock) {
    cuda::testing::fail_nth_allocation(1, cuda::testing::device_allocation);
    const auto before = pool().counters();
    void* ptr = pool().allocate(1, a_);
    ASSERT_NE(ptr, nullptr);
    EXPECT_EQ(pool().find_allocation(ptr)->method, AllocMethod::Bucketed);
    const auto after = pool().counters();
    EXPECT_EQ(after.bucket_waste_bytes - before.bucket_waste_bytes, 262143u);
    EXPECT_EQ(after.slab_allocs, before.slab_allocs);
    pool().deallocate(ptr, a_);
}

TEST_F(CudaMemoryPoolTest, CachedBlocksCountAsHits) {
    const auto before = pool().counters();
    void* first = pool().allocate(256 * KiB + 1, a_);
    pool().deallocate(first, a_);
    void* second = pool().allocate(300 * KiB, a_);
    EXPECT_EQ(second, first);
    const auto after = pool().counters();
    EXPECT_EQ(after.bucket_allocs - before.bucket_allocs, 1u);
    EXPECT_EQ(after.bucket_hits - before.bucket_hits, 1u);
    EXPECT_EQ(after.bucket_bytes - before.bucket_bytes, 256 * KiB + 1 + 300 * KiB);
    EXPECT_EQ(after.bucket_waste_bytes - before.bucket_waste_bytes, 262143u);
    pool().deallocate(second, 7 * KiB, b_);
}

TEST_F(CudaMemoryPoolTest, ZeroBytesYieldNullEverywhere) {
    cuda::Status status = cuda::Status::Unknown;
    EXPECT_EQ(pool().try_allocate(0, a_, &status), nullptr);
    EXPECT_EQ(status, cuda::Status::Success);
    status = cuda::Status::Unknown;
    EXPECT_EQ(pool().try_allocate_exact_async(0, a_, &status), nullptr);
    EXPECT_EQ(status, cuda::Status::Success);
    EXPECT_EQ(pool().allocate(0, a_), nullptr);
    for (auto mode : {CudaStorageMode::Pooled, CudaStorageMode::ExactAsync, CudaStorageMode::Direct}) {
        EXPECT_EQ(allocate_cuda_storage(0, a_, mode, "label", "op"), nullptr);
    }
    pool().deallocate(nullptr, a_);
}

TEST_F(CudaMemoryPoolTest, ExactAndDirectTiers) {
    cuda::testing::set_device_capacity(64 * GiB);
    const auto before = pool().counters();
    const std::uint64_t async_sites = alloc_counter::site_count(alloc_counter::Site::PoolAsync);
    const std::uint64_t direct_sites = alloc_counter::site_count(alloc_counter::Site::PoolDirect);

    void* exact = pool().try_allocate_exact_async(1000, a_);
    ASSERT_NE(exact, nullptr);
    EXPECT_EQ(pool().find_allocation(exact)->method, AllocMethod::Async);

    // Too large for the buckets, and the stream-ordered allocator fails: plain allocation.
    cuda::testing::fail_nth_allocation(1, cuda::testing::async_allocation);
    cuda::Status status = cuda::Status::Unknown;
    void* direct = pool().try_allocate(16 * GiB + 1, a_, &status);
    ASSERT_NE(direct, nullptr);
    EXPECT_EQ(status, cuda::Status::Success);
    const auto info = pool().find_allocation(direct);
    EXPECT_EQ(info->method, AllocMethod::Direct);
    EXPECT_EQ(info->owner_stream, nullptr);
    // The tier failure that was recovered from does not stay pending.
    EXPECT_EQ(cuda::peek_at_last_error(), cuda::Status::Success);

    const auto after = pool().counters();
    EXPECT_EQ(after.async_allocs - before.async_allocs, 1u);
    EXPECT_EQ(after.async_bytes - before.async_bytes, 1000u);
    EXPECT_EQ(after.direct_allocs - before.direct_allocs, 1u);
    EXPECT_EQ(after.direct_bytes - before.direct_bytes, 16 * GiB + 1);
    EXPECT_EQ(alloc_counter::site_count(alloc_counter::Site::PoolAsync), async_sites + 1);
    EXPECT_EQ(alloc_counter::site_count(alloc_counter::Site::PoolDirect), direct_sites + 1);
    pool().deallocate(exact, a_);
    pool().deallocate(direct, a_);
}

TEST_F(CudaMemoryPoolTest, DirectStorageIsUntracked) {
    const std::uint64_t sites = alloc_counter::site_count(alloc_counter::Site::ZerosDirect);
    void* ptr = allocate_cuda_storage(4096, a_, CudaStorageMode::Direct, "cudaMalloc(zeros_direct)",
                                      "tensor.zeros_direct");
    ASSERT_NE(ptr, nullptr);
    EXPECT_FALSE(pool().find_allocation(ptr).has_value());
    EXPECT_EQ(alloc_counter::site_count(alloc_counter::Site::ZerosDirect), sites + 1);
    EXPECT_EQ(cuda::free(ptr), cuda::Status::Success);
}

TEST_F(CudaMemoryPoolTest, OutOfMemoryIsRaisedWithItsRecord) {
    cuda::testing::set_device_capacity(512 * MiB);
    const std::size_t in_use = cuda::testing::device_bytes_in_use();
    try {
        (void)pool().allocate(1 * GiB, a_);
        FAIL() << "expected MemoryAllocationError";
    } catch (const MemoryAllocationError& error) {
        EXPECT_STREQ(error.what(), "cuda-device out of memory: failed to allocate 1024.0 MiB for 'tensor.storage' "
                                   "(op 'tensor.allocate', device 0, native 2)");
        EXPECT_EQ(error.domain(), MemoryDomain::CudaDevice);
        EXPECT_EQ(error.requested_bytes(), 1 * GiB);
        EXPECT_EQ(error.failure().stream, a_);
        EXPECT_EQ(error.failure().native_status, 2);
        EXPECT_EQ(error.failure().alignment, 0u);
    }
    EXPECT_EQ(cuda::peek_at_last_error(), cuda::Status::Success);
    EXPECT_LE(cuda::testing::device_bytes_in_use(), in_use);

    cuda::Status status = cuda::Status::Success;
    EXPECT_EQ(pool().try_allocate(1 * GiB, a_, &status), nullptr);
    EXPECT_EQ(status, cuda::Status::MemoryAllocation);
    status = cuda::Status::Success;
    EXPECT_EQ(pool().try_allocate_exact_async(1 * GiB, a_, &status), nullptr);
    EXPECT_EQ(status, cuda::Status::MemoryAllocation);
    EXPECT_THROW((void)allocate_cuda_storage(1 * GiB, a_, CudaStorageMode::Direct, "x", "y"), MemoryAllocationError);
}

TEST_F(CudaMemoryPoolTest, OtherFailuresAreRuntimeErrors) {
    cuda::Stream gone = nullptr;
    ASSERT_EQ(cuda::stream_create(&gone), cuda::Status::Success);
    ASSERT_EQ(cuda::stream_destroy(gone), cuda::Status::Success);
    const std::string expected = std::string("CUDA allocation failed with cudaErrorInvalidResourceHandle (") +
                                 cuda::get_error_string(cuda::Status::InvalidResourceHandle) +
                                 "): requested_bytes=4096, label='workspace', "
                                 "operation='gsplat exact workspace allocation'";
    try {
        (void)allocate_cuda_storage(4096, gone, CudaStorageMode::ExactAsync, "workspace",
                                    "gsplat exact workspace allocation");
        FAIL() << "expected std::runtime_error";
    } catch (const MemoryAllocationError&) {
        FAIL() << "not an out-of-memory failure";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(error.what(), expected);
    }
}

TEST_F(CudaMemoryPoolTest, AllocationsAreReportedToTheProfilerWhileItIsOn) {
    VramProfiler& profiler = VramProfiler::instance();
    profiler.setEnabled(true);
    void* labelled = nullptr;
    void* small = nullptr;
    {
        CudaMemoryPool::LabelGuard label("gaussians.means");
        labelled = pool().allocate(4 * MiB, a_);
        small = pool().allocate(1000, a_);
    }
    void* unlabelled = pool().allocate(300 * KiB, a_);

    auto snapshot = profiler.snapshot();
    const auto record = [&](const char* label) -> const diagnostics::VramLabelRecord* {
        for (const auto& r : snapshot.labels) {
            if (r.scope == "unscoped" && r.label == label) {
                return &r;
            }
        }
        return nullptr;
    };
    ASSERT_NE(record("gaussians.means"), nullptr);
    EXPECT_EQ(record("gaussians.means")->live_bytes, 4 * MiB + 1000);
    EXPECT_EQ(record("gaussians.means")->allocation_count, 2u);
    ASSERT_NE(record("bucketed"), nullptr);
    EXPECT_EQ(record("bucketed")->live_bytes, 300 * KiB);
    EXPECT_EQ(snapshot.slab_bytes, 1000u);
    EXPECT_EQ(snapshot.bucketed_bytes, 4 * MiB + 300 * KiB);

    for (void* ptr : {labelled, small, unlabelled}) {
        pool().deallocate(ptr, a_);
    }
    snapshot = profiler.snapshot();
    EXPECT_EQ(snapshot.live_bytes, 0u);
    EXPECT_EQ(record("gaussians.means")->freed_bytes, 4 * MiB + 1000);

    profiler.setEnabled(false);
    void* unseen = pool().allocate(4 * MiB, a_);
    snapshot = profiler.snapshot();
    EXPECT_EQ(snapshot.allocation_count, 0u);
    EXPECT_EQ(snapshot.live_bytes, 0u);
    pool().deallocate(unseen, a_);
}

TEST_F(CudaMemoryPoolTest, LabelGuardsNestAndRestore) {
    EXPECT_EQ(CudaMemoryPool::current_label(), "");
    {
        CudaMemoryPool::LabelGuard outer("rasterizer.workspace");
        EXPECT_EQ(CudaMemoryPool::current_label(), "rasterizer.workspace");
        {
            CudaMemoryPool::LabelGuard inner("rasterizer.workspace.tiles");
            EXPECT_EQ(CudaMemoryPool::current_label(), "rasterizer.workspace.tiles");
            {
                CudaMemoryPool::LabelGuard cleared("");
                EXPECT_EQ(CudaMemoryPool::current_label(), "");
                std::thread other([] {
                    CudaMemoryPool::LabelGuard own("loader");
                    EXPECT_EQ(CudaMemoryPool::current_label(), "loader");
                });
                other.join();
                EXPECT_EQ(CudaMemoryPool::current_label(), "");
            }
            EXPECT_EQ(CudaMemoryPool::current_label(), "rasterizer.workspace.tiles");
        }
        EXPECT_EQ(CudaMemoryPool::current_label(), "rasterizer.workspace");
    }
    EXPECT_EQ(CudaMemoryPool::current_label(), "");
}

TEST_F(CudaMemoryPoolTest, BlockFreedOnAHeldStreamWaitsBeforeAnotherStreamUsesIt) {
    void* block = pool().allocate(4 * MiB, a_);
    ASSERT_EQ(cuda::testing::hold_stream(a_), cuda::Status::Success);
    pool().deallocate(block, a_);

    void* reused = pool().allocate(4 * MiB, b_);
    EXPECT_EQ(reused, block);
    EXPECT_EQ(pool().find_allocation(reused)->owner_stream, b_);
    // Work on b_ cannot start before a_'s pending work on the block is done.
    EXPECT_EQ(cuda::stream_query(b_), cuda::Status::NotReady);
    cuda::testing::release_stream(a_);
    EXPECT_EQ(cuda::stream_query(b_), cuda::Status::Success);
    pool().deallocate(reused, b_);
}

TEST_F(CudaMemoryPoolTest, SlabBlockStolenFromAHeldStreamWaitsForIt) {
    // Drain one 256 KiB slab so that the next block can only come from a_'s list.
    std::vector<void*> blocks;
    for (std::uint64_t i = 0; i < slab_blocks(10); ++i) {
        blocks.push_back(pool().allocate(256 * KiB, a_));
    }
    ASSERT_EQ(cuda::testing::hold_stream(a_), cuda::Status::Success);
    pool().deallocate(blocks.back(), a_);
    blocks.pop_back();

    void* stolen = pool().allocate(200 * KiB, b_);
    EXPECT_EQ(pool().find_allocation(stolen)->method, AllocMethod::Slab);
    EXPECT_EQ(cuda::stream_query(b_), cuda::Status::NotReady);
    cuda::testing::release_stream(a_);
    EXPECT_EQ(cuda::stream_query(b_), cuda::Status::Success);
    blocks.push_back(stolen);
    for (void* block : blocks) {
        pool().deallocate(block, a_);
    }
}

TEST_F(CudaMemoryPoolTest, RecordedStreamHoldsBackTheRelease) {
    void* block = pool().allocate(4 * MiB, a_);
    pool().record_stream(block, a_);
    pool().record_stream(block, b_);
    pool().record_stream(block, b_);
    EXPECT_EQ(pool().find_allocation(block)->recorded_streams, std::vector<cuda::Stream>{b_});

    ASSERT_EQ(cuda::testing::hold_stream(b_), cuda::Status::Success);
    pool().deallocate(block, a_);
    // The owner's release was ordered after b_'s use of the block.
    EXPECT_EQ(cuda::stream_query(a_), cuda::Status::NotReady);
    cuda::testing::release_stream(b_);
    EXPECT_EQ(cuda::stream_query(a_), cuda::Status::Success);
}

TEST_F(CudaMemoryPoolTest, RehomingMovesOwnershipAndKeepsTheOldOwnerAsUser) {
    void* block = pool().allocate(64 * KiB, a_);
    pool().rehome_stream(block, a_);
    EXPECT_EQ(pool().find_allocation(block)->owner_stream, a_);
    EXPECT_TRUE(pool().find_allocation(block)->recorded_streams.empty());

    pool().rehome_stream(block, b_);
    EXPECT_EQ(pool().find_allocation(block)->owner_stream, b_);
    EXPECT_EQ(pool().find_allocation(block)->recorded_streams, std::vector<cuda::Stream>{a_});

    pool().rehome_stream(block, a_);
    EXPECT_EQ(pool().find_allocation(block)->owner_stream, a_);
    EXPECT_EQ(pool().find_allocation(block)->recorded_streams, std::vector<cuda::Stream>{b_});
    pool().deallocate(block, a_);
}

TEST_F(CudaMemoryPoolTest, MissedStreamBookkeepingIsWarnedOncePerProcess) {
    testing::LogCapture log;
    int first = 0;
    int second = 0;
    pool().record_stream(&first, a_);
    pool().record_stream(&second, b_);
    pool().rehome_stream(&second, b_);
    pool().rehome_stream(&first, a_);
    // Null pointers are not misses.
    pool().record_stream(nullptr, a_);

    const auto record = log.starting_with("CUDA memory-pool record_stream missed allocation");
    ASSERT_EQ(record.size(), 1u);
    EXPECT_EQ(record[0].level, LogLevel::Warn);
    EXPECT_EQ(record[0].text, fmt::format("CUDA memory-pool record_stream missed allocation (ptr={:#x}, stream={:#x})",
                                          reinterpret_cast<std::uintptr_t>(&first),
                                          reinterpret_cast<std::uintptr_t>(a_)));
    const auto rehome = log.starting_with("CUDA memory-pool rehome_stream missed allocation");
    ASSERT_EQ(rehome.size(), 1u);
    EXPECT_EQ(rehome[0].text, fmt::format("CUDA memory-pool rehome_stream missed allocation (ptr={:#x}, stream={:#x})",
                                          reinterpret_cast<std::uintptr_t>(&second),
                                          reinterpret_cast<std::uintptr_t>(b_)));
}

TEST_F(CudaMemoryPoolTest, ReleasedStreamIsForgottenEverywhere) {
    cuda::Stream doomed = nullptr;
    ASSERT_EQ(cuda::stream_create(&doomed), cuda::Status::Success);
    void* owned = pool().allocate(4 * MiB, doomed);
    void* used = pool().allocate(1 * MiB, a_);
    pool().record_stream(used, doomed);
    void* cached = pool().allocate(2 * MiB, doomed);
    pool().deallocate(cached, doomed);

    pool().release_stream(doomed);
    EXPECT_TRUE(is_stream_retired(doomed));
    EXPECT_EQ(pool().find_allocation(owned)->owner_stream, nullptr);
    EXPECT_TRUE(pool().find_allocation(used)->recorded_streams.empty());
    ASSERT_EQ(cuda::stream_destroy(doomed), cuda::Status::Success);

    // The cached block no longer points at the destroyed stream.
    void* reused = pool().allocate(2 * MiB, b_);
    EXPECT_EQ(reused, cached);
    EXPECT_EQ(cuda::stream_query(b_), cuda::Status::Success);
    // A block owned by the released stream goes back on the legacy stream.
    pool().deallocate(owned, b_);
    EXPECT_EQ(pool().allocate(4 * MiB, nullptr), owned);
    for (void* ptr : {owned, used, reused}) {
        pool().deallocate(ptr, a_);
    }
    unretire_stream(doomed);
}

TEST_F(CudaMemoryPoolTest, UnknownPointerIsFreedOnTheGivenStream) {
    void* raw = nullptr;
    ASSERT_EQ(cuda::malloc_async(&raw, 1 * MiB, a_), cuda::Status::Success);
    pool().deallocate(raw, a_);
    // A second release of the same block is refused: the pool already freed it.
    EXPECT_EQ(cuda::free_async(raw, a_), cuda::Status::InvalidValue);
    cuda::get_last_error();
}

TEST_F(CudaMemoryPoolTest, ConcurrentAllocationAndRelease) {
    constexpr int kThreads = 16;
    constexpr int kIterations = 2000;
    const std::uint64_t sizes[] = {100, 4 * KiB, 64 * KiB, 300 * KiB, 4 * MiB};
    std::vector<cuda::Stream> streams(kThreads);
    for (auto& stream : streams) {
        ASSERT_EQ(cuda::stream_create(&stream), cuda::Status::Success);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t));
            std::vector<void*> live;
            for (int i = 0; i < kIterations; ++i) {
                if (live.size() < 8 && (live.empty() || random() % 2 == 0)) {
                    void* ptr = pool().allocate(sizes[random() % std::size(sizes)], streams[t]);
                    ASSERT_NE(ptr, nullptr);
                    live.push_back(ptr);
                } else {
                    const std::size_t index = random() % live.size();
                    pool().deallocate(live[index], streams[t]);
                    live.erase(live.begin() + static_cast<std::ptrdiff_t>(index));
                }
            }
            for (void* ptr : live) {
                pool().deallocate(ptr, streams[t]);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(pool().live_allocation_count(), live_before_);
    for (auto stream : streams) {
        pool().release_stream(stream);
        cuda::stream_destroy(stream);
        unretire_stream(stream);
    }
}

} // namespace
} // namespace vnh::core
