#include <cstdlib>

#include <gtest/gtest.h>

#include "core/cuda_diagnostics.hpp"
#include "core/cuda_error.hpp"
#include "core/device_fault.hpp"

namespace {

using namespace vnh;

// Device-trap mode is read once per process: set it before anything asks. Death tests
// re-run this program, so the child reads the same setting.
const bool kModeSet = [] {
    ::setenv("VNH_CUDA_SYNC_DEBUG", "device-trap", 1);
    return true;
}();

constexpr core::SourceSite kSite{"src/tensor/masking.cpp", "void index_select()", 91};

TEST(CudaDeviceFaultTrapDeathTest, BoundsFaultEndsTheProcess) {
    ASSERT_TRUE(kModeSet);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_TRUE(core::device_fault_trap_after_record_for_launch());
    const core::DeviceFaultRecord record{3, 17, -1, 10, 0};
    EXPECT_DEATH(core::throw_device_fault_error(record, "tensor.masking.index_select.assert", kSite, nullptr), "");
}

TEST(CudaDeviceFaultTrap, UnavailableErrorIsThrownEvenInTrapMode) {
    core::reset_cuda_diagnostics_for_testing();
    (void)core::latch_cuda_unavailable(cuda::Status::NoDevice);
    EXPECT_THROW(core::device_fault_slot_consume_or_throw(nullptr, "t", kSite), Exception);
    core::reset_cuda_diagnostics_for_testing();
}

}  // namespace
