#include "core/tensor/kernels/launch_support.hpp"

#include <cstdint>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "core/cuda/runtime/launch.hpp"
#include "core/cuda_breadcrumbs.hpp"
#include "core/error.hpp"
#include "core/cuda/cuda_diagnostic_format.hpp"
#include "core/tensor/lazy/lazy_telemetry.hpp"
#include "core/log_capture.hpp"

namespace vnh::core::tensor_ops {
namespace {

// Clears the workspace failure switch whatever the test did.
struct FailureSwitchGuard {
    ~FailureSwitchGuard() { set_cub_workspace_failure_for_testing(false); }
};

std::string failure_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no failure";
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(KernelLaunchCounter, CountsAndResetsWithoutTouchingTelemetry) {
    reset_tensor_kernel_launch_count();
    EXPECT_EQ(tensor_kernel_launch_count(), 0U);
    const std::uint64_t telemetry_before = internal::lazy_telemetry_snapshot().kernel_launches;
    record_tensor_kernel_launch(3);
    record_tensor_kernel_launch(2);
    EXPECT_EQ(tensor_kernel_launch_count(), 5U);
    EXPECT_EQ(internal::lazy_telemetry_snapshot().kernel_launches, telemetry_before + 5);
    reset_tensor_kernel_launch_count();
    EXPECT_EQ(tensor_kernel_launch_count(), 0U);
    EXPECT_EQ(internal::lazy_telemetry_snapshot().kernel_launches, telemetry_before + 5);
}

TEST(PoolCudaBuffer, AllocatesAndReleases) {
    PoolCudaBuffer buffer;
    EXPECT_EQ(buffer.get(), nullptr);
    buffer.allocate(64, nullptr, "tensor.test_buffer");
    ASSERT_NE(buffer.get(), nullptr);
    EXPECT_EQ(buffer.size(), 64U);
    std::memset(buffer.get(), 0, 64);
    buffer.reset();
    EXPECT_EQ(buffer.get(), nullptr);
    EXPECT_EQ(buffer.size(), 0U);
}

// Released blocks go back to the pool: many more bytes than the device holds pass
// through one buffer after another.
TEST(PoolCudaBuffer, ReleasedMemoryIsReused) {
    std::size_t free_bytes = 0;
    std::size_t total_bytes = 0;
    ASSERT_EQ(cuda::mem_get_info(&free_bytes, &total_bytes), cuda::Status::Success);
    const std::uint64_t block = std::uint64_t{64} << 20;
    const std::uint64_t rounds = total_bytes / block * 3;
    for (std::uint64_t i = 0; i < rounds; ++i) {
        PoolCudaBuffer buffer;
        buffer.allocate(block + (i % 7) * 4096, nullptr, "tensor.test_buffer");
        ASSERT_NE(buffer.get(), nullptr);
    }
}

TEST(PoolCudaBuffer, ContractFailures) {
    PoolCudaBuffer buffer;
    const std::string zero = failure_text([&] { buffer.allocate(0, nullptr, "x"); });
    EXPECT_TRUE(contains(zero, "VNH boundary contract failed: bytes > 0")) << zero;
    EXPECT_TRUE(contains(zero, "CUDA allocation requires a nonzero size")) << zero;
    buffer.allocate(16, nullptr, "tensor.test_buffer");
    const std::string twice = failure_text([&] { buffer.allocate(16, nullptr, "x"); });
    EXPECT_TRUE(contains(twice, "ptr_ == nullptr")) << twice;
    EXPECT_TRUE(contains(twice, "CUDA allocation already owns memory")) << twice;
}

TEST(PoolCudaBuffer, NotReachedByWorkspaceFailureSwitch) {
    FailureSwitchGuard guard;
    set_cub_workspace_failure_for_testing(true);
    PoolCudaBuffer buffer;
    buffer.allocate(8, nullptr, "tensor.test_buffer");
    EXPECT_NE(buffer.get(), nullptr);
}

// A stand-in device algorithm: asks for `need` bytes, then fills the scratch with 0x5a.
struct FakeAlgorithm {
    std::uint64_t need = 128;
    cuda::Status query_status = cuda::Status::Success;
    cuda::Status run_status = cuda::Status::Success;
    int runs = 0;

    cuda::Status operator()(void* scratch, std::uint64_t& bytes) {
        if (scratch == nullptr) {
            bytes = need;
            return query_status;
        }
        ++runs;
        std::memset(scratch, 0x5a, bytes);
        return run_status;
    }
};

TEST(TensorCubWorkspace, QueriesAllocatesAndRuns) {
    FakeAlgorithm algorithm;
    TensorCubWorkspace workspace("cub::DeviceReduce::Sum", nullptr, std::ref(algorithm));
    EXPECT_EQ(workspace.bytes(), 128U);
    ASSERT_NE(workspace.data(), nullptr);
    workspace.run(std::ref(algorithm));
    EXPECT_EQ(algorithm.runs, 1);
    EXPECT_EQ(static_cast<const unsigned char*>(workspace.data())[127], 0x5a);
}

TEST(TensorCubWorkspace, EmptyWorkspaceNamesTheOperation) {
    FakeAlgorithm algorithm;
    algorithm.need = 0;
    const std::string text =
        failure_text([&] { TensorCubWorkspace("cub::DeviceScan::ExclusiveSum", nullptr, std::ref(algorithm)); });
    EXPECT_TRUE(contains(text, "bytes_ > 0")) << text;
    EXPECT_TRUE(contains(text, "cub::DeviceScan::ExclusiveSum returned an empty workspace for a nonempty operation"))
        << text;
}

TEST(TensorCubWorkspace, FailedQueryAndRunAreCallFailures) {
    FakeAlgorithm failing_query;
    failing_query.query_status = cuda::Status::InvalidValue;
    const std::string query =
        failure_text([&] { TensorCubWorkspace("cub::DeviceReduce::Max", nullptr, std::ref(failing_query)); });
    EXPECT_TRUE(contains(query, "CUDA call failed: query(nullptr, bytes_) at ")) << query;

    FakeAlgorithm failing_run;
    failing_run.run_status = cuda::Status::InvalidValue;
    TensorCubWorkspace workspace("cub::DeviceReduce::Min", nullptr, std::ref(failing_run));
    const std::string run = failure_text([&] { workspace.run(std::ref(failing_run)); });
    EXPECT_TRUE(contains(run, "CUDA call failed: operation(allocation_.get(), bytes_) at ")) << run;
}

TEST(TensorCubWorkspace, FailureSwitchRefusesUntilCleared) {
    FailureSwitchGuard guard;
    FakeAlgorithm algorithm;
    set_cub_workspace_failure_for_testing(true);
    EXPECT_TRUE(cub_workspace_failure_is_forced());
    const std::string text =
        failure_text([&] { TensorCubWorkspace("cub::DeviceReduce::Sum", nullptr, std::ref(algorithm)); });
    EXPECT_TRUE(contains(text, "!cub_workspace_failure_is_forced()")) << text;
    EXPECT_TRUE(contains(text, "tensor CUB workspace allocation failure injected")) << text;
    set_cub_workspace_failure_for_testing(false);
    TensorCubWorkspace workspace("cub::DeviceReduce::Sum", nullptr, std::ref(algorithm));
    EXPECT_NE(workspace.data(), nullptr);
}

struct NoopBlock {
    VNH_HOST_DEVICE void operator()(const cuda::BlockContext& /*block*/) const noexcept {}
};

// A configuration the device refuses (a grid of 0 blocks) is caught by the launch check
// and named by the launcher's label; the check's breadcrumb is the only one recorded.
TEST(LaunchCheck, RejectedConfigurationIsReportedUnderTheLabel) {
    (void)cuda::get_last_error();
    const cuda::LaunchConfig config{cuda::Dim3{0}, cuda::Dim3{256}, 0, nullptr};
    EXPECT_EQ(cuda::launch_blocks(config, NoopBlock{}), cuda::Status::InvalidConfiguration);
    const std::uint64_t before = current_cuda_breadcrumb_sequence();
    std::string detail = "no failure";
    try {
        cuda_launch_check(nullptr, "tensor.test.zero_grid", VNH_SOURCE_SITE());
    } catch (const vnh::Exception& failure) {
        detail = std::string(failure.error().detail());
    }
    EXPECT_EQ(detail, "kernel launch check failed: tensor.test.zero_grid");
    EXPECT_EQ(current_cuda_breadcrumb_sequence(), before + 1);
    (void)cuda::get_last_error();
    reset_cuda_diagnostics_for_testing();
}

TEST(LaunchCheck, CleanLaunchPasses) {
    (void)cuda::get_last_error();
    const cuda::LaunchConfig config{cuda::Dim3{2}, cuda::Dim3{256}, 0, nullptr};
    EXPECT_EQ(cuda::launch_blocks(config, NoopBlock{}), cuda::Status::Success);
    EXPECT_NO_THROW(cuda_launch_check(nullptr, "tensor.test.clean", VNH_SOURCE_SITE()));
}

bool logged(const testing::LogCapture& log, const std::string& part) {
    for (const auto& line : log.starting_with("")) {
        if (contains(line.text, part)) return true;
    }
    return false;
}

// The failure reports name the workspace's operation; the thrown text names the call.
TEST(TensorCubWorkspace, FailureReportsCarryTheOperationName) {
    reset_cuda_diagnostics_for_testing();  // earlier identical reports would be folded into "repeated"
    const testing::LogCapture log;
    FakeAlgorithm failing_query;
    failing_query.query_status = cuda::Status::InvalidValue;
    (void)failure_text([&] { TensorCubWorkspace("cub::DeviceReduce::Max", nullptr, std::ref(failing_query)); });
    EXPECT_TRUE(logged(log, "cub::DeviceReduce::Max workspace query"));

    FakeAlgorithm failing_run;
    failing_run.run_status = cuda::Status::InvalidValue;
    TensorCubWorkspace workspace("cub::DeviceScan::ExclusiveSum", nullptr, std::ref(failing_run));
    (void)failure_text([&] { workspace.run(std::ref(failing_run)); });
    EXPECT_TRUE(logged(log, "tensor CUB workspace operation: cub::DeviceScan::ExclusiveSum"));
    reset_cuda_diagnostics_for_testing();
}

} // namespace
} // namespace vnh::core::tensor_ops

namespace vnh::core {
namespace {

TEST(CudaDiagnosticFormat, CopyDetailTemplate) {
    const auto* destination = reinterpret_cast<void*>(std::uintptr_t{0xABCDEF00});
    const auto* source = reinterpret_cast<const void*>(std::uintptr_t{0x1000});
    const auto stream = reinterpret_cast<cuda::Stream>(std::uintptr_t{0x7f00beef});
    EXPECT_EQ(format_cuda_diagnostic("{} copy (bytes={}, copy_kind={}, destination_pointer={}, source_pointer={}, "
                                     "stream={})",
                                     "tensor.row_proxy", std::uint64_t{12}, std::int32_t{1}, destination, source,
                                     stream),
              "tensor.row_proxy copy (bytes=12, copy_kind=1, destination_pointer=0xabcdef00, source_pointer=0x1000, "
              "stream=0x7f00beef)");
}

TEST(CudaDiagnosticFormat, NullsNegativesAndLoneBraces) {
    EXPECT_EQ(format_cuda_diagnostic("{} {} {} {}", static_cast<const char*>(nullptr), static_cast<void*>(nullptr),
                                     static_cast<cuda::Stream>(nullptr), std::int32_t{-1}),
              "(null) 0x0 0x0 -1");
    EXPECT_EQ(format_cuda_diagnostic("a { b } c={}", std::uint64_t{3}), "a { b } c=3");
    EXPECT_EQ(format_cuda_diagnostic("}{"), "}{");
}

} // namespace
} // namespace vnh::core
