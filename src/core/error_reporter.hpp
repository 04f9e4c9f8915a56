#pragma once

// Failure reports: errors nobody will handle, broken contracts and CUDA failures become one
// "VNH FAILURE REPORT" block in the log (first occurrence also in the crash diagnostic file);
// repeats of the same failure are logged as a one-line note.

#include "core/contract.hpp"
#include "core/error.hpp"
#include "core/export.hpp"
#include "core/logger/logger.hpp"

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace vnh::core {

// All texts are views: a report lives only for the call that emits it.
struct FailureReport {
    std::string_view family{};            // "Family: "; default dedup key; section provider key
    std::string_view error{};             // "Error: " when not empty
    std::string_view contract{};          // "Contract: " when not empty
    std::string_view failed_expression{}; // "Failed expression: " when not empty
    std::string_view context{};           // "Context: " when not empty
    std::string_view details{};           // appended as it stands
    SourceSite site{};                    // where the failure was detected
    std::string_view dedup_key{};         // empty: the family
    std::int64_t dedup_code = 0;
    std::string_view dedup_site{}; // empty: "<file>:<line>" of the site
    std::uint64_t stack_skip = 0;  // innermost frames left out of the stack trace
    bool capture_stack = false;
};

enum class FailureReportSeverity : std::uint8_t { Error = 0, Critical = 1 };

enum class FailureReportSectionPosition : std::uint8_t { BeforeStackTrace = 0, AfterStackTrace = 1 };

// Adds a section to every report whose family equals the name it was registered under.
using FailureReportSectionProvider = void (*)(std::ostream& out, FailureReportSectionPosition position,
                                              const FailureReport& report);

enum class ReportChannel : std::uint8_t {
    OwnerLog = 0,
    // Errors nobody else will handle; also written to standard error.
    ProcessBoundary = 1,
};

[[nodiscard]] VNH_CORE_API std::string_view to_string(ReportChannel channel) noexcept;

// Turns errors into failure reports. Never throws; falls back to standard error when the
// logger is not ready, and for recursive reports on one thread.
class VNH_CORE_API ErrorReporter {
public:
    [[nodiscard]] static const ErrorReporter& get() noexcept;

    void report(const Error& error, ReportChannel channel = ReportChannel::OwnerLog) const noexcept;

    ErrorReporter(const ErrorReporter&) = delete;
    ErrorReporter& operator=(const ErrorReporter&) = delete;

private:
    ErrorReporter() = default;
};

// 64-bit identity of an error (site, native code, last context, code and domain); 0 when
// it cannot be computed.
[[nodiscard]] VNH_CORE_API std::uint64_t error_fingerprint(const Error& error) noexcept;

VNH_CORE_API void emit_failure_report(const FailureReport& report, FailureReportSeverity severity);

[[nodiscard]] VNH_CORE_API std::string format_failure_report(const FailureReport& report, std::string_view stack);
[[nodiscard]] VNH_CORE_API std::string format_failure_report(std::string_view family, std::string_view contract,
                                                             std::string_view failed_expression,
                                                             std::string_view context, const SourceSite& site,
                                                             std::string_view stack);
[[nodiscard]] VNH_CORE_API std::string format_contract_failure_report(std::string_view contract,
                                                                      std::string_view failed_expression,
                                                                      std::string_view context, const SourceSite& site,
                                                                      std::string_view stack);

// Registering a name twice replaces the earlier provider.
VNH_CORE_API void register_failure_report_section_provider(std::string_view name,
                                                           FailureReportSectionProvider provider);

// The calling thread's stack, one "  #<i> <frame>" line per frame, leaving out this
// function and `skip` further innermost frames.
[[nodiscard]] VNH_CORE_API std::string capture_host_stacktrace(std::uint64_t skip);

// Test hooks.
[[nodiscard]] VNH_CORE_API bool should_capture_stack_for_testing(ErrorCode code) noexcept;
[[nodiscard]] VNH_CORE_API bool decide_failure_report_for_testing(std::string_view key, std::int64_t code,
                                                                  std::string_view site_key, std::uint64_t& count);
VNH_CORE_API void reset_failure_report_dedup_for_testing();

} // namespace vnh::core
