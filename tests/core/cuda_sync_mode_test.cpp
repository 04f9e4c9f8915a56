#include <cstdlib>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "core/cuda/runtime/launch.hpp"
#include "core/cuda_diagnostics.hpp"
#include "core/cuda_error.hpp"
#include "core/cuda_test_log.hpp"

namespace {

using namespace vnh;
using vnh::core::CudaCheckCompletion;
using vnh::core::CudaCheckState;
using vnh::cuda::Status;

// The mode is read once per process: set it before anything asks.
const bool kModeSet = [] {
    ::setenv("VNH_CUDA_SYNC_DEBUG", " Cuda-Sync ", 1);
    ::unsetenv("VNH_VK_VALIDATION_FATAL");
    return true;
}();

constexpr core::SourceSite kSite{"src/example/sync.cpp", "void sync()", 3};

class CudaSyncModeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kModeSet);
        core::reset_cuda_diagnostics_for_testing();
        (void)cuda::get_last_error();
    }
    void TearDown() override { (void)cuda::get_last_error(); }
};

// Declared first: the announcement is written once per process, by the first initialisation.
TEST_F(CudaSyncModeTest, InitialisationAnnouncesTheMode) {
    ::testing::internal::CaptureStderr();
    core::initialize_cuda_diagnostics();
    core::initialize_cuda_diagnostics();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "VNH_CUDA_SYNC_DEBUG active (cuda-sync mode): synchronizing before and after every checked CUDA "
              "operation\n");
    EXPECT_EQ(core::diagnostic_modes(), 1u);
    EXPECT_TRUE(core::cuda_sync_debug_enabled());
}

TEST_F(CudaSyncModeTest, PostCallSynchronisationFailureBecomesTheStatus) {
    cuda::Stream stream = nullptr;
    ASSERT_EQ(cuda::stream_create(&stream), Status::Success);
    const CudaCheckState state = core::prepare_cuda_check("cudaStreamDestroy(stream)", kSite, stream);
    EXPECT_EQ(state.pre_call_sync_error, Status::Success);
    EXPECT_EQ(state.pre_call_peek_error, Status::Success);

    // The call succeeds, but synchronising its stream afterwards fails.
    const Status raw = cuda::stream_destroy(stream);
    ASSERT_EQ(raw, Status::Success);
    const CudaCheckCompletion completion = core::complete_cuda_check(raw, state);
    EXPECT_EQ(completion.post_sync_error, Status::InvalidResourceHandle);
    EXPECT_EQ(completion.status, Status::InvalidResourceHandle);

    const Error error = core::make_cuda_error(raw, state, completion, "cudaStreamDestroy(stream)", "", kSite);
    EXPECT_EQ(error.code(), ErrorCode::InvalidArgument);
    const auto fields = error.frames()[0].fields.entries();
    ASSERT_GE(fields.size(), 3u);
    EXPECT_EQ(fields[1].key, "raw_status");
    EXPECT_EQ(std::get<std::string>(fields[1].value), "cudaSuccess (0): no error");
    EXPECT_EQ(fields[2].key, "post_sync_error");
    EXPECT_EQ(std::get<std::string>(fields[2].value),
              "cudaErrorInvalidResourceHandle (400): invalid resource handle");
}

TEST_F(CudaSyncModeTest, ThrowDispositionSynchronisesToFillPostValues) {
    testing_support::LogCapture log;
    cuda::Stream stream = nullptr;
    ASSERT_EQ(cuda::stream_create(&stream), Status::Success);
    ASSERT_EQ(cuda::stream_destroy(stream), Status::Success);
    const CudaCheckState state{Status::Success, Status::Success, stream, true};
    EXPECT_THROW(core::ensure_cuda_success(Status::MemoryAllocation, state, "cudaMallocAsync(&p, n, stream)", "",
                                           kSite, core::CudaFailureDisposition::Throw),
                 std::runtime_error);
    const auto reports = log.cuda_reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("Post-call synchronization: cudaErrorInvalidResourceHandle (400): invalid resource "
                              "handle\n"),
              std::string::npos)
        << reports[0];
}

TEST_F(CudaSyncModeTest, CleanLaunchPassesTheSlowPath) {
    std::vector<int> out(128, 0);
    int* data = out.data();
    ASSERT_EQ(cuda::launch_index(cuda::config_for(128, 64), [data](std::size_t i) { data[i] = 2; }),
              Status::Success);
    EXPECT_NO_THROW(VNH_CUDA_LAUNCH_CHECK(nullptr, "test.sync.fill"));
}

TEST_F(CudaSyncModeTest, LaunchCheckFindsTheErrorAfterSynchronising) {
    cuda::Stream stream = nullptr;
    ASSERT_EQ(cuda::stream_create(&stream), Status::Success);
    ASSERT_EQ(cuda::stream_destroy(stream), Status::Success);
    // Nothing pending, but the launch's stream cannot be synchronised.
    try {
        VNH_CUDA_LAUNCH_CHECK(stream, "test.sync.dead_stream");
        FAIL() << "expected a throw";
    } catch (const Exception& exception) {
        EXPECT_EQ(exception.error().detail(), "kernel launch check failed: test.sync.dead_stream");
        ASSERT_TRUE(exception.error().native().has_value());
        EXPECT_EQ(exception.error().native()->code, 400);
    }
}

TEST_F(CudaSyncModeTest, PointerValidationWorksInSyncMode) {
    void* device = nullptr;
    ASSERT_EQ(cuda::malloc(&device, 64), Status::Success);
    EXPECT_NO_THROW(core::validate_cuda_device_pointer(device, "buffer", kSite));
    ASSERT_EQ(cuda::free(device), Status::Success);
}

}  // namespace
