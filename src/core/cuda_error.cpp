#include "core/cuda_error.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "core/cuda_diagnostics.hpp"
#include "core/cuda_diagnostics_internal.hpp"
#include "core/error_reporter.hpp"
#include "core/logger/logger.hpp"

namespace vnh::core {
namespace {

// Once set, stays set for the life of the process (only the test hook clears it).
std::atomic<bool> g_cuda_unavailable{false};
std::atomic<int> g_last_check_failure{0};

std::uintptr_t stream_bits(cuda::Stream stream) noexcept { return reinterpret_cast<std::uintptr_t>(stream); }

// Synchronises the call's stream, or the whole device for the legacy default stream.
cuda::Status synchronize_for(cuda::Stream stream) noexcept {
    return stream == nullptr ? cuda::device_synchronize() : cuda::stream_synchronize(stream);
}

int status_number(cuda::Status status) noexcept { return static_cast<int>(status); }

// cudaErrorDevicesUnavailable: the host device never returns it, but a real driver does.
constexpr auto kDevicesUnavailable = static_cast<cuda::Status>(46);

}  // namespace

namespace detail {

// Clears the state of this file for reset_cuda_diagnostics_for_testing.
void reset_cuda_error_state_for_testing() noexcept {
    g_cuda_unavailable.store(false, std::memory_order_release);
    g_last_check_failure.store(0, std::memory_order_release);
}

}  // namespace detail

std::string cuda_status_text(cuda::Status status) {
    const char* name = cuda::get_error_name(status);
    const char* description = cuda::get_error_string(status);
    return fmt::format("{} ({}): {}", name != nullptr ? name : "unknown CUDA error", status_number(status),
                       description != nullptr ? description : "description unavailable");
}

std::string format_cuda_attribution(const CudaCheckState& state, cuda::Status post_sync_error,
                                    cuda::Status post_peek_error) {
    std::string text;
    if (state.stream != nullptr) {
        text += fmt::format("Stream: {:#x}\n", stream_bits(state.stream));
    }
    if (!state.pre_call_sampled) {
        text += "Attribution: pre-call CUDA state was not sampled by this status adapter.\n";
    } else if (!is_cuda_success(state.pre_call_peek_error) || !is_cuda_success(state.pre_call_sync_error)) {
        text += "Attribution: pre-existing CUDA error detected BEFORE this call — this site is NOT the origin.\n";
        if (!is_cuda_success(state.pre_call_peek_error)) {
            text += "Pre-call cudaPeekAtLastError: " + cuda_status_text(state.pre_call_peek_error) + "\n";
        }
        if (!is_cuda_success(state.pre_call_sync_error)) {
            text += "Pre-call synchronization: " + cuda_status_text(state.pre_call_sync_error) + "\n";
        }
    } else {
        text += "Attribution: no pre-existing CUDA error was visible before this call.\n";
    }
    if (!is_cuda_success(post_sync_error)) {
        text += "Post-call synchronization: " + cuda_status_text(post_sync_error) + "\n";
    }
    if (!is_cuda_success(post_peek_error)) {
        text += "Post-call cudaPeekAtLastError: " + cuda_status_text(post_peek_error) + "\n";
    }
    return text;
}

CudaCheckState sample_cuda_pre_call_state(cuda::Stream stream) {
    initialize_cuda_diagnostics();
    CudaCheckState state;
    state.stream = stream;
    if (cuda_sync_debug_enabled()) {
        state.pre_call_sync_error = synchronize_for(stream);
    }
    state.pre_call_peek_error = cuda::peek_at_last_error();
    state.pre_call_sampled = true;
    return state;
}

CudaCheckState prepare_cuda_check(const char* /*call_text*/, const SourceSite& /*site*/, cuda::Stream stream) {
    return sample_cuda_pre_call_state(stream);
}

CudaCheckCompletion complete_cuda_check(cuda::Status raw_status, const CudaCheckState& state) {
    CudaCheckCompletion completion;
    if (cuda_sync_debug_enabled()) {
        completion.post_sync_error = synchronize_for(state.stream);
        completion.post_peek_error = cuda::peek_at_last_error();
    }
    if (!is_cuda_success(raw_status)) {
        completion.status = raw_status;
    } else if (!is_cuda_success(completion.post_sync_error)) {
        completion.status = completion.post_sync_error;
    } else {
        completion.status = completion.post_peek_error;
    }
    return completion;
}

void finish_cuda_check(cuda::Status raw_status, const CudaCheckState& state, const char* call_text,
                       std::string_view context, const SourceSite& site) {
    const CudaCheckCompletion completion = complete_cuda_check(raw_status, state);
    if (!is_cuda_success(completion.status)) {
        report_cuda_check_failure(completion, state, call_text, context, site);
    }
}

void report_cuda_check_failure(const CudaCheckCompletion& completion, const CudaCheckState& state,
                               const char* call_text, std::string_view context, const SourceSite& site) {
    const char* text = call_text != nullptr ? call_text : "";
    try {
        emit_cuda_failure_report(completion.status, state, text, context, site, completion.post_sync_error,
                                 completion.post_peek_error, true);
    } catch (...) {
        // The exception below is the outcome the caller relies on; a failed report must not replace it.
    }
    throw std::runtime_error(fmt::format("CUDA call failed: {} at {}:{}", text, site.file, site.line));
}

void ensure_cuda_success(cuda::Status raw_status, const CudaCheckState& state, std::string_view call_text,
                         std::string_view context, const SourceSite& site, CudaFailureDisposition disposition) {
    if (is_cuda_success(raw_status)) {
        return;
    }
    if (disposition == CudaFailureDisposition::Throw) {
        const std::string owned_call(call_text);
        CudaCheckCompletion completion;
        completion.status = raw_status;
        if (cuda_sync_debug_enabled()) {
            completion.post_sync_error = synchronize_for(state.stream);
            completion.post_peek_error = cuda::peek_at_last_error();
        }
        report_cuda_check_failure(completion, state, owned_call.c_str(), context, site);
    }
    try {
        emit_cuda_failure_report(raw_status, state, call_text, context, site, cuda::Status::Success,
                                 cuda::Status::Success, disposition != CudaFailureDisposition::ReportAlways);
    } catch (...) {
        // Reporting dispositions never throw: the caller continues with its fallback.
    }
}

void ensure_cuda_success(cuda::Status raw_status, std::string_view call_text, std::string_view context,
                         const SourceSite& site, CudaFailureDisposition disposition) {
    if (is_cuda_success(raw_status)) {
        return;
    }
    const CudaCheckState unsampled{};
    ensure_cuda_success(raw_status, unsampled, call_text, context, site, disposition);
}

Error make_cuda_error(cuda::Status raw_status, const CudaCheckState& state, const CudaCheckCompletion& completion,
                      std::string_view call_text, std::string_view context, const SourceSite& site) noexcept {
    const ErrorCode code = cuda_status_to_error_code(completion.status);
    try {
        ErrorInit init;
        init.code = code;
        init.domain = ErrorDomain::CUDA;
        init.severity = Severity::Error;
        init.retryability = Retryability::NotRetryable;
        init.detail = context.empty() ? std::string(call_text) : fmt::format("{}: {}", call_text, context);
        init.site = site;
        init.fields.add("stream", static_cast<std::int64_t>(stream_bits(state.stream)));
        if (raw_status != completion.status) {
            init.fields.add("raw_status", cuda_status_text(raw_status));
        }
        if (!is_cuda_success(completion.post_sync_error)) {
            init.fields.add("post_sync_error", cuda_status_text(completion.post_sync_error));
        }
        if (!is_cuda_success(completion.post_peek_error)) {
            init.fields.add("post_peek_error", cuda_status_text(completion.post_peek_error));
        }
        init.native = NativeError{ErrorDomain::CUDA, status_number(completion.status),
                                  cuda_status_text(completion.status)};
        Error error = make_error(std::move(init));

        const bool pre_existing =
            !is_cuda_success(state.pre_call_peek_error) || !is_cuda_success(state.pre_call_sync_error);
        if (!state.pre_call_sampled || !pre_existing) {
            return error;
        }
        const cuda::Status pre_status = !is_cuda_success(state.pre_call_peek_error) ? state.pre_call_peek_error
                                                                                    : state.pre_call_sync_error;
        ErrorInit note;
        note.code = cuda_status_to_error_code(pre_status);
        note.domain = ErrorDomain::CUDA;
        note.severity = Severity::Error;
        note.retryability = Retryability::NotRetryable;
        note.detail = "pre-existing CUDA error detected before this call; this site is NOT the origin";
        note.site = site;
        note.native = NativeError{ErrorDomain::CUDA, status_number(pre_status), cuda_status_text(pre_status)};
        return Error(std::move(error).with_suppressed(make_error(std::move(note))));
    } catch (...) {
        // Only memory exhaustion gets here; make_error itself never fails.
        ErrorInit minimal;
        minimal.code = code;
        minimal.domain = ErrorDomain::CUDA;
        minimal.site = site;
        return make_error(std::move(minimal));
    }
}

void throw_cuda_error(cuda::Status raw_status, const CudaCheckState& state, const CudaCheckCompletion& completion,
                      std::string_view call_text, std::string_view context, const SourceSite& site) {
    throw Exception(make_cuda_error(raw_status, state, completion, call_text, context, site));
}

void log_cuda_teardown_failure(cuda::Status raw_status, const CudaCheckState& state,
                               const CudaCheckCompletion& completion, std::string_view call_text,
                               std::string_view context, const SourceSite& site) noexcept {
    try {
        ErrorReporter::get().report(make_cuda_error(raw_status, state, completion, call_text, context, site),
                                    ReportChannel::OwnerLog);
    } catch (...) {
        // Runs in destructors and shutdown paths: nothing may escape.
    }
}

void emit_cuda_failure_report(cuda::Status status, const CudaCheckState& state, std::string_view call_text,
                              std::string_view context, const SourceSite& site, cuda::Status post_sync_error,
                              cuda::Status post_peek_error, bool latch_in_force) {
    if (latch_in_force && is_cuda_unavailable_error(status) && !latch_cuda_unavailable(status)) {
        return;  // already announced once; later unavailable statuses stay quiet
    }
    detail::ensure_cuda_report_sections_registered();
    const std::string error_text = cuda_status_text(status);
    const std::string details = format_cuda_attribution(state, post_sync_error, post_peek_error);
    FailureReport report;
    report.family = to_string(ErrorDomain::CUDA);
    report.error = error_text;
    report.failed_expression = call_text;
    report.context = context;
    report.details = details;
    report.site = site;
    report.dedup_code = status_number(status);
    report.stack_skip = 2;
    report.capture_stack = true;
    emit_failure_report(report, FailureReportSeverity::Error);
}

ErrorCode cuda_status_to_error_code(cuda::Status status) noexcept {
    using S = cuda::Status;
    if (status == S::Success) {
        return ErrorCode::Internal;
    }
    if (is_cuda_unavailable_error(status)) {
        return ErrorCode::Unavailable;
    }
    switch (status) {
    case S::InvalidValue:
    case S::InvalidConfiguration:
    case S::InvalidMemcpyDirection:
    case S::InvalidDevice:
    case S::InvalidResourceHandle:
        return ErrorCode::InvalidArgument;
    case S::MemoryAllocation:
        return ErrorCode::ResourceExhausted;
    case S::CudartUnloading:
    case S::ECCUncorrectable:
    case S::IllegalAddress:
    case S::LaunchTimeout:
    case S::Assert:
    case S::HardwareStackError:
    case S::IllegalInstruction:
    case S::MisalignedAddress:
    case S::InvalidAddressSpace:
    case S::InvalidPc:
    case S::LaunchFailure:
        return ErrorCode::DeviceLost;
    default:
        return ErrorCode::Internal;
    }
}

bool is_cuda_unavailable_error(cuda::Status status) noexcept {
    using S = cuda::Status;
    switch (status) {
    case S::InitializationError:
    case S::InsufficientDriver:
    case kDevicesUnavailable:
    case S::NoDevice:
    case S::StartupFailure:
    case S::SystemNotReady:
    case S::SystemDriverMismatch:
    case S::CompatNotSupportedOnDevice:
        return true;
    default:
        return false;
    }
}

bool latch_cuda_unavailable(cuda::Status status) {
    bool expected = false;
    if (!g_cuda_unavailable.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
        return false;
    }
    Logger::get().log_internal(
        LogLevel::Error, VNH_SOURCE_SITE(),
        fmt::format("CUDA unavailable — GPU features disabled. A driver restart may be required. ({})",
                    cuda_status_text(status)));
    return true;
}

bool cuda_is_unavailable() noexcept { return g_cuda_unavailable.load(std::memory_order_acquire); }

cuda::Status exchange_last_cuda_check_failure(cuda::Status status) noexcept {
    return static_cast<cuda::Status>(g_last_check_failure.exchange(status_number(status), std::memory_order_acq_rel));
}

namespace detail {

cuda::Status settle_checked_cuda_call(const CheckedCudaCall& call, const char* call_text, std::string_view context,
                                      const SourceSite& site, CudaFailureDisposition disposition) {
    const CudaCheckCompletion& completion = call.completion;
    if (is_cuda_success(completion.status)) {
        return completion.status;
    }
    if (disposition == CudaFailureDisposition::Throw) {
        report_cuda_check_failure(completion, call.state, call_text, context, site);
    }
    try {
        emit_cuda_failure_report(completion.status, call.state, call_text != nullptr ? call_text : "", context, site,
                                 completion.post_sync_error, completion.post_peek_error,
                                 disposition != CudaFailureDisposition::ReportAlways);
    } catch (...) {
        // Reporting dispositions never throw.
    }
    return completion.status;
}

}  // namespace detail
}  // namespace vnh::core
