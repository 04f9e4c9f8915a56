#pragma once

// Process-wide crash handling: the one-time installation that picks this process's crash log
// under the user log folder, the fault-signal handler that appends a raw record to it, the
// terminate handler, and the report of an exception that nobody caught.
//
// The crash log is "varnholt-studio-crash-<UTC yyyy-mm-dd-HHMMSS>-<pid>.log"; failure reports
// reach it through write_crash_diagnostic, fault records through the signal handler.

#include "core/error_reporter.hpp"
#include "core/export.hpp"

#include <csignal>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace vnh::core {

// Runs the installation once per process; concurrent callers wait for the first. When the
// installation throws, the exception reaches the caller and a later call tries again.
// Skipped silently when Q9_CUSTOM_ROOT_DIR names a folder; switched off by a true
// VNH_NO_CRASH_HANDLER.
VNH_CORE_API void install_crash_handlers();

// What the installation decided, before anything is registered.
struct CrashHandlerPlan {
    bool install = false;                  // false: custom root, or switched off
    std::string notice;                    // a line for standard error, printed first; may be empty
    std::filesystem::path crash_log_path;  // empty: no crash log for this process
};

// Reads the environment and creates the log folder; registers nothing and prints nothing.
[[nodiscard]] VNH_CORE_API CrashHandlerPlan plan_crash_handler_installation(std::chrono::system_clock::time_point now,
                                                                             long process_id);

// "varnholt-studio-crash-2025-01-02-030405-4242.log": `now` in UTC, to the second.
[[nodiscard]] VNH_CORE_API std::string crash_log_file_name(std::chrono::system_clock::time_point now,
                                                           long process_id);

// "active_exception_type=<type>, what=<message>" for the exception being handled; the type
// is the demangled dynamic type of a standard exception, "<non-std exception>" for anything
// else and "<no active exception>" when there is none; an empty message reads "<unavailable>".
[[nodiscard]] VNH_CORE_API std::string describe_current_exception();

// Emits a failure report for the exception being handled (or its absence) with the failed
// expression "uncaught exception" and the host stack trace.
VNH_CORE_API void report_current_exception(std::string_view family, std::string_view contract,
                                           FailureReportSeverity severity) noexcept;

// Reports the in-flight exception as "process termination" / "std::terminate", flushes the
// log and aborts.
[[noreturn]] VNH_CORE_API void crash_terminate_handler() noexcept;

// Handler of fault signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL). Async-signal-safe: appends
// "Varnholt Studio unhandled exception 0x<signal>" and up to 64 return addresses to the crash
// log with a stack buffer and raw file calls, then lets the default action end the process.
VNH_CORE_API void crash_exception_filter(int signal_number, siginfo_t* info, void* context) noexcept;

// The record the handler writes, with `code` as the exception code and the stack as seen from
// here. Async-signal-safe; false when there is no crash log or a write failed.
VNH_CORE_API bool write_crash_record(unsigned long code) noexcept;

// Points the fault records at `path` (empty: none) without installing anything. False when the
// path does not fit the preformatted buffer; records are then off.
VNH_CORE_API bool set_crash_record_path_for_testing(const std::filesystem::path& path) noexcept;

} // namespace vnh::core
