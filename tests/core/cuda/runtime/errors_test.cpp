#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "core/cuda/runtime/device_runtime.hpp"

namespace cuda = vnh::cuda;
using cuda::DriverStatus;
using cuda::Status;

namespace {

struct RuntimeText {
    Status status;
    int code;
    const char* name;
    const char* description;
};

class RuntimeTexts : public ::testing::TestWithParam<RuntimeText> {};

TEST_P(RuntimeTexts, NameDescriptionAndNumberMatchCuda) {
    const RuntimeText& t = GetParam();
    EXPECT_EQ(static_cast<int>(t.status), t.code);
    EXPECT_STREQ(cuda::get_error_name(t.status), t.name);
    EXPECT_STREQ(cuda::get_error_string(t.status), t.description);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, RuntimeTexts,
    ::testing::Values(
        RuntimeText{Status::Success, 0, "cudaSuccess", "no error"},
        RuntimeText{Status::InvalidValue, 1, "cudaErrorInvalidValue", "invalid argument"},
        RuntimeText{Status::MemoryAllocation, 2, "cudaErrorMemoryAllocation", "out of memory"},
        RuntimeText{Status::InitializationError, 3, "cudaErrorInitializationError", "initialization error"},
        RuntimeText{Status::CudartUnloading, 4, "cudaErrorCudartUnloading", "driver shutting down"},
        RuntimeText{Status::InvalidConfiguration, 9, "cudaErrorInvalidConfiguration", "invalid configuration argument"},
        RuntimeText{Status::InvalidMemcpyDirection, 21, "cudaErrorInvalidMemcpyDirection",
                    "invalid copy direction for memcpy"},
        RuntimeText{Status::InsufficientDriver, 35, "cudaErrorInsufficientDriver",
                    "CUDA driver version is insufficient for CUDA runtime version"},
        RuntimeText{Status::DevicesUnavailable, 46, "cudaErrorDevicesUnavailable",
                    "CUDA-capable device(s) is/are busy or unavailable"},
        RuntimeText{Status::NoDevice, 100, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
        RuntimeText{Status::InvalidDevice, 101, "cudaErrorInvalidDevice", "invalid device ordinal"},
        RuntimeText{Status::StartupFailure, 127, "cudaErrorStartupFailure", "startup failure in cuda runtime"},
        RuntimeText{Status::ECCUncorrectable, 214, "cudaErrorECCUncorrectable", "uncorrectable ECC error encountered"},
        RuntimeText{Status::InvalidResourceHandle, 400, "cudaErrorInvalidResourceHandle", "invalid resource handle"},
        RuntimeText{Status::NotReady, 600, "cudaErrorNotReady", "device not ready"},
        RuntimeText{Status::IllegalAddress, 700, "cudaErrorIllegalAddress", "an illegal memory access was encountered"},
        RuntimeText{Status::LaunchTimeout, 702, "cudaErrorLaunchTimeout", "the launch timed out and was terminated"},
        RuntimeText{Status::ContextIsDestroyed, 709, "cudaErrorContextIsDestroyed", "context is destroyed"},
        RuntimeText{Status::Assert, 710, "cudaErrorAssert", "device-side assert triggered"},
        RuntimeText{Status::HardwareStackError, 714, "cudaErrorHardwareStackError", "hardware stack error"},
        RuntimeText{Status::IllegalInstruction, 715, "cudaErrorIllegalInstruction", "an illegal instruction was encountered"},
        RuntimeText{Status::MisalignedAddress, 716, "cudaErrorMisalignedAddress", "misaligned address"},
        RuntimeText{Status::InvalidAddressSpace, 717, "cudaErrorInvalidAddressSpace",
                    "operation not supported on global/shared address space"},
        RuntimeText{Status::InvalidPc, 718, "cudaErrorInvalidPc", "invalid program counter"},
        RuntimeText{Status::LaunchFailure, 719, "cudaErrorLaunchFailure", "unspecified launch failure"},
        RuntimeText{Status::SystemNotReady, 802, "cudaErrorSystemNotReady", "system not yet initialized"},
        RuntimeText{Status::SystemDriverMismatch, 803, "cudaErrorSystemDriverMismatch",
                    "system has unsupported display driver / cuda driver combination"},
        RuntimeText{Status::CompatNotSupportedOnDevice, 804, "cudaErrorCompatNotSupportedOnDevice",
                    "forward compatibility was attempted on non supported HW"},
        RuntimeText{Status::StreamCaptureUnsupported, 900, "cudaErrorStreamCaptureUnsupported",
                    "operation not permitted when stream is capturing"},
        RuntimeText{Status::Unknown, 999, "cudaErrorUnknown", "unknown error"}));

TEST(RuntimeTexts, UnknownCodeIsUnrecognized) {
    EXPECT_STREQ(cuda::get_error_name(static_cast<Status>(12345)), "unrecognized error code");
    EXPECT_STREQ(cuda::get_error_string(static_cast<Status>(-1)), "unrecognized error code");
}

struct DriverText {
    DriverStatus status;
    int code;
    const char* name;
    const char* description;
};

class DriverTexts : public ::testing::TestWithParam<DriverText> {};

TEST_P(DriverTexts, BothFormsGiveCudaTexts) {
    const DriverText& t = GetParam();
    EXPECT_EQ(static_cast<int>(t.status), t.code);
    EXPECT_STREQ(cuda::driver_get_error_name(t.status), t.name);
    EXPECT_STREQ(cuda::driver_get_error_string(t.status), t.description);
    const char* text = nullptr;
    EXPECT_EQ(cuda::driver_get_error_name(t.status, &text), DriverStatus::Success);
    EXPECT_STREQ(text, t.name);
    EXPECT_EQ(cuda::driver_get_error_string(t.status, &text), DriverStatus::Success);
    EXPECT_STREQ(text, t.description);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, DriverTexts,
    ::testing::Values(DriverText{DriverStatus::Success, 0, "CUDA_SUCCESS", "no error"},
                      DriverText{DriverStatus::InvalidValue, 1, "CUDA_ERROR_INVALID_VALUE", "invalid argument"},
                      DriverText{DriverStatus::OutOfMemory, 2, "CUDA_ERROR_OUT_OF_MEMORY", "out of memory"},
                      DriverText{DriverStatus::InvalidDevice, 101, "CUDA_ERROR_INVALID_DEVICE", "invalid device ordinal"},
                      DriverText{DriverStatus::InvalidHandle, 400, "CUDA_ERROR_INVALID_HANDLE", "invalid resource handle"},
                      DriverText{DriverStatus::NotSupported, 801, "CUDA_ERROR_NOT_SUPPORTED", "operation not supported"},
                      DriverText{DriverStatus::Unknown, 999, "CUDA_ERROR_UNKNOWN", "unknown error"}));

TEST(DriverTexts, UnknownCodeHasNoText) {
    const auto unknown = static_cast<DriverStatus>(4242);
    EXPECT_EQ(cuda::driver_get_error_name(unknown), nullptr);
    const char* text = "untouched";
    EXPECT_EQ(cuda::driver_get_error_name(unknown, &text), DriverStatus::InvalidValue);
    EXPECT_EQ(text, nullptr);
    text = "untouched";
    EXPECT_EQ(cuda::driver_get_error_string(unknown, &text), DriverStatus::InvalidValue);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(cuda::driver_get_error_string(DriverStatus::Success, nullptr), DriverStatus::InvalidValue);
}

TEST(LastError, FailureStaysUntilReadAndSuccessDoesNotClearIt) {
    (void)cuda::get_last_error();
    EXPECT_EQ(cuda::malloc(nullptr, 16), Status::InvalidValue);
    int device = -1;
    EXPECT_EQ(cuda::get_device(&device), Status::Success);
    EXPECT_EQ(cuda::peek_at_last_error(), Status::InvalidValue);
    EXPECT_EQ(cuda::peek_at_last_error(), Status::InvalidValue);
    EXPECT_EQ(cuda::get_last_error(), Status::InvalidValue);
    EXPECT_EQ(cuda::get_last_error(), Status::Success);
    EXPECT_EQ(cuda::peek_at_last_error(), Status::Success);
}

TEST(LastError, LatestFailureWins) {
    (void)cuda::get_last_error();
    EXPECT_EQ(cuda::set_device(3), Status::InvalidDevice);
    EXPECT_EQ(cuda::stream_destroy(nullptr), Status::InvalidResourceHandle);
    EXPECT_EQ(cuda::get_last_error(), Status::InvalidResourceHandle);
}

TEST(LastError, IsPerThread) {
    (void)cuda::get_last_error();
    EXPECT_EQ(cuda::set_device(7), Status::InvalidDevice);
    Status seen_elsewhere = Status::Unknown;
    std::thread other([&] { seen_elsewhere = cuda::peek_at_last_error(); });
    other.join();
    EXPECT_EQ(seen_elsewhere, Status::Success);
    EXPECT_EQ(cuda::get_last_error(), Status::InvalidDevice);
}

TEST(Device, ReportsOneHostDevice) {
    int count = 0;
    ASSERT_EQ(cuda::get_device_count(&count), Status::Success);
    EXPECT_EQ(count, 1);
    int device = -1;
    ASSERT_EQ(cuda::get_device(&device), Status::Success);
    EXPECT_EQ(device, 0);
    EXPECT_EQ(cuda::set_device(0), Status::Success);
    EXPECT_EQ(cuda::set_device(1), Status::InvalidDevice);
    (void)cuda::get_last_error();

    cuda::DeviceProp prop;
    ASSERT_EQ(cuda::get_device_properties(&prop, 0), Status::Success);
    EXPECT_STREQ(prop.name, "Host device (CPU)");
    EXPECT_EQ(prop.major, 8);
    EXPECT_EQ(prop.minor, 6);
    EXPECT_EQ(prop.warp_size, 32);
    EXPECT_EQ(prop.max_threads_per_block, 1024);
    EXPECT_EQ(prop.shared_mem_per_block, 48u * 1024u);
    EXPECT_GT(prop.multi_processor_count, 0);
    std::size_t free = 0;
    std::size_t total = 0;
    ASSERT_EQ(cuda::mem_get_info(&free, &total), Status::Success);
    EXPECT_EQ(prop.total_global_mem, total);
    EXPECT_EQ(cuda::get_device_properties(&prop, 1), Status::InvalidDevice);
    EXPECT_EQ(cuda::get_device_properties(nullptr, 0), Status::InvalidValue);
    (void)cuda::get_last_error();
}

TEST(Device, Versions) {
    int runtime = 0;
    int driver = 0;
    ASSERT_EQ(cuda::runtime_get_version(&runtime), Status::Success);
    ASSERT_EQ(cuda::driver_get_version(&driver), Status::Success);
    EXPECT_EQ(runtime, 12080);
    EXPECT_EQ(driver, 12080);
}

}  // namespace
