// The device baseline and the warm-up delta are captured once per process, so this
// program holds a single test.

#include <gtest/gtest.h>

#include "core/cuda/runtime/device_runtime.hpp"
#include "vram_profiler_fixture.hpp"

namespace vnh::diagnostics::test {
namespace {

class DeviceBlock {
public:
    explicit DeviceBlock(std::size_t bytes) { EXPECT_EQ(cuda::malloc(&ptr_, bytes), cuda::Status::Success); }
    ~DeviceBlock() { cuda::free(ptr_); }
    DeviceBlock(const DeviceBlock&) = delete;
    DeviceBlock& operator=(const DeviceBlock&) = delete;

private:
    void* ptr_ = nullptr;
};

TEST(VramProfilerBaseline, CapturedOnceAndWarmupDeltaFromIt) {
    auto& profiler = VramProfiler::instance();
    const auto previous_capacity = cuda::testing::set_device_capacity(std::size_t{4} << 30);
    ASSERT_EQ(profiler.cudaDeviceBaselineBytes(), 0u);

    // Without a baseline the warm-up delta is not captured and nothing changes.
    auto before = profiler.snapshot().generation;
    profiler.captureCudaWarmupDelta();
    EXPECT_EQ(profiler.snapshot().generation, before);
    EXPECT_EQ(profiler.snapshot().cuda.warmup_delta_bytes, 0u);

    {
        // The baseline needs some device memory in use, as a context would hold.
        DeviceBlock context(500 * MiB);
        std::uint64_t baseline = 0;
        {
            DeviceBlock startup(64 * MiB);
            baseline = cuda::testing::device_bytes_in_use();
            profiler.captureCudaDeviceBaseline();
            EXPECT_EQ(profiler.cudaDeviceBaselineBytes(), baseline);
        }

        // A second capture with other usage keeps the first value but counts as a change.
        before = profiler.snapshot().generation;
        profiler.captureCudaDeviceBaseline();
        EXPECT_EQ(profiler.cudaDeviceBaselineBytes(), baseline);
        EXPECT_EQ(profiler.snapshot().generation, before + 1);

        // Usage below the baseline stores nothing but still changes the generation.
        ASSERT_LT(cuda::testing::device_bytes_in_use(), baseline);
        before = profiler.snapshot().generation;
        profiler.captureCudaWarmupDelta();
        EXPECT_EQ(profiler.snapshot().generation, before + 1);
        EXPECT_EQ(profiler.snapshot().cuda.warmup_delta_bytes, 0u);

        DeviceBlock warmup(300 * MiB);
        const auto delta = cuda::testing::device_bytes_in_use() - baseline;
        ASSERT_GT(delta, 0u);
        profiler.captureCudaWarmupDelta();
        EXPECT_EQ(profiler.snapshot().cuda.warmup_delta_bytes, delta);

        // Later calls keep the first delta.
        DeviceBlock later(100 * MiB);
        before = profiler.snapshot().generation;
        profiler.captureCudaWarmupDelta();
        EXPECT_EQ(profiler.snapshot().cuda.warmup_delta_bytes, delta);
        EXPECT_EQ(profiler.snapshot().generation, before);

        // The sample keeps it across a reset and a new measurement.
        profiler.setEnabled(true);
        profiler.sampleCudaMemory();
        profiler.setEnabled(false);
        EXPECT_EQ(profiler.snapshot().cuda.warmup_delta_bytes, delta);
    }
    cuda::testing::set_device_capacity(previous_capacity);
}

} // namespace
} // namespace vnh::diagnostics::test
