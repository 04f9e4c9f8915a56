#include <gtest/gtest.h>

#include "core/cuda/runtime/device_runtime.hpp"
#include "vram_profiler_fixture.hpp"

namespace vnh::diagnostics::test {
namespace {

using VramCudaSampleTest = VramProfilerTest;

// Sets the host device's capacity for one test and restores it after.
class CapacityOverride {
public:
    explicit CapacityOverride(std::size_t bytes) : previous_(cuda::testing::set_device_capacity(bytes)) {}
    ~CapacityOverride() { cuda::testing::set_device_capacity(previous_); }
    CapacityOverride(const CapacityOverride&) = delete;
    CapacityOverride& operator=(const CapacityOverride&) = delete;

private:
    std::size_t previous_;
};

std::uint64_t pool_attribute(cuda::MemPoolAttr attr) {
    cuda::MemPool pool = nullptr;
    EXPECT_EQ(cuda::device_get_default_mem_pool(&pool, 0), cuda::Status::Success);
    std::uint64_t value = 0;
    EXPECT_EQ(cuda::mem_pool_get_attribute(pool, attr, &value), cuda::Status::Success);
    return value;
}

TEST_F(VramCudaSampleTest, SampleReportsHostDeviceFigures) {
    CapacityOverride capacity(std::size_t{1} << 30);
    profiler().setEnabled(true);

    void* block = nullptr;
    ASSERT_EQ(cuda::malloc_async(&block, 3 * MiB, nullptr), cuda::Status::Success);
    profiler().sampleCudaMemory();
    auto snap = profiler().snapshot();
    const auto used_now = cuda::testing::device_bytes_in_use();
    EXPECT_TRUE(snap.cuda.device_valid);
    EXPECT_EQ(snap.cuda.device_total_bytes, std::uint64_t{1} << 30);
    EXPECT_EQ(snap.cuda.device_used_bytes, used_now);
    EXPECT_GE(snap.cuda.device_used_bytes, cuda::allocation_size(3 * MiB));
    EXPECT_TRUE(snap.cuda.pool_valid);
    EXPECT_EQ(snap.cuda.pool_used_bytes, pool_attribute(cuda::MemPoolAttr::UsedMemCurrent));
    EXPECT_EQ(snap.cuda.pool_reserved_bytes, pool_attribute(cuda::MemPoolAttr::ReservedMemCurrent));
    EXPECT_GE(snap.cuda.pool_used_bytes, cuda::allocation_size(3 * MiB));
    EXPECT_EQ(snap.cuda.pool_free_bytes, snap.cuda.pool_reserved_bytes - snap.cuda.pool_used_bytes);
    // Allocating through the runtime is not recording: the profiler's own tables stay empty.
    EXPECT_EQ(snap.live_bytes, 0u);

    const auto used_with_block = snap.cuda.pool_used_bytes;
    ASSERT_EQ(cuda::free_async(block, nullptr), cuda::Status::Success);
    profiler().sampleCudaMemory();
    snap = profiler().snapshot();
    EXPECT_EQ(snap.cuda.pool_used_bytes, used_with_block - cuda::allocation_size(3 * MiB));
    EXPECT_EQ(snap.cuda.pool_free_bytes, snap.cuda.pool_reserved_bytes - snap.cuda.pool_used_bytes);
}

TEST_F(VramCudaSampleTest, SampleWhileOffDoesNothing) {
    const auto before = profiler().snapshot();
    profiler().setCudaPoolBucketCacheBytes(before.cuda.pool_bucket_cache_bytes + 1);
    profiler().sampleCudaMemory();
    EXPECT_EQ(profiler().snapshot(), before);
    profiler().setCudaPoolBucketCacheBytes(before.cuda.pool_bucket_cache_bytes);
}

TEST_F(VramCudaSampleTest, BucketInputsReachTheSampleOnlyWhenSampled) {
    profiler().setEnabled(true);
    profiler().sampleCudaMemory();
    const auto before = profiler().snapshot();
    profiler().setCudaPoolBucketCacheBytes(before.cuda.pool_bucket_cache_bytes + 4096);
    profiler().setCudaPoolBucketLiveWasteBytes(1234);
    auto snap = profiler().snapshot();
    EXPECT_EQ(snap.generation, before.generation);
    EXPECT_EQ(snap.cuda.pool_bucket_cache_bytes, before.cuda.pool_bucket_cache_bytes);

    profiler().sampleCudaMemory();
    snap = profiler().snapshot();
    EXPECT_EQ(snap.cuda.pool_bucket_cache_bytes, before.cuda.pool_bucket_cache_bytes + 4096);
    EXPECT_EQ(snap.cuda.pool_bucket_live_waste_bytes, 1234u);
    bool found = false;
    for (const auto& gauge : snap.gauges) {
        if (gauge.name == "vram.audit.pool.bucket_live_rounding_waste") {
            EXPECT_EQ(gauge.value, 1234.0);
            found = true;
        }
    }
    EXPECT_TRUE(found);

    profiler().setCudaPoolBucketCacheBytes(0);
    profiler().setCudaPoolBucketLiveWasteBytes(0);
    profiler().sampleCudaMemory();
}

TEST_F(VramCudaSampleTest, SettersTakeEffectAtOnceWhetherOnOrOff) {
    struct SetterCase {
        const char* name;
        void (*set)(std::uint64_t);
        std::uint64_t CudaMemorySample::*field;
    };
    const SetterCase cases[] = {
        {"context baseline", [](std::uint64_t v) { VramProfiler::instance().setCudaContextBaselineBytes(v); },
         &CudaMemorySample::context_baseline_bytes},
        {"slab reserved", [](std::uint64_t v) { VramProfiler::instance().setCudaSlabReservedBytes(v); },
         &CudaMemorySample::slab_reserved_bytes},
        {"exportable splat", [](std::uint64_t v) { VramProfiler::instance().setExportableSplatBytes(v); },
         &CudaMemorySample::exportable_splat_bytes},
        {"shared scratch", [](std::uint64_t v) { VramProfiler::instance().setSharedScratchBytes(v); },
         &CudaMemorySample::shared_scratch_bytes},
        {"vma blocks", [](std::uint64_t v) { VramProfiler::instance().setVulkanVmaBlockBytes(v); },
         &CudaMemorySample::vulkan_vma_block_bytes},
        {"vma used", [](std::uint64_t v) { VramProfiler::instance().setVulkanVmaUsed(v); },
         &CudaMemorySample::vulkan_vma_used_bytes},
    };
    for (const auto& c : cases) {
        const auto before = generation();
        c.set(777);
        const auto snap = profiler().snapshot();
        EXPECT_EQ(snap.cuda.*c.field, 777u) << c.name;
        EXPECT_EQ(snap.generation, before + 1) << c.name;
    }
    profiler().setPinnedHostMemory(10, 20, 30);
    auto snap = profiler().snapshot();
    EXPECT_EQ(snap.cuda.pinned_host_active_bytes, 10u);
    EXPECT_EQ(snap.cuda.pinned_host_cached_bytes, 20u);
    EXPECT_EQ(snap.cuda.pinned_host_peak_bytes, 30u);

    // A reset zeroes the pinned, exportable, scratch and slab inputs; the sample
    // follows at the next measurement while the other inputs survive.
    profiler().setEnabled(true);
    profiler().setEnabled(false);
    EXPECT_EQ(profiler().snapshot().cuda.pinned_host_active_bytes, 10u);
    profiler().setEnabled(true);
    profiler().sampleCudaMemory();
    snap = profiler().snapshot();
    EXPECT_EQ(snap.cuda.pinned_host_active_bytes, 0u);
    EXPECT_EQ(snap.cuda.pinned_host_cached_bytes, 0u);
    EXPECT_EQ(snap.cuda.pinned_host_peak_bytes, 0u);
    EXPECT_EQ(snap.cuda.exportable_splat_bytes, 0u);
    EXPECT_EQ(snap.cuda.shared_scratch_bytes, 0u);
    EXPECT_EQ(snap.cuda.slab_reserved_bytes, 0u);
    EXPECT_EQ(snap.cuda.context_baseline_bytes, 777u);
    EXPECT_EQ(snap.cuda.vulkan_vma_block_bytes, 777u);
    EXPECT_EQ(snap.cuda.vulkan_vma_used_bytes, 777u);

    for (const auto& c : cases) {
        c.set(0);
    }
}

TEST_F(VramCudaSampleTest, CudaPhases) {
    struct PhaseCase {
        const char* phase;
        std::uint64_t CudaMemorySample::*field;
    };
    const PhaseCase cases[] = {
        {"primary_context", &CudaMemorySample::primary_context_bytes},
        {"default_pool", &CudaMemorySample::default_pool_bytes},
        {"printf_fifo", &CudaMemorySample::printf_fifo_bytes},
        {"stack_reserve", &CudaMemorySample::stack_reserve_bytes},
        {"malloc_heap", &CudaMemorySample::malloc_heap_bytes},
        {"curand_load", &CudaMemorySample::curand_load_bytes},
    };
    std::uint64_t bytes = 100;
    for (const auto& c : cases) {
        profiler().recordCudaPhaseBytes(c.phase, ++bytes);
        EXPECT_EQ(profiler().snapshot().cuda.*c.field, bytes) << c.phase;
    }
    // Other names only reach the phase table; phases survive a reset.
    auto before = profiler().snapshot();
    profiler().recordCudaPhaseBytes("cudnn", 5000);
    profiler().recordCudaPhaseBytes("Curand_load", 5000);
    auto after = profiler().snapshot();
    EXPECT_EQ(after.generation, before.generation + 2);
    after.generation = before.generation;
    EXPECT_EQ(after, before);
    profiler().setEnabled(false);
    EXPECT_EQ(profiler().snapshot().cuda.curand_load_bytes, bytes);
}

TEST_F(VramCudaSampleTest, TrainingStateLedger) {
    const TrainingStateLedger ledger{100, 200, 50, 25, 375, 5, 75.0};
    const auto before = generation();
    profiler().setTrainingStateLedger(ledger);
    EXPECT_EQ(generation(), before);
    EXPECT_EQ(profiler().trainingStateLedger(), TrainingStateLedger{});

    profiler().setEnabled(true);
    profiler().setTrainingStateLedger(ledger);
    EXPECT_EQ(profiler().snapshot().training_state, ledger);
    profiler().setEnabled(false);
    // The ledger survives a reset and can be read while off.
    EXPECT_EQ(profiler().trainingStateLedger(), ledger);
    EXPECT_EQ(profiler().snapshot().training_state, ledger);

    profiler().setEnabled(true);
    profiler().setTrainingStateLedger(TrainingStateLedger{});
}

} // namespace
} // namespace vnh::diagnostics::test
