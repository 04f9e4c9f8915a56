#pragma once

// Checks of CUDA runtime calls. A failing status becomes, as the caller chooses, an
// exception carrying a structured vnh::Error, a failure report followed by an exception,
// a failure report after which work continues, or an error handed to the error reporter
// on a teardown path. Each outcome carries what is needed to find the true origin of an
// asynchronous GPU fault: the status pending before the call, what an optional
// synchronisation after it saw, the stream, the call text, the caller's context and site.
//
// Checked-call pattern (VNH_CUDA_CALL below expands it):
//   1. record_cuda_breadcrumb(call text, file, line, stream)
//   2. state = prepare_cuda_check(call text, site, stream)
//   3. raw = the runtime call
//   4. completion = complete_cuda_check(raw, state)
//   5. on a nonzero completion.status: throw, report, or log by the site's choice.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/cuda_breadcrumbs.hpp"
#include "core/error.hpp"
#include "core/export.hpp"
#include "core/logger/logger.hpp"

namespace vnh::core {

// The state sampled before a call. The order is fixed: synchronisation (cuda-sync mode
// only), then the peek.
struct CudaCheckState {
    cuda::Status pre_call_peek_error = cuda::Status::Success;
    // In cuda-sync mode: synchronising the call's stream (the device for a null stream).
    cuda::Status pre_call_sync_error = cuda::Status::Success;
    cuda::Stream stream = nullptr;  // null: the legacy default stream
    // False only in the state the status-only ensure_cuda_success makes up.
    bool pre_call_sampled = false;
};

struct CudaCheckCompletion {
    // The raw status when nonzero, else post_sync_error when nonzero, else post_peek_error.
    cuda::Status status = cuda::Status::Success;
    cuda::Status post_sync_error = cuda::Status::Success;  // cuda-sync mode only
    cuda::Status post_peek_error = cuda::Status::Success;  // cuda-sync mode only
};

// What a failed check does.
enum class CudaFailureDisposition : std::uint8_t {
    Throw = 0,         // failure report, then throw
    Report = 1,        // failure report, return; unavailable statuses go through the latch
    ReportAlways = 2,  // failure report, return; never touches the latch (release paths)
};

[[nodiscard]] constexpr bool is_cuda_success(cuda::Status status) noexcept {
    return status == cuda::Status::Success;
}

// "<name> (<number>): <description>", e.g. "cudaErrorMemoryAllocation (2): out of memory".
[[nodiscard]] VNH_CORE_API std::string cuda_status_text(cuda::Status status);

// The attribution lines of a failure report (stream, pre-call and post-call findings).
[[nodiscard]] VNH_CORE_API std::string format_cuda_attribution(const CudaCheckState& state,
                                                               cuda::Status post_sync_error,
                                                               cuda::Status post_peek_error);

// The call text and site are accepted for symmetry with the report and not stored.
[[nodiscard]] VNH_CORE_API CudaCheckState prepare_cuda_check(const char* call_text, const SourceSite& site,
                                                             cuda::Stream stream);
[[nodiscard]] VNH_CORE_API CudaCheckState sample_cuda_pre_call_state(cuda::Stream stream);
// Reports nothing.
[[nodiscard]] VNH_CORE_API CudaCheckCompletion complete_cuda_check(cuda::Status raw_status,
                                                                   const CudaCheckState& state);
// complete_cuda_check, then report_cuda_check_failure when the effective status is nonzero.
VNH_CORE_API void finish_cuda_check(cuda::Status raw_status, const CudaCheckState& state, const char* call_text,
                                    std::string_view context, const SourceSite& site);
// Emits the failure report (latch in force), then throws std::runtime_error
// "CUDA call failed: <call> at <file>:<line>" (also when the latch suppressed the report).
[[noreturn]] VNH_CORE_API void report_cuda_check_failure(const CudaCheckCompletion& completion,
                                                         const CudaCheckState& state, const char* call_text,
                                                         std::string_view context, const SourceSite& site);

// Does nothing for status 0. Throw reports and throws; Report and ReportAlways report
// and return, never throwing.
VNH_CORE_API void ensure_cuda_success(cuda::Status raw_status, const CudaCheckState& state,
                                      std::string_view call_text, std::string_view context,
                                      const SourceSite& site, CudaFailureDisposition disposition);
// Status-only form, for a status obtained elsewhere: the pre-call state is not sampled.
VNH_CORE_API void ensure_cuda_success(cuda::Status raw_status, std::string_view call_text,
                                      std::string_view context, const SourceSite& site,
                                      CudaFailureDisposition disposition);

// Throws vnh::Exception with make_cuda_error; writes no report.
[[noreturn]] VNH_CORE_API void throw_cuda_error(cuda::Status raw_status, const CudaCheckState& state,
                                                const CudaCheckCompletion& completion,
                                                std::string_view call_text, std::string_view context,
                                                const SourceSite& site);
[[nodiscard]] VNH_CORE_API Error make_cuda_error(cuda::Status raw_status, const CudaCheckState& state,
                                                 const CudaCheckCompletion& completion,
                                                 std::string_view call_text, std::string_view context,
                                                 const SourceSite& site) noexcept;
// Hands the error to the error reporter; safe in destructors and shutdown paths.
VNH_CORE_API void log_cuda_teardown_failure(cuda::Status raw_status, const CudaCheckState& state,
                                            const CudaCheckCompletion& completion, std::string_view call_text,
                                            std::string_view context, const SourceSite& site) noexcept;

// Emits the "CUDA" failure report. With the latch in force, an unavailable status that was
// already announced emits nothing.
VNH_CORE_API void emit_cuda_failure_report(cuda::Status status, const CudaCheckState& state,
                                           std::string_view call_text, std::string_view context,
                                           const SourceSite& site, cuda::Status post_sync_error,
                                           cuda::Status post_peek_error, bool latch_in_force);

[[nodiscard]] VNH_CORE_API ErrorCode cuda_status_to_error_code(cuda::Status status) noexcept;
// True for statuses that mean the driver or the device is gone.
[[nodiscard]] VNH_CORE_API bool is_cuda_unavailable_error(cuda::Status status) noexcept;
// Sets the process-wide unavailable latch; true (and one log line) only for the caller
// that set it.
VNH_CORE_API bool latch_cuda_unavailable(cuda::Status status);
// Other code reads this to skip GPU work.
[[nodiscard]] VNH_CORE_API bool cuda_is_unavailable() noexcept;
// Replaces the last observed launch or await failure; returns the previous one.
VNH_CORE_API cuda::Status exchange_last_cuda_check_failure(cuda::Status status) noexcept;

namespace detail {

// The outcome of steps 1 to 4 of the checked-call pattern.
struct CheckedCudaCall {
    cuda::Status raw = cuda::Status::Success;
    CudaCheckState state{};
    CudaCheckCompletion completion{};

    [[nodiscard]] bool ok() const noexcept { return is_cuda_success(completion.status); }
};

template <class Call>
CheckedCudaCall run_checked_cuda_call(const char* call_text, cuda::Stream stream, const SourceSite& site,
                                      Call&& call) {
    record_cuda_breadcrumb(call_text, site.file, site.line, stream);
    CheckedCudaCall result;
    result.state = prepare_cuda_check(call_text, site, stream);
    result.raw = call();
    result.completion = complete_cuda_check(result.raw, result.state);
    return result;
}

// Step 5 by disposition; returns the effective status (Throw never returns a failure).
VNH_CORE_API cuda::Status settle_checked_cuda_call(const CheckedCudaCall& call, const char* call_text,
                                                   std::string_view context, const SourceSite& site,
                                                   CudaFailureDisposition disposition);

// One runtime call through the checked-call pattern, reported under `call_text`; throws
// (after the failure report) when it fails.
template <class Call>
void checked_cuda(const char* call_text, std::string_view context, cuda::Stream stream, const SourceSite& site,
                  Call&& call) {
    const auto checked = run_checked_cuda_call(call_text, stream, site, std::forward<Call>(call));
    if (!checked.ok()) {
        (void)settle_checked_cuda_call(checked, call_text, context, site, CudaFailureDisposition::Throw);
    }
}

}  // namespace detail
}  // namespace vnh::core

// Runs one runtime call through the checked-call pattern and throws (after the failure
// report) when it fails. The call text kept by breadcrumbs is the call as written.
//   VNH_CUDA_CALL(stream, vnh::cuda::event_record(event, stream));
#define VNH_CUDA_CALL(stream, ...) \
    VNH_CUDA_CALL_CONTEXT(stream, ::std::string_view{}, __VA_ARGS__)

#define VNH_CUDA_CALL_CONTEXT(stream, context, ...) \
    VNH_CUDA_CALL_DISPOSITION(stream, context, ::vnh::core::CudaFailureDisposition::Throw, __VA_ARGS__)

// As VNH_CUDA_CALL with an explicit context text and disposition; evaluates to the
// effective status, so Report and ReportAlways sites can take their fallback.
#define VNH_CUDA_CALL_DISPOSITION(stream, context, disposition, ...)                                       \
    ([&](const ::vnh::core::SourceSite& vnh_cuda_site_) -> ::vnh::cuda::Status {                           \
        const auto vnh_cuda_call_ = ::vnh::core::detail::run_checked_cuda_call(                            \
            #__VA_ARGS__, (stream), vnh_cuda_site_, [&]() -> ::vnh::cuda::Status { return (__VA_ARGS__); }); \
        if (vnh_cuda_call_.ok()) [[likely]] {                                                              \
            return ::vnh::cuda::Status::Success;                                                           \
        }                                                                                                  \
        return ::vnh::core::detail::settle_checked_cuda_call(vnh_cuda_call_, #__VA_ARGS__, (context),      \
                                                            vnh_cuda_site_, (disposition));               \
    }(VNH_SOURCE_SITE()))
