#include "core/cuda_diagnostics.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/contract.hpp"
#include "core/cuda_diagnostics_internal.hpp"
#include "core/device_fault.hpp"
#include "core/error_reporter.hpp"
#include "core/logger/environment.hpp"

namespace vnh::core {
namespace {

constexpr std::string_view kWhitespace = " \t\n\v\f\r";
constexpr std::size_t kUnmappedRingSize = 32;
constexpr std::size_t kAnnotatedBreadcrumbs = 8;

std::uintptr_t address_bits(const void* pointer) noexcept { return reinterpret_cast<std::uintptr_t>(pointer); }

std::string_view trim(std::string_view text) noexcept {
    const auto first = text.find_first_not_of(kWhitespace);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(kWhitespace);
    return text.substr(first, last - first + 1);
}

bool iequals(std::string_view a, std::string_view b) noexcept {
    return std::ranges::equal(a, b, [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

enum class YesNo { Yes, No, Neither };

YesNo read_yes_no(std::string_view word) noexcept {
    for (std::string_view yes : {"1", "true", "yes", "on"}) {
        if (iequals(word, yes)) {
            return YesNo::Yes;
        }
    }
    for (std::string_view no : {"0", "false", "no", "off"}) {
        if (iequals(word, no)) {
            return YesNo::No;
        }
    }
    return YesNo::Neither;
}

constexpr std::uint32_t bit(DiagnosticMode mode) noexcept { return static_cast<std::uint32_t>(mode); }

std::uint32_t read_diagnostic_modes_from_environment() {
    const std::optional<std::string> primary = environment::value("VNH_CUDA_SYNC_DEBUG");
    const std::optional<std::string> legacy = environment::value("VNH_VK_VALIDATION_FATAL");
    const auto as_view = [](const std::optional<std::string>& value) -> std::optional<std::string_view> {
        return value ? std::optional<std::string_view>(*value) : std::nullopt;
    };
    const ParsedDiagnosticModes parsed = parse_diagnostic_modes(as_view(primary), as_view(legacy));
    // Straight to standard error: this can run before the logger is set up.
    if (parsed.legacy_variable_seen) {
        std::fputs("VNH_VK_VALIDATION_FATAL is deprecated; set VNH_CUDA_SYNC_DEBUG=vk-fatal (or add vk-fatal to "
                   "its mode list) instead.\n",
                   stderr);
    }
    if (parsed.has_unknown_tokens) {
        std::fprintf(stderr,
                     "VNH_CUDA_SYNC_DEBUG: ignoring unknown mode token(s) [%s]; valid modes are cuda-sync, "
                     "device-trap, vk-fatal.\n",
                     parsed.unknown_tokens.c_str());
    }
    return parsed.mask;
}

// ---- address range registry -------------------------------------------------------------

struct LiveRange {
    std::uintptr_t base = 0;
    std::uint64_t size = 0;
    std::string label;
};

struct UnmappedRange {
    std::uintptr_t base = 0;
    std::uint64_t size = 0;
    std::string label;
    std::int64_t unmapped_at_ns = 0;
    bool used = false;
};

struct AddressRegistry {
    std::mutex mutex;
    std::vector<LiveRange> live;  // registration order, one entry per base
    std::array<UnmappedRange, kUnmappedRingSize> unmapped{};
    std::size_t write_index = 0;
    std::size_t count = 0;

    // The live entry registered at `base`; the lock is held by the caller.
    std::vector<LiveRange>::iterator live_at(std::uint64_t base) {
        return std::ranges::find_if(live, [base](const LiveRange& range) { return range.base == base; });
    }
};

AddressRegistry& address_registry() {
    static AddressRegistry registry;
    return registry;
}

std::int64_t steady_now_ns() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool contains(std::uintptr_t base, std::uint64_t size, std::uint64_t value) noexcept {
    return value >= base && value - base < size;
}

struct Annotation {
    std::uint64_t value = 0;
    bool live = false;
    std::string label;
    std::uintptr_t base = 0;
    std::uint64_t size = 0;
    std::int64_t age_ms = 0;
};

std::vector<Annotation> collect_annotations(std::span<const CudaBreadcrumb> breadcrumbs) {
    std::vector<std::uint64_t> values;
    const std::size_t newest = std::min(breadcrumbs.size(), kAnnotatedBreadcrumbs);
    for (std::size_t i = 0; i < newest; ++i) {
        for (std::uint64_t arg : breadcrumbs[i].args) {
            if (arg != 0 && std::ranges::find(values, arg) == values.end()) {
                values.push_back(arg);
            }
        }
    }
    std::vector<Annotation> annotations;
    if (values.empty()) {
        return annotations;
    }
    const std::int64_t now = steady_now_ns();
    AddressRegistry& registry = address_registry();
    const std::lock_guard lock(registry.mutex);
    for (std::uint64_t value : values) {
        const auto live = std::ranges::find_if(
            registry.live, [value](const LiveRange& range) { return contains(range.base, range.size, value); });
        if (live != registry.live.end()) {
            annotations.push_back({value, true, live->label, live->base, live->size, 0});
            continue;
        }
        for (std::size_t k = 0; k < registry.count; ++k) {
            const std::size_t slot = (registry.write_index + kUnmappedRingSize - 1 - k) % kUnmappedRingSize;
            const UnmappedRange& dead = registry.unmapped[slot];
            if (dead.used && contains(dead.base, dead.size, value)) {
                const std::int64_t age = (now - dead.unmapped_at_ns) / 1000000;
                annotations.push_back({value, false, dead.label, dead.base, dead.size, age < 0 ? 0 : age});
                break;
            }
        }
    }
    return annotations;
}

thread_local std::uint64_t t_last_failed_launch_sequence = 0;

void cuda_report_section_provider(std::ostream& out, FailureReportSectionPosition position,
                                  const FailureReport& /*report*/) {
    if (position == FailureReportSectionPosition::BeforeStackTrace) {
        out << format_cuda_device_section();
    } else {
        out << format_cuda_breadcrumb_section(cuda_breadcrumbs_most_recent_first());
    }
}

std::atomic<bool> g_diagnostics_initialized{false};

}  // namespace

namespace detail {

void ensure_cuda_report_sections_registered() {
    static std::once_flag once;
    std::call_once(once, [] { register_failure_report_section_provider("CUDA", &cuda_report_section_provider); });
}

}  // namespace detail

// ---- diagnostic modes ------------------------------------------------------------------

ParsedDiagnosticModes parse_diagnostic_modes(std::optional<std::string_view> primary,
                                             std::optional<std::string_view> legacy) {
    ParsedDiagnosticModes parsed;
    if (primary) {
        const std::string_view value = trim(*primary);
        if (!value.empty()) {
            switch (read_yes_no(value)) {
            case YesNo::Yes:
                parsed.mask |= bit(DiagnosticMode::CudaSync);
                break;
            case YesNo::No:
                break;
            case YesNo::Neither: {
                std::vector<std::string_view> unknown;
                std::string_view rest = value;
                while (true) {
                    const auto comma = rest.find(',');
                    const std::string_view token = trim(rest.substr(0, comma));
                    if (!token.empty()) {
                        if (iequals(token, "cuda-sync")) {
                            parsed.mask |= bit(DiagnosticMode::CudaSync);
                        } else if (iequals(token, "device-trap")) {
                            parsed.mask |= bit(DiagnosticMode::DeviceTrap);
                        } else if (iequals(token, "vk-fatal")) {
                            parsed.mask |= bit(DiagnosticMode::VkFatal);
                        } else {
                            unknown.push_back(token);
                        }
                    }
                    if (comma == std::string_view::npos) {
                        break;
                    }
                    rest.remove_prefix(comma + 1);
                }
                if (!unknown.empty()) {
                    parsed.has_unknown_tokens = true;
                    parsed.unknown_tokens = fmt::format("{}", fmt::join(unknown, ", "));
                }
                break;
            }
            }
        }
    }
    if (legacy) {
        const std::string_view value = trim(*legacy);
        if (!value.empty()) {
            parsed.legacy_variable_seen = true;
            if (read_yes_no(value) == YesNo::Yes) {
                parsed.mask |= bit(DiagnosticMode::VkFatal);
            }
        }
    }
    return parsed;
}

std::uint32_t diagnostic_modes() {
    // Read once; later changes to the environment have no effect.
    static const std::uint32_t mask = read_diagnostic_modes_from_environment();
    return mask;
}

bool diagnostic_mode_enabled(DiagnosticMode mode) { return (diagnostic_modes() & bit(mode)) != 0; }

bool cuda_sync_debug_enabled() { return diagnostic_mode_enabled(DiagnosticMode::CudaSync); }

void initialize_cuda_diagnostics() {
    if (g_diagnostics_initialized.load(std::memory_order_acquire)) {
        return;
    }
    static std::once_flag once;
    std::call_once(once, [] {
        detail::ensure_cuda_report_sections_registered();
        if (cuda_sync_debug_enabled()) {
            std::fputs("VNH_CUDA_SYNC_DEBUG active (cuda-sync mode): synchronizing before and after every checked "
                       "CUDA operation\n",
                       stderr);
        }
    });
    g_diagnostics_initialized.store(true, std::memory_order_release);
}

// ---- launch checks and awaits ----------------------------------------------------------

CudaAwaitTicket cuda_record_range(cuda::Stream stream, const char* tag) noexcept {
    return CudaAwaitTicket{stream, current_cuda_breadcrumb_sequence(), tag};
}

void handle_cuda_launch_check_slow_path(cuda::Status status, cuda::Stream stream, const char* tag,
                                        const SourceSite& site, std::uint64_t sequence) {
    if (cuda_sync_debug_enabled()) {
        const cuda::Status sync =
            stream == nullptr ? cuda::device_synchronize() : cuda::stream_synchronize(stream);
        const cuda::Status peek = cuda::peek_at_last_error();
        if (is_cuda_success(status)) {
            status = !is_cuda_success(sync) ? sync : peek;
        }
    }
    if (is_cuda_success(status)) {
        return;
    }
    // The fault lies after this thread's previous failed launch check, up to this launch.
    const std::uint64_t first = t_last_failed_launch_sequence + 1;
    t_last_failed_launch_sequence = sequence;
    const cuda::Status prior = exchange_last_cuda_check_failure(status);
    report_cuda_launch_check_failure(CudaFailureSeed{status, prior, stream, first, sequence, tag, site});
}

void handle_cuda_await_failure(cuda::Status status, const CudaAwaitTicket& ticket, const char* tag,
                               const SourceSite& site, std::uint64_t sequence) {
    const cuda::Status prior = exchange_last_cuda_check_failure(status);
    report_cuda_await_failure(CudaFailureSeed{status, prior, ticket.stream, ticket.sequence, sequence, tag, site});
}

void report_cuda_launch_check_failure(const CudaFailureSeed& seed) {
    throw Exception(make_cuda_seed_error(seed, "kernel launch check failed"));
}

void report_cuda_await_failure(const CudaFailureSeed& seed) {
    std::string leading;
    try {
        leading = fmt::format("observed at await (submitted range [{}, {}])", seed.first_sequence,
                              seed.last_sequence);
    } catch (...) {
        leading = "observed at await";
    }
    throw Exception(make_cuda_seed_error(seed, leading));
}

Error make_cuda_seed_error(const CudaFailureSeed& seed, std::string_view leading_text) noexcept {
    const ErrorCode code = cuda_status_to_error_code(seed.status);
    try {
        ErrorInit init;
        init.code = code;
        init.domain = ErrorDomain::CUDA;
        init.severity = Severity::Error;
        init.retryability = Retryability::NotRetryable;
        init.detail = fmt::format("{}: {}", leading_text, seed.tag != nullptr ? seed.tag : "<untagged>");
        init.site = seed.site;
        init.fields.add("stream", static_cast<std::int64_t>(address_bits(seed.stream)))
            .add("first_sequence", static_cast<std::int64_t>(seed.first_sequence))
            .add("last_sequence", static_cast<std::int64_t>(seed.last_sequence));
        init.native =
            NativeError{ErrorDomain::CUDA, static_cast<std::int64_t>(seed.status), cuda_status_text(seed.status)};
        Error error = make_error(std::move(init));
        if (is_cuda_success(seed.prior_status)) {
            return error;
        }
        ErrorInit note;
        note.code = cuda_status_to_error_code(seed.prior_status);
        note.domain = ErrorDomain::CUDA;
        note.severity = Severity::Error;
        note.retryability = Retryability::NotRetryable;
        note.detail = "a prior VNH_CUDA_LAUNCH_CHECK/VNH_CUDA_AWAIT already observed this native status; this "
                      "site may not be the true origin";
        note.site = seed.site;
        note.native = NativeError{ErrorDomain::CUDA, static_cast<std::int64_t>(seed.prior_status),
                                  cuda_status_text(seed.prior_status)};
        return Error(std::move(error).with_suppressed(make_error(std::move(note))));
    } catch (...) {
        ErrorInit minimal;
        minimal.code = code;
        minimal.domain = ErrorDomain::CUDA;
        minimal.site = seed.site;
        return make_error(std::move(minimal));
    }
}

// ---- address ranges --------------------------------------------------------------------

void register_cuda_address_range(const void* base, std::uint64_t size, std::string label) {
    if (base == nullptr || size == 0) {
        return;
    }
    AddressRegistry& registry = address_registry();
    const std::lock_guard lock(registry.mutex);
    const auto key = address_bits(base);
    const auto existing = registry.live_at(key);
    if (existing != registry.live.end()) {
        existing->size = size;
        existing->label = std::move(label);
        return;
    }
    registry.live.push_back(LiveRange{key, size, std::move(label)});
}

void unregister_cuda_address_range(const void* base) {
    if (base == nullptr) {
        return;
    }
    AddressRegistry& registry = address_registry();
    const std::lock_guard lock(registry.mutex);
    const auto key = address_bits(base);
    const auto existing = registry.live_at(key);
    if (existing == registry.live.end()) {
        return;
    }
    UnmappedRange& slot = registry.unmapped[registry.write_index];
    slot.base = existing->base;
    slot.size = existing->size;
    slot.label = std::move(existing->label);
    slot.unmapped_at_ns = steady_now_ns();
    slot.used = true;
    registry.live.erase(existing);
    registry.write_index = (registry.write_index + 1) % kUnmappedRingSize;
    registry.count = std::min(registry.count + 1, kUnmappedRingSize);
}

// ---- pointer validation ----------------------------------------------------------------

void validate_cuda_device_pointer(const void* pointer, std::string_view name, const SourceSite& site) {
    if (pointer == nullptr) {
        detail::assertion_failed(VNH_BOUNDARY_CONTRACT_NAME, "pointer != nullptr",
                                 fmt::format("CUDA pointer '{}' must not be null", name), site);
    }
    initialize_cuda_diagnostics();
    const CudaCheckState state = sample_cuda_pre_call_state(nullptr);
    cuda::PointerAttributes attributes;
    const cuda::Status status = cuda::pointer_get_attributes(&attributes, pointer);
    const CudaCheckCompletion completion = complete_cuda_check(status, state);
    if (!is_cuda_success(completion.status)) {
        const std::string context = fmt::format("validating CUDA pointer '{}' ({})", name, fmt::ptr(pointer));
        report_cuda_check_failure(completion, state, "cudaPointerGetAttributes(&attributes, pointer)", context,
                                  site);
    }
    constexpr int kDeviceType = static_cast<int>(cuda::MemoryType::Device);
    if (attributes.type != cuda::MemoryType::Device) {
        detail::assertion_failed(VNH_BOUNDARY_CONTRACT_NAME, "attributes.type == cudaMemoryTypeDevice",
                                 fmt::format("CUDA pointer '{}' has memory type {} instead of device type {}", name,
                                             static_cast<int>(attributes.type), kDeviceType),
                                 site);
    }
}

void validate_cuda_device_pointer_optional(const void* pointer, std::string_view name, const SourceSite& site) {
    if (pointer == nullptr) {
        return;
    }
    validate_cuda_device_pointer(pointer, name, site);
}

// ---- report sections -------------------------------------------------------------------

std::string format_cuda_size_text(std::uint64_t bytes) {
    constexpr std::uint64_t kKiB = 1024;
    constexpr std::uint64_t kMiB = kKiB * 1024;
    constexpr std::uint64_t kGiB = kMiB * 1024;
    if (bytes >= kGiB && bytes % kGiB == 0) {
        return fmt::format("{} GiB", bytes / kGiB);
    }
    if (bytes >= kMiB && bytes % kMiB == 0) {
        return fmt::format("{} MiB", bytes / kMiB);
    }
    if (bytes >= kKiB && bytes % kKiB == 0) {
        return fmt::format("{} KiB", bytes / kKiB);
    }
    return fmt::format("{} {}", bytes, bytes == 1 ? "byte" : "bytes");
}

std::string format_cuda_device_section() {
    std::string text = fmt::format("Thread: {}\n", cuda_thread_tag());
    int device = 0;
    const cuda::Status device_status = cuda::get_device(&device);
    text += is_cuda_success(device_status)
                ? fmt::format("CUDA device: {}", device)
                : fmt::format("CUDA device: unavailable (cudaGetDevice failed: {})", cuda_status_text(device_status));
    int count = 0;
    const cuda::Status count_status = cuda::get_device_count(&count);
    text += is_cuda_success(count_status)
                ? fmt::format(" / device count: {}\n", count)
                : fmt::format(" / device count: unavailable (cudaGetDeviceCount failed: {})\n",
                              cuda_status_text(count_status));
    std::size_t free_bytes = 0;
    std::size_t total_bytes = 0;
    const cuda::Status memory_status = cuda::mem_get_info(&free_bytes, &total_bytes);
    if (is_cuda_success(memory_status)) {
        constexpr std::size_t kMiB = 1048576;
        text += fmt::format("VRAM: free={} MiB, used={} MiB, total={} MiB\n", free_bytes / kMiB,
                            (total_bytes - free_bytes) / kMiB, total_bytes / kMiB);
    } else {
        text += fmt::format("VRAM: unavailable (cudaMemGetInfo failed: {})\n", cuda_status_text(memory_status));
    }
    return text;
}

std::string format_cuda_breadcrumb_section(std::span<const CudaBreadcrumb> breadcrumbs) {
    std::string text = "CUDA breadcrumbs (most recent first):\n";
    if (breadcrumbs.empty()) {
        text += "  <none>\n";
    }
    for (const CudaBreadcrumb& crumb : breadcrumbs) {
        text += fmt::format("  #{} {} at {}:{} thread={} stream={:#x}", crumb.sequence,
                            crumb.op != nullptr ? crumb.op : "<untagged>",
                            crumb.file != nullptr ? crumb.file : "<unknown>", crumb.line, crumb.thread,
                            address_bits(crumb.stream));
        std::size_t shown = 0;
        for (std::size_t a = 0; a < 3; ++a) {
            if (crumb.args[a] != 0) {
                shown = a + 1;
            }
        }
        for (std::size_t a = 0; a < shown; ++a) {
            text += fmt::format("{}{:#x}", a == 0 ? " args=" : ",", crumb.args[a]);
        }
        text += '\n';
    }
    const std::vector<Annotation> annotations = collect_annotations(breadcrumbs);
    if (!annotations.empty()) {
        text += "Address annotations:\n";
        for (const Annotation& note : annotations) {
            text += fmt::format("  {:#x} → inside {} range '{}' [{:#x} +{}]", note.value, note.live ? "LIVE" : "DEAD",
                                note.label, note.base, format_cuda_size_text(note.size));
            if (!note.live) {
                text += fmt::format(", unmapped {} ms ago", note.age_ms);
            }
            text += '\n';
        }
    }
    text += "Hint: CUDA reports async errors at the next sync point. Set VNH_CUDA_SYNC_DEBUG=cuda-sync to "
            "synchronize after every op and pinpoint the true origin.\n";
    return text;
}

// ---- test hook -------------------------------------------------------------------------

void reset_cuda_diagnostics_for_testing() {
    detail::reset_cuda_error_state_for_testing();
    t_last_failed_launch_sequence = 0;
    {
        AddressRegistry& registry = address_registry();
        const std::lock_guard lock(registry.mutex);
        registry.live.clear();
        registry.unmapped = {};
        registry.write_index = 0;
        registry.count = 0;
    }
    reset_failure_report_dedup_for_testing();
    reset_device_fault_registry_for_testing();
}

}  // namespace vnh::core
