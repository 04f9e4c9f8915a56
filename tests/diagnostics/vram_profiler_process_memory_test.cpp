// The CUDA memory sample lives for the whole process and is never reset, so the
// path where process figures fill an unmeasured device sample needs its own program.

#include <gtest/gtest.h>

#include "core/cuda/runtime/device_runtime.hpp"
#include "vram_profiler_fixture.hpp"

namespace vnh::diagnostics::test {
namespace {

TEST(VramProfilerProcessMemory, FillsDeviceFiguresUntilCudaMeasures) {
    auto& profiler = VramProfiler::instance();
    ASSERT_FALSE(profiler.snapshot().cuda.device_valid);

    // While off nothing is stored.
    auto before = profiler.snapshot();
    profiler.updateProcessMemory(1, 2, 3, "ignored");
    EXPECT_EQ(profiler.snapshot(), before);

    profiler.setEnabled(true);
    profiler.updateProcessMemory(100 * MiB, 2000 * MiB, 8000 * MiB, "Host device");
    auto sample = profiler.snapshot().cuda;
    EXPECT_EQ(sample.process_usage_bytes, 100 * MiB);
    EXPECT_EQ(sample.process_device_used_bytes, 2000 * MiB);
    EXPECT_EQ(sample.process_device_total_bytes, 8000 * MiB);
    EXPECT_EQ(sample.device_name, "Host device");
    EXPECT_TRUE(sample.process_valid);
    EXPECT_TRUE(sample.device_valid);
    EXPECT_EQ(sample.device_used_bytes, 2000 * MiB);
    EXPECT_EQ(sample.device_total_bytes, 8000 * MiB);

    // Once the device figures are valid, later updates change only the process fields.
    profiler.updateProcessMemory(50 * MiB, 3000 * MiB, 9000 * MiB, "Other");
    sample = profiler.snapshot().cuda;
    EXPECT_EQ(sample.process_usage_bytes, 50 * MiB);
    EXPECT_EQ(sample.process_device_used_bytes, 3000 * MiB);
    EXPECT_EQ(sample.device_name, "Other");
    EXPECT_EQ(sample.device_used_bytes, 2000 * MiB);
    EXPECT_EQ(sample.device_total_bytes, 8000 * MiB);

    // All-zero figures mark the process figures invalid.
    profiler.updateProcessMemory(0, 0, 0, "");
    EXPECT_FALSE(profiler.snapshot().cuda.process_valid);
    profiler.updateProcessMemory(0, 0, 1, "");
    EXPECT_TRUE(profiler.snapshot().cuda.process_valid);

    // A CUDA measurement replaces the caller's device figures.
    const auto previous_capacity = cuda::testing::set_device_capacity(std::size_t{1} << 30);
    profiler.sampleCudaMemory();
    cuda::testing::set_device_capacity(previous_capacity);
    sample = profiler.snapshot().cuda;
    EXPECT_TRUE(sample.device_valid);
    EXPECT_EQ(sample.device_total_bytes, std::uint64_t{1} << 30);
    EXPECT_EQ(sample.process_usage_bytes, 0u);
    profiler.setEnabled(false);
}

} // namespace
} // namespace vnh::diagnostics::test
