#pragma once

// The checked-call pattern as the memory code uses it: the call runs through the shared
// checked-call steps, and on failure the context text is formatted (only then) and the
// failure settled by disposition. The memory code only reports, so none of this throws.

#include <string>
#include <string_view>
#include <utility>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/cuda_error.hpp"
#include "core/logger/logger.hpp"
#include "core/cuda/cuda_diagnostic_format.hpp"

namespace vnh::core::memory_detail {

using CheckedCall = detail::CheckedCudaCall;

template <typename Call>
CheckedCall run_checked(const char* call_text, const SourceSite& site, cuda::Stream stream, Call&& call) noexcept {
    return detail::run_checked_cuda_call(call_text, stream, site, std::forward<Call>(call));
}

// Reports a failed call with the context built from `format` and `args`. Never throws:
// the memory code passes only the reporting dispositions.
template <typename... Args>
void report_failure(const CheckedCall& call, const char* call_text, CudaFailureDisposition disposition,
                    const SourceSite& site, std::string_view format, const Args&... args) noexcept {
    if (call.ok()) {
        return;
    }
    std::string context;
    try {
        context = format_cuda_diagnostic(format, args...);
    } catch (...) {
        context.clear();
    }
    try {
        detail::settle_checked_cuda_call(call, call_text, context, site, disposition);
    } catch (...) {
    }
}

inline void report_failure(const CheckedCall& call, const char* call_text, CudaFailureDisposition disposition,
                           const SourceSite& site) noexcept {
    report_failure(call, call_text, disposition, site, std::string_view{});
}

} // namespace vnh::core::memory_detail
