#pragma once

// Diagnostic modes (VNH_CUDA_SYNC_DEBUG), kernel launch checks and awaits, labelled
// device address ranges, device-pointer validation at library boundaries and the two
// "CUDA" sections of failure reports.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/cuda_breadcrumbs.hpp"
#include "core/cuda_error.hpp"
#include "core/error.hpp"
#include "core/export.hpp"
#include "core/logger/logger.hpp"

namespace vnh::core {

// Bit flags of VNH_CUDA_SYNC_DEBUG.
enum class DiagnosticMode : std::uint32_t {
    CudaSync = 1,    // "cuda-sync": synchronise around every checked call
    DeviceTrap = 2,  // "device-trap": device faults are fatal
    VkFatal = 4,     // "vk-fatal": Vulkan validation errors are fatal in the viewer
};

struct ParsedDiagnosticModes {
    std::uint32_t mask = 0;
    bool has_unknown_tokens = false;
    std::string unknown_tokens;  // as written after trimming, joined by ", "
    bool legacy_variable_seen = false;
};

// Pure parse of the VNH_CUDA_SYNC_DEBUG value and the deprecated VNH_VK_VALIDATION_FATAL.
[[nodiscard]] VNH_CORE_API ParsedDiagnosticModes parse_diagnostic_modes(std::optional<std::string_view> primary,
                                                                        std::optional<std::string_view> legacy);
// Read from the environment once per process (messages on standard error), then cached.
[[nodiscard]] VNH_CORE_API std::uint32_t diagnostic_modes();
[[nodiscard]] VNH_CORE_API bool diagnostic_mode_enabled(DiagnosticMode mode);
[[nodiscard]] VNH_CORE_API bool cuda_sync_debug_enabled();
// Registers the CUDA report sections and announces cuda-sync mode, once per process.
VNH_CORE_API void initialize_cuda_diagnostics();

// Taken at the start of a range of submitted work that an await will close.
struct CudaAwaitTicket {
    cuda::Stream stream = nullptr;
    std::uint64_t sequence = 0;
    const char* tag = nullptr;
};

// Everything a launch-check or await failure needs.
struct CudaFailureSeed {
    cuda::Status status = cuda::Status::Success;
    cuda::Status prior_status = cuda::Status::Success;  // an earlier check already saw this
    cuda::Stream stream = nullptr;
    std::uint64_t first_sequence = 0;  // the breadcrumb range in which the failure arose
    std::uint64_t last_sequence = 0;
    const char* tag = nullptr;
    SourceSite site{};
};

// No event and no CUDA call: only the stream, the current sequence and the tag.
[[nodiscard]] VNH_CORE_API CudaAwaitTicket cuda_record_range(cuda::Stream stream, const char* tag) noexcept;
// Returns only when there is no failure (also checks after a synchronisation in cuda-sync mode).
VNH_CORE_API void handle_cuda_launch_check_slow_path(cuda::Status status, cuda::Stream stream, const char* tag,
                                                     const SourceSite& site, std::uint64_t sequence);
[[noreturn]] VNH_CORE_API void handle_cuda_await_failure(cuda::Status status, const CudaAwaitTicket& ticket,
                                                         const char* tag, const SourceSite& site,
                                                         std::uint64_t sequence);
[[noreturn]] VNH_CORE_API void report_cuda_launch_check_failure(const CudaFailureSeed& seed);
[[noreturn]] VNH_CORE_API void report_cuda_await_failure(const CudaFailureSeed& seed);
[[nodiscard]] VNH_CORE_API Error make_cuda_seed_error(const CudaFailureSeed& seed,
                                                      std::string_view leading_text) noexcept;

// Checks the thread's sticky error right after a kernel launch; the pending error is left
// in place, so the next check's pre-call peek sees it as pre-existing.
inline void cuda_launch_check(cuda::Stream stream, const char* tag, const SourceSite& site) {
    const std::uint64_t sequence = record_cuda_breadcrumb(tag, site.file, site.line, stream);
    const cuda::Status status = cuda::peek_at_last_error();
    if (!is_cuda_success(status) || cuda_sync_debug_enabled()) [[unlikely]] {
        handle_cuda_launch_check_slow_path(status, stream, tag, site, sequence);
    }
}

// Closes an awaited range: `status` is the result of its synchronising call.
inline void cuda_await(const CudaAwaitTicket& ticket, const char* tag, cuda::Status status,
                       const SourceSite& site) {
    const std::uint64_t sequence = record_cuda_breadcrumb(tag, site.file, site.line, ticket.stream);
    if (!is_cuda_success(status)) [[unlikely]] {
        handle_cuda_await_failure(status, ticket, tag, site, sequence);
    }
}

// Address ranges annotate the addresses breadcrumbs carry. A null base or size 0 is ignored;
// registering a base again replaces its size and label.
VNH_CORE_API void register_cuda_address_range(const void* base, std::uint64_t size, std::string label);
// Moves the live range starting exactly at `base` to the ring of the last 32 unmapped ranges.
VNH_CORE_API void unregister_cuda_address_range(const void* base);

// Returns only for a device pointer; throws on null, on a failed query and on other memory.
VNH_CORE_API void validate_cuda_device_pointer(const void* pointer, std::string_view name, const SourceSite& site);
// As above, but a null pointer is accepted.
VNH_CORE_API void validate_cuda_device_pointer_optional(const void* pointer, std::string_view name,
                                                        const SourceSite& site);

// Report sections, exposed for tests and tools.
[[nodiscard]] VNH_CORE_API std::string format_cuda_size_text(std::uint64_t bytes);
// Thread, device and VRAM lines written before the host stack trace.
[[nodiscard]] VNH_CORE_API std::string format_cuda_device_section();
// Breadcrumbs (newest first), address annotations and the hint, written after the stack trace.
[[nodiscard]] VNH_CORE_API std::string format_cuda_breadcrumb_section(std::span<const CudaBreadcrumb> breadcrumbs);

// Test hook: clears the unavailable latch, the last observed failure, this thread's last
// failed launch sequence, the address registry, the report dedup and the device-fault
// registry. Leaves the mode mask and the breadcrumb ring alone.
VNH_CORE_API void reset_cuda_diagnostics_for_testing();

}  // namespace vnh::core

// Right after a kernel launch on `stream`, with an operation tag (a literal).
#define VNH_CUDA_LAUNCH_CHECK(stream, tag) ::vnh::core::cuda_launch_check((stream), (tag), VNH_SOURCE_SITE())

// Closes a range opened with cuda_record_range: evaluates the synchronising call, records
// the await's breadcrumb and throws the await error when the call failed.
//   auto ticket = vnh::core::cuda_record_range(stream, "loader.batch");
//   ... submit work ...
//   VNH_CUDA_AWAIT(ticket, "loader.batch.await", vnh::cuda::stream_synchronize(stream));
#define VNH_CUDA_AWAIT(ticket, tag, ...) \
    ::vnh::core::cuda_await((ticket), (tag), (__VA_ARGS__), VNH_SOURCE_SITE())
