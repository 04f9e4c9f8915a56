#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "core/cuda_diagnostics.hpp"

namespace {

using namespace vnh;

// The environment is read once per process: set it before anything asks.
const bool kEnvironmentSet = [] {
    ::setenv("VNH_CUDA_SYNC_DEBUG", "device-trap, foo,,Bar ", 1);
    ::setenv("VNH_VK_VALIDATION_FATAL", "1", 1);
    return true;
}();

TEST(CudaDiagnosticModesEnvironment, ReadOnceWithMessagesOnStandardError) {
    ASSERT_TRUE(kEnvironmentSet);
    ::testing::internal::CaptureStderr();
    const std::uint32_t mask = core::diagnostic_modes();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(mask, 6u);
    EXPECT_EQ(err,
              "VNH_VK_VALIDATION_FATAL is deprecated; set VNH_CUDA_SYNC_DEBUG=vk-fatal (or add vk-fatal to its mode "
              "list) instead.\n"
              "VNH_CUDA_SYNC_DEBUG: ignoring unknown mode token(s) [foo, Bar]; valid modes are cuda-sync, "
              "device-trap, vk-fatal.\n");
    EXPECT_TRUE(core::diagnostic_mode_enabled(core::DiagnosticMode::DeviceTrap));
    EXPECT_TRUE(core::diagnostic_mode_enabled(core::DiagnosticMode::VkFatal));
    EXPECT_FALSE(core::cuda_sync_debug_enabled());

    // Later changes to the environment have no effect, and nothing is printed again.
    ::setenv("VNH_CUDA_SYNC_DEBUG", "cuda-sync", 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(core::diagnostic_modes(), 6u);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
