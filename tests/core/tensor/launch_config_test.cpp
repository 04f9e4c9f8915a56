#include "core/tensor/launch_config.hpp"

#include <cstddef>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/cuda_diagnostics.hpp"
#include "core/cuda_error.hpp"
#include "core/cuda_test_log.hpp"

namespace {

using vnh::core::GPUConfig;
using vnh::core::optimal_grid_size;
namespace cuda = vnh::cuda;

int g_queried_device = -1;
int g_query_calls = 0;

cuda::Status failing_query(cuda::DeviceProp*, int device) noexcept {
    g_queried_device = device;
    ++g_query_calls;
    return cuda::Status::InvalidDevice;
}

cuda::Status ada_query(cuda::DeviceProp* prop, int device) noexcept {
    g_queried_device = device;
    ++g_query_calls;
    prop->multi_processor_count = 128;
    prop->max_threads_per_multiprocessor = 1536;
    prop->max_threads_per_block = 1024;
    prop->shared_mem_per_block = 49152;
    prop->warp_size = 32;
    prop->major = 8;
    prop->minor = 9;
    return cuda::Status::Success;
}

class LaunchConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        vnh::core::reset_cuda_diagnostics_for_testing();
        g_queried_device = -1;
        g_query_calls = 0;
    }
    void TearDown() override {
        vnh::core::reset_cuda_diagnostics_for_testing();
        (void)cuda::get_last_error();
    }
};

TEST_F(LaunchConfigTest, FailedQueryReportsOnceAndFallsBack) {
    vnh::testing_support::LogCapture log;
    const GPUConfig config = vnh::core::query_gpu_config(&failing_query);

    EXPECT_EQ(g_queried_device, 0);
    EXPECT_EQ(g_query_calls, 1);
    EXPECT_EQ(config.device_id, 0);
    EXPECT_EQ(config.sm_count, 108);
    EXPECT_EQ(config.max_threads_per_sm, 2048);
    EXPECT_EQ(config.max_threads_per_block, 1024);
    EXPECT_EQ(config.shared_mem_per_block, 49152);
    EXPECT_EQ(config.warp_size, 32);
    EXPECT_EQ(config.compute_capability, 800);
    EXPECT_EQ(config, GPUConfig::fallback());

    const auto reports = log.cuda_reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("cudaGetDeviceProperties(tensor GPU configuration)"), std::string::npos);
    EXPECT_NE(reports[0].find("device=0, fallback=conservative defaults"), std::string::npos);
    EXPECT_FALSE(vnh::core::cuda_is_unavailable());
}

TEST_F(LaunchConfigTest, SuccessfulQueryCopiesTheDeviceProperties) {
    vnh::testing_support::LogCapture log;
    const GPUConfig config = vnh::core::query_gpu_config(&ada_query);
    EXPECT_EQ(g_queried_device, 0);
    EXPECT_EQ(config, (GPUConfig{0, 128, 1536, 1024, 49152, 32, 890}));
    EXPECT_TRUE(log.cuda_reports().empty());
}

TEST_F(LaunchConfigTest, ComputeCapabilityIsMajorTimesHundredPlusMinorTimesTen) {
    struct Case {
        int major;
        int minor;
        int expected;
    };
    for (const Case& c : {Case{7, 5, 750}, Case{8, 6, 860}, Case{8, 9, 890}, Case{12, 0, 1200}}) {
        cuda::DeviceProp prop;
        prop.major = c.major;
        prop.minor = c.minor;
        EXPECT_EQ(vnh::core::gpu_config_from_properties(prop).compute_capability, c.expected)
            << c.major << "." << c.minor;
    }
}

TEST_F(LaunchConfigTest, ProcessRecordDescribesDeviceZeroAndStaysPut) {
    vnh::testing_support::LogCapture log;
    const GPUConfig& first = GPUConfig::get();
    cuda::DeviceProp prop;
    ASSERT_EQ(cuda::get_device_properties(&prop, 0), cuda::Status::Success);
    EXPECT_EQ(first, vnh::core::gpu_config_from_properties(prop));
    EXPECT_EQ(first.compute_capability, 860);
    EXPECT_EQ(&GPUConfig::get(), &first);
    EXPECT_TRUE(log.cuda_reports().empty());
}

TEST_F(LaunchConfigTest, GridSizeWithTheFallbackRecord) {
    struct Case {
        std::size_t work;
        int expected;
    };
    const GPUConfig fallback = GPUConfig::fallback();
    for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{256, 1}, Case{257, 2}, Case{221184, 864},
                          Case{221185, 864}, Case{10'000'000, 864},
                          Case{std::numeric_limits<std::size_t>::max(), 864}}) {
        EXPECT_EQ(optimal_grid_size(c.work, 256, fallback), c.expected) << c.work;
    }
}

TEST_F(LaunchConfigTest, GridSizeCapFollowsTheDevice) {
    const GPUConfig ada{0, 128, 1536, 1024, 49152, 32, 890};
    EXPECT_EQ(optimal_grid_size(10'000'000, 256, ada), 768);
    EXPECT_EQ(optimal_grid_size(1000, 128, ada), 8);
    // A record without a device keeps no block resident; callers raise 0 to 1.
    EXPECT_EQ(optimal_grid_size(1000, 256, GPUConfig{}), 0);
    // Resident-thread products past 32 bits do not wrap.
    const GPUConfig wide{0, 1 << 20, 1 << 16, 1024, 49152, 32, 900};
    EXPECT_EQ(optimal_grid_size(std::size_t{1} << 40, 256, wide), 1 << 28);
    // Block counts past the signed 32-bit range saturate.
    const GPUConfig huge{0, 1 << 20, 1 << 20, 1024, 49152, 32, 900};
    EXPECT_EQ(optimal_grid_size(std::size_t{1} << 40, 256, huge), std::numeric_limits<int>::max());
}

TEST_F(LaunchConfigTest, GridSizeUsesTheProcessRecord) {
    const GPUConfig& config = GPUConfig::get();
    EXPECT_EQ(optimal_grid_size(10'000'000, 256), optimal_grid_size(10'000'000, 256, config));
}

TEST_F(LaunchConfigTest, NonPositiveBlockSizeBreaksTheContract) {
    vnh::testing_support::LogCapture log;
    for (int block : {0, -256}) {
        EXPECT_THROW((void)optimal_grid_size(100, block, GPUConfig::fallback()), std::runtime_error) << block;
    }
}

}  // namespace
