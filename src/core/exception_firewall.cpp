#include "core/exception_firewall.hpp"

#include "core/crash_handler.hpp"
#include "core/error_reporter.hpp"
#include "core/process_teardown.hpp"

namespace vnh::core {

int run_with_exception_firewall(const std::function<int()>& work) noexcept {
    try {
        return work();
    } catch (...) {
        report_current_exception("process dispatch", "exception firewall", FailureReportSeverity::Error);
        flush_diagnostics_noexcept();
        return kExceptionFirewallExitCode;
    }
}

} // namespace vnh::core
