#include "core/cuda_error.hpp"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "core/cuda/runtime/launch.hpp"
#include "core/cuda_diagnostics.hpp"
#include "core/error.hpp"
#include "cuda_test_log.hpp"

namespace {

using namespace vnh;
using vnh::core::CudaCheckCompletion;
using vnh::core::CudaCheckState;
using vnh::core::CudaFailureDisposition;
using vnh::cuda::Status;
using vnh::testing_support::LogCapture;

constexpr core::SourceSite kSite{"src/example/site.cpp", "void example()", 42};

cuda::Stream fake_stream(std::uintptr_t bits) { return reinterpret_cast<cuda::Stream>(bits); }

class CudaErrorTest : public ::testing::Test {
protected:
    void SetUp() override {
        core::reset_cuda_diagnostics_for_testing();
        (void)cuda::get_last_error();
    }
    void TearDown() override {
        core::reset_cuda_diagnostics_for_testing();
        (void)cuda::get_last_error();
    }
};

TEST_F(CudaErrorTest, StatusText) {
    struct Case {
        Status status;
        const char* text;
    };
    const Case cases[] = {
        {Status::Success, "cudaSuccess (0): no error"},
        {Status::MemoryAllocation, "cudaErrorMemoryAllocation (2): out of memory"},
        {Status::InvalidConfiguration, "cudaErrorInvalidConfiguration (9): invalid configuration argument"},
        {Status::NoDevice, "cudaErrorNoDevice (100): no CUDA-capable device is detected"},
        {Status::LaunchFailure, "cudaErrorLaunchFailure (719): unspecified launch failure"},
        {static_cast<Status>(12345), "unrecognized error code (12345): unrecognized error code"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(core::cuda_status_text(c.status), c.text);
    }
}

TEST_F(CudaErrorTest, StatusToErrorCode) {
    struct Case {
        int status;
        ErrorCode code;
    };
    const Case cases[] = {
        {0, ErrorCode::Internal},           {3, ErrorCode::Unavailable},       {35, ErrorCode::Unavailable},
        {46, ErrorCode::Unavailable},       {100, ErrorCode::Unavailable},     {127, ErrorCode::Unavailable},
        {802, ErrorCode::Unavailable},      {803, ErrorCode::Unavailable},     {804, ErrorCode::Unavailable},
        {1, ErrorCode::InvalidArgument},    {9, ErrorCode::InvalidArgument},   {21, ErrorCode::InvalidArgument},
        {101, ErrorCode::InvalidArgument},  {400, ErrorCode::InvalidArgument}, {2, ErrorCode::ResourceExhausted},
        {4, ErrorCode::DeviceLost},         {214, ErrorCode::DeviceLost},      {700, ErrorCode::DeviceLost},
        {702, ErrorCode::DeviceLost},       {710, ErrorCode::DeviceLost},      {714, ErrorCode::DeviceLost},
        {715, ErrorCode::DeviceLost},       {716, ErrorCode::DeviceLost},      {717, ErrorCode::DeviceLost},
        {718, ErrorCode::DeviceLost},       {719, ErrorCode::DeviceLost},      {701, ErrorCode::Internal},
        {703, ErrorCode::Internal},         {709, ErrorCode::Internal},        {711, ErrorCode::Internal},
        {713, ErrorCode::Internal},         {600, ErrorCode::Internal},        {999, ErrorCode::Internal},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(core::cuda_status_to_error_code(static_cast<Status>(c.status)), c.code) << c.status;
    }
}

TEST_F(CudaErrorTest, UnavailableStatuses) {
    for (int status = 0; status < 1000; ++status) {
        const bool expected = status == 3 || status == 35 || status == 46 || status == 100 || status == 127 ||
                              status == 802 || status == 803 || status == 804;
        EXPECT_EQ(core::is_cuda_unavailable_error(static_cast<Status>(status)), expected) << status;
    }
}

TEST_F(CudaErrorTest, DispositionValues) {
    EXPECT_EQ(static_cast<int>(CudaFailureDisposition::Throw), 0);
    EXPECT_EQ(static_cast<int>(CudaFailureDisposition::Report), 1);
    EXPECT_EQ(static_cast<int>(CudaFailureDisposition::ReportAlways), 2);
    EXPECT_EQ(sizeof(CudaFailureDisposition), 1u);
}

TEST_F(CudaErrorTest, SuccessDoesNothingWhateverTheDisposition) {
    LogCapture log;
    for (auto disposition :
         {CudaFailureDisposition::Throw, CudaFailureDisposition::Report, CudaFailureDisposition::ReportAlways}) {
        EXPECT_NO_THROW(core::ensure_cuda_success(Status::Success, "cudaFree(ptr)", "", kSite, disposition));
        EXPECT_NO_THROW(
            core::ensure_cuda_success(Status::Success, CudaCheckState{}, "cudaFree(ptr)", "", kSite, disposition));
    }
    EXPECT_TRUE(log.entries().empty());
}

TEST_F(CudaErrorTest, CompletionWithoutSyncModeIsTheRawStatus) {
    const CudaCheckState state = core::prepare_cuda_check("cudaFree(ptr)", kSite, nullptr);
    EXPECT_TRUE(state.pre_call_sampled);
    EXPECT_EQ(state.pre_call_peek_error, Status::Success);
    EXPECT_EQ(state.pre_call_sync_error, Status::Success);

    const CudaCheckCompletion ok = core::complete_cuda_check(Status::Success, state);
    EXPECT_EQ(ok.status, Status::Success);
    EXPECT_EQ(ok.post_sync_error, Status::Success);
    EXPECT_EQ(ok.post_peek_error, Status::Success);

    const CudaCheckCompletion failed = core::complete_cuda_check(Status::MemoryAllocation, state);
    EXPECT_EQ(failed.status, Status::MemoryAllocation);
    EXPECT_EQ(failed.post_sync_error, Status::Success);
}

TEST_F(CudaErrorTest, ThrowReportsThenThrowsRuntimeError) {
    LogCapture log;
    try {
        core::ensure_cuda_success(Status::MemoryAllocation, "cudaMalloc(&ptr, bytes)", "bytes=1048576", kSite,
                                  CudaFailureDisposition::Throw);
        FAIL() << "expected a throw";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "CUDA call failed: cudaMalloc(&ptr, bytes) at src/example/site.cpp:42");
    }
    const auto reports = log.cuda_reports();
    ASSERT_EQ(reports.size(), 1u);
    const std::string& report = reports[0];
    for (const char* line : {
             "Error: cudaErrorMemoryAllocation (2): out of memory\n",
             "Failed expression: cudaMalloc(&ptr, bytes)\n",
             "Detection site: src/example/site.cpp:42 (void example())\n",
             "Context: bytes=1048576\n",
             "Attribution: pre-call CUDA state was not sampled by this status adapter.\n",
             "CUDA device: 0 / device count: 1\n",
             "CUDA breadcrumbs (most recent first):\n",
             "Hint: CUDA reports async errors at the next sync point. Set VNH_CUDA_SYNC_DEBUG=cuda-sync to "
             "synchronize after every op and pinpoint the true origin.\n",
         }) {
        EXPECT_NE(report.find(line), std::string::npos) << line << "\n--- in ---\n" << report;
    }
    // The device section comes before the host stack trace, the breadcrumbs after it.
    EXPECT_LT(report.find("CUDA device: "), report.find("Host stack trace:"));
    EXPECT_GT(report.find("CUDA breadcrumbs"), report.find("Host stack trace:"));
}

TEST_F(CudaErrorTest, ReportingDispositionsReturn) {
    LogCapture log;
    EXPECT_NO_THROW(core::ensure_cuda_success(Status::IllegalAddress, "cudaMemcpy(dst, src, n, kind)", "", kSite,
                                              CudaFailureDisposition::Report));
    EXPECT_NO_THROW(core::ensure_cuda_success(Status::InvalidValue, "cudaFree(ptr)", "", kSite,
                                              CudaFailureDisposition::ReportAlways));
    EXPECT_EQ(log.cuda_reports().size(), 2u);
    EXPECT_FALSE(core::cuda_is_unavailable());
}

TEST_F(CudaErrorTest, UnavailableIsLatchedAndLoggedOnce) {
    LogCapture log;
    core::ensure_cuda_success(Status::NoDevice, "cudaGetDeviceCount(&count)", "", kSite,
                              CudaFailureDisposition::Report);
    EXPECT_TRUE(core::cuda_is_unavailable());
    core::ensure_cuda_success(Status::NoDevice, "cudaSetDevice(0)", "", kSite, CudaFailureDisposition::Report);

    const auto announced = log.containing("CUDA unavailable");
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0],
              "CUDA unavailable — GPU features disabled. A driver restart may be required. "
              "(cudaErrorNoDevice (100): no CUDA-capable device is detected)");
    ASSERT_EQ(log.cuda_reports().size(), 1u);
    EXPECT_NE(log.cuda_reports()[0].find("Failed expression: cudaGetDeviceCount(&count)\n"), std::string::npos);

    // Throw still throws once latched, without a further report.
    EXPECT_THROW(core::ensure_cuda_success(Status::InsufficientDriver, "cudaFree(ptr)", "", kSite,
                                           CudaFailureDisposition::Throw),
                 std::runtime_error);
    EXPECT_EQ(log.cuda_reports().size(), 1u);
    EXPECT_EQ(log.containing("CUDA unavailable").size(), 1u);
}

TEST_F(CudaErrorTest, ReportAlwaysNeverTouchesTheLatch) {
    LogCapture log;
    core::ensure_cuda_success(Status::NoDevice, "cudaEventDestroy(first)", "", kSite,
                              CudaFailureDisposition::ReportAlways);
    core::ensure_cuda_success(Status::NoDevice, "cudaEventDestroy(second)", "", kSite,
                              CudaFailureDisposition::ReportAlways);
    EXPECT_FALSE(core::cuda_is_unavailable());
    EXPECT_TRUE(log.containing("CUDA unavailable").empty());
    // Same site and status: the second is the dedup's one-line repeat of the first report.
    EXPECT_EQ(log.cuda_reports().size(), 1u);
    EXPECT_EQ(log.containing("VNH failure repeated x2 (same as above)").size(), 1u);
}

TEST_F(CudaErrorTest, LatchIsSetByItsFirstCallerOnly) {
    LogCapture log;
    EXPECT_TRUE(core::latch_cuda_unavailable(Status::InitializationError));
    EXPECT_FALSE(core::latch_cuda_unavailable(Status::InitializationError));
    EXPECT_FALSE(core::latch_cuda_unavailable(Status::NoDevice));
    EXPECT_EQ(log.containing("CUDA unavailable").size(), 1u);
    core::reset_cuda_diagnostics_for_testing();
    EXPECT_FALSE(core::cuda_is_unavailable());
}

TEST_F(CudaErrorTest, ReportCheckFailureThrowsEvenWhenLatchSuppressesTheReport) {
    LogCapture log;
    (void)core::latch_cuda_unavailable(Status::NoDevice);
    const CudaCheckState state = core::prepare_cuda_check("cudaMalloc(&p, n)", kSite, nullptr);
    const CudaCheckCompletion completion = core::complete_cuda_check(Status::NoDevice, state);
    EXPECT_THROW(core::report_cuda_check_failure(completion, state, "cudaMalloc(&p, n)", "", kSite),
                 std::runtime_error);
    EXPECT_TRUE(log.cuda_reports().empty());
}

TEST_F(CudaErrorTest, LastCheckFailureExchange) {
    EXPECT_EQ(core::exchange_last_cuda_check_failure(Status::LaunchFailure), Status::Success);
    EXPECT_EQ(core::exchange_last_cuda_check_failure(Status::IllegalAddress), Status::LaunchFailure);
    core::reset_cuda_diagnostics_for_testing();
    EXPECT_EQ(core::exchange_last_cuda_check_failure(Status::Success), Status::Success);
}

TEST_F(CudaErrorTest, AttributionText) {
    struct Case {
        const char* name;
        CudaCheckState state;
        Status post_sync;
        Status post_peek;
        std::string text;
    };
    const std::string stream_line = "Stream: 0xab00\n";
    const Case cases[] = {
        {"not sampled", CudaCheckState{}, Status::Success, Status::Success,
         "Attribution: pre-call CUDA state was not sampled by this status adapter.\n"},
        {"clean, null stream", CudaCheckState{Status::Success, Status::Success, nullptr, true}, Status::Success,
         Status::Success, "Attribution: no pre-existing CUDA error was visible before this call.\n"},
        {"clean, stream", CudaCheckState{Status::Success, Status::Success, fake_stream(0xab00), true},
         Status::Success, Status::Success,
         stream_line + "Attribution: no pre-existing CUDA error was visible before this call.\n"},
        {"pre-existing peek and sync",
         CudaCheckState{Status::LaunchFailure, Status::IllegalAddress, fake_stream(0xab00), true}, Status::Success,
         Status::Success,
         stream_line +
             "Attribution: pre-existing CUDA error detected BEFORE this call — this site is NOT the origin.\n"
             "Pre-call cudaPeekAtLastError: cudaErrorLaunchFailure (719): unspecified launch failure\n"
             "Pre-call synchronization: cudaErrorIllegalAddress (700): an illegal memory access was encountered\n"},
        {"post-call findings", CudaCheckState{Status::Success, Status::Success, nullptr, true},
         Status::IllegalAddress, Status::LaunchFailure,
         "Attribution: no pre-existing CUDA error was visible before this call.\n"
         "Post-call synchronization: cudaErrorIllegalAddress (700): an illegal memory access was encountered\n"
         "Post-call cudaPeekAtLastError: cudaErrorLaunchFailure (719): unspecified launch failure\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(core::format_cuda_attribution(c.state, c.post_sync, c.post_peek), c.text) << c.name;
    }
}

TEST_F(CudaErrorTest, MakeCudaErrorFields) {
    const CudaCheckState state{Status::Success, Status::Success, fake_stream(0x1234), true};
    const CudaCheckCompletion completion{Status::MemoryAllocation, Status::Success, Status::Success};
    const Error error =
        core::make_cuda_error(Status::MemoryAllocation, state, completion, "cudaMalloc(&p, n)", "n=64", kSite);
    EXPECT_EQ(error.code(), ErrorCode::ResourceExhausted);
    EXPECT_EQ(error.domain(), ErrorDomain::CUDA);
    EXPECT_EQ(error.severity(), Severity::Error);
    EXPECT_EQ(error.retryability(), Retryability::NotRetryable);
    EXPECT_EQ(error.operation_id().value(), 0u);
    EXPECT_EQ(error.user_message(), "");
    EXPECT_EQ(error.detail(), "cudaMalloc(&p, n): n=64");
    ASSERT_TRUE(error.native().has_value());
    EXPECT_EQ(error.native()->domain, ErrorDomain::CUDA);
    EXPECT_EQ(error.native()->code, 2);
    EXPECT_EQ(error.native()->message, "cudaErrorMemoryAllocation (2): out of memory");
    ASSERT_EQ(error.frames().size(), 1u);
    EXPECT_STREQ(error.frames()[0].site.file, kSite.file);
    EXPECT_EQ(error.frames()[0].site.line, 42u);
    const auto fields = error.frames()[0].fields.entries();
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields[0].key, "stream");
    EXPECT_EQ(std::get<std::int64_t>(fields[0].value), 0x1234);
    EXPECT_TRUE(error.suppressed().empty());

    const Error no_context =
        core::make_cuda_error(Status::MemoryAllocation, state, completion, "cudaMalloc(&p, n)", "", kSite);
    EXPECT_EQ(no_context.detail(), "cudaMalloc(&p, n)");
}

TEST_F(CudaErrorTest, MakeCudaErrorNamesPostCallFindings) {
    const CudaCheckState state{Status::Success, Status::Success, nullptr, true};
    const CudaCheckCompletion completion{Status::IllegalAddress, Status::IllegalAddress, Status::LaunchFailure};
    const Error error = core::make_cuda_error(Status::Success, state, completion, "kernel", "", kSite);
    EXPECT_EQ(error.code(), ErrorCode::DeviceLost);
    const auto fields = error.frames()[0].fields.entries();
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_EQ(fields[0].key, "stream");
    EXPECT_EQ(std::get<std::int64_t>(fields[0].value), 0);
    EXPECT_EQ(fields[1].key, "raw_status");
    EXPECT_EQ(std::get<std::string>(fields[1].value), "cudaSuccess (0): no error");
    EXPECT_EQ(fields[2].key, "post_sync_error");
    EXPECT_EQ(std::get<std::string>(fields[2].value),
              "cudaErrorIllegalAddress (700): an illegal memory access was encountered");
    EXPECT_EQ(fields[3].key, "post_peek_error");
    EXPECT_EQ(std::get<std::string>(fields[3].value), "cudaErrorLaunchFailure (719): unspecified launch failure");
}

TEST_F(CudaErrorTest, PendingErrorBeforeTheCallIsAttachedAsSuppressed) {
    // An invalid launch leaves a sticky error that the next check sees as pre-existing.
    EXPECT_EQ(cuda::launch_index(cuda::LaunchConfig{cuda::Dim3{0}, cuda::Dim3{1}}, [](std::size_t) {}),
              Status::InvalidConfiguration);
    const CudaCheckState state = core::prepare_cuda_check("cudaMalloc(&p, n)", kSite, nullptr);
    EXPECT_EQ(state.pre_call_peek_error, Status::InvalidConfiguration);

    const CudaCheckCompletion completion = core::complete_cuda_check(Status::MemoryAllocation, state);
    const Error error = core::make_cuda_error(Status::MemoryAllocation, state, completion, "cudaMalloc(&p, n)", "",
                                              kSite);
    ASSERT_EQ(error.suppressed().size(), 1u);
    const Error& note = error.suppressed()[0];
    EXPECT_EQ(note.detail(), "pre-existing CUDA error detected before this call; this site is NOT the origin");
    EXPECT_EQ(note.code(), ErrorCode::InvalidArgument);
    EXPECT_EQ(note.domain(), ErrorDomain::CUDA);
    ASSERT_TRUE(note.native().has_value());
    EXPECT_EQ(note.native()->code, 9);
    EXPECT_TRUE(note.frames()[0].fields.empty());
    EXPECT_NE(core::format_cuda_attribution(state, Status::Success, Status::Success)
                  .find("Pre-call cudaPeekAtLastError: cudaErrorInvalidConfiguration (9): invalid configuration "
                        "argument\n"),
              std::string::npos);

    // The status-only form cannot attribute: no note, and the not-sampled line.
    const CudaCheckState unsampled{};
    const Error plain = core::make_cuda_error(Status::MemoryAllocation, unsampled,
                                              CudaCheckCompletion{Status::MemoryAllocation}, "x", "", kSite);
    EXPECT_TRUE(plain.suppressed().empty());
}

TEST_F(CudaErrorTest, ThrowCudaErrorCarriesTheErrorAndLogsNothing) {
    LogCapture log;
    const CudaCheckState state{Status::Success, Status::Success, nullptr, true};
    try {
        core::throw_cuda_error(Status::InvalidValue, state, CudaCheckCompletion{Status::InvalidValue},
                               "cudaMemset(p, 0, n)", "", kSite);
        FAIL() << "expected a throw";
    } catch (const Exception& exception) {
        EXPECT_EQ(exception.error().code(), ErrorCode::InvalidArgument);
        EXPECT_EQ(exception.error().detail(), "cudaMemset(p, 0, n)");
    }
    EXPECT_TRUE(log.entries().empty());
}

TEST_F(CudaErrorTest, TeardownFailureGoesToTheReporterAndNeverThrows) {
    LogCapture log;
    EXPECT_NO_THROW(core::log_cuda_teardown_failure(Status::InvalidResourceHandle, CudaCheckState{},
                                                    CudaCheckCompletion{Status::InvalidResourceHandle},
                                                    "cudaFree(device_ptr)", "pool shutdown", kSite));
    const auto reports = log.cuda_reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("Error: InvalidArgument\n"), std::string::npos) << reports[0];
    EXPECT_NE(reports[0].find("cudaFree(device_ptr): pool shutdown"), std::string::npos) << reports[0];
}

TEST_F(CudaErrorTest, CheckedCallPatternRecordsBreadcrumbAndPassesOnSuccess) {
    void* pointer = nullptr;
    const std::uint64_t before = core::current_cuda_breadcrumb_sequence();
    VNH_CUDA_CALL(nullptr, cuda::malloc(&pointer, 256));
    ASSERT_NE(pointer, nullptr);
    EXPECT_EQ(core::current_cuda_breadcrumb_sequence(), before + 1);
    const auto crumbs = core::cuda_breadcrumbs_most_recent_first();
    ASSERT_FALSE(crumbs.empty());
    EXPECT_STREQ(crumbs[0].op, "cuda::malloc(&pointer, 256)");
    EXPECT_EQ(crumbs[0].line, static_cast<std::uint32_t>(__LINE__ - 6));
    VNH_CUDA_CALL(nullptr, cuda::free(pointer));
}

TEST_F(CudaErrorTest, CheckedCallPatternByDisposition) {
    LogCapture log;
    cuda::Stream stream = nullptr;
    ASSERT_EQ(cuda::stream_create(&stream), Status::Success);
    ASSERT_EQ(cuda::stream_destroy(stream), Status::Success);

    try {
        VNH_CUDA_CALL(nullptr, cuda::stream_synchronize(stream));
        FAIL() << "expected a throw";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()).rfind("CUDA call failed: cuda::stream_synchronize(stream) at ", 0), 0u)
            << error.what();
    }
    (void)cuda::get_last_error();

    const Status reported = VNH_CUDA_CALL_DISPOSITION(nullptr, "fallback=none", CudaFailureDisposition::Report,
                                                      cuda::stream_synchronize(stream));
    EXPECT_EQ(reported, Status::InvalidResourceHandle);
    (void)cuda::get_last_error();

    const auto reports = log.cuda_reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_NE(reports[1].find("Context: fallback=none\n"), std::string::npos);
    EXPECT_NE(reports[1].find("Attribution: no pre-existing CUDA error was visible before this call.\n"),
              std::string::npos);
}

}  // namespace
