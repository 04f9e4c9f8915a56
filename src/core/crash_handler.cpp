#include "core/crash_handler.hpp"

#include "core/env_flags.hpp"
#include "core/logger/crash_diagnostic.hpp"
#include "core/process_teardown.hpp"
#include "core/user_paths.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <typeinfo>

namespace vnh::core {
namespace {

constexpr std::array<int, 4> kFaultSignals{SIGSEGV, SIGBUS, SIGFPE, SIGILL};
constexpr int kMaxCrashFrames = 64;

// The fault handler cannot allocate or lock, so the crash log path is kept preformatted in
// static storage. Written only by the installation before any handler is registered.
constexpr std::size_t kRecordPathCapacity = 4096;
char g_record_path[kRecordPathCapacity] = {};
std::atomic<bool> g_record_path_ready{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read from a signal handler");

// Lets the handler run when a thread faults by overflowing its stack (installing thread only).
alignas(16) char g_alternate_stack[64 * 1024];

bool store_record_path(const std::filesystem::path& path) noexcept {
    g_record_path_ready.store(false, std::memory_order_release);
    const std::string& native = path.native();
    if (native.empty() || native.size() >= kRecordPathCapacity) {
        return native.empty();
    }
    std::memcpy(g_record_path, native.c_str(), native.size() + 1);
    g_record_path_ready.store(true, std::memory_order_release);
    return true;
}

// ---- async-signal-safe text building --------------------------------------------------------

class LineBuffer {
public:
    void append(const char* text) noexcept {
        while (*text != '\0' && size_ < sizeof(data_)) {
            data_[size_++] = *text++;
        }
    }

    void append_hex(std::uint64_t value, int min_digits) noexcept {
        char digits[16];
        int count = 0;
        do {
            digits[count++] = "0123456789abcdef"[value & 0xF];
            value >>= 4;
        } while (value != 0);
        for (int pad = count; pad < min_digits && size_ < sizeof(data_); ++pad) {
            data_[size_++] = '0';
        }
        while (count > 0 && size_ < sizeof(data_)) {
            data_[size_++] = digits[--count];
        }
    }

    void append_decimal(std::uint64_t value) noexcept {
        char digits[20];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (count > 0 && size_ < sizeof(data_)) {
            data_[size_++] = digits[--count];
        }
    }

    // As printf's "%p" prints it.
    void append_pointer(const void* pointer) noexcept {
        if (pointer == nullptr) {
            append("(nil)");
            return;
        }
        append("0x");
        append_hex(reinterpret_cast<std::uintptr_t>(pointer), 1);
    }

    bool write_to(int fd) const noexcept {
        std::size_t written = 0;
        while (written < size_) {
            const ssize_t result = ::write(fd, data_ + written, size_ - written);
            if (result < 0 && errno == EINTR) {
                continue;
            }
            if (result <= 0) {
                return false;
            }
            written += static_cast<std::size_t>(result);
        }
        return true;
    }

private:
    char data_[256];
    std::size_t size_ = 0;
};

int open_crash_record_file() noexcept {
    if (!g_record_path_ready.load(std::memory_order_acquire)) {
        return -1;
    }
    int fd = -1;
    do {
        fd = ::open(g_record_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool append_crash_record(int fd, unsigned long code, void* const* frames, int frame_count) noexcept {
    LineBuffer header;
    header.append("Varnholt Studio unhandled exception 0x");
    header.append_hex(code, 8);
    header.append("\r\n");
    bool ok = header.write_to(fd);
    for (int i = 0; ok && i < frame_count; ++i) {
        LineBuffer line;
        line.append("  #");
        line.append_decimal(static_cast<std::uint64_t>(i));
        line.append(" ");
        line.append_pointer(frames[i]);
        line.append("\r\n");
        ok = line.write_to(fd);
    }
    ::fsync(fd);
    ::close(fd);
    return ok;
}

// ---- installation ---------------------------------------------------------------------------

// The log folder of the user folders. The custom root never reaches here: it switches
// crash handling off first.
std::optional<std::filesystem::path> resolve_user_log_folder() {
    Result<UserPaths> paths = UserPaths::resolve();
    if (!paths) {
        return std::nullopt;
    }
    return paths->logDir();
}

void prepare_fault_handling() noexcept {
    // The first backtrace loads the unwinder (and allocates); do it now, not in the handler.
    void* frames[4];
    (void)::backtrace(frames, 4);

    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
        stack_t alternate{};
        alternate.ss_sp = g_alternate_stack;
        alternate.ss_size = sizeof(g_alternate_stack);
        alternate.ss_flags = 0;
        (void)::sigaltstack(&alternate, nullptr);
    }

    struct sigaction action {};
    action.sa_sigaction = &crash_exception_filter;
    // Reset to the default action on entry, so the re-raised signal ends the process.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (const int signal_number : kFaultSignals) {
        (void)::sigaction(signal_number, &action, nullptr);
    }
}

void run_crash_handler_installation() {
    const CrashHandlerPlan plan = plan_crash_handler_installation(std::chrono::system_clock::now(), ::getpid());
    if (!plan.notice.empty()) {
        std::fputs(plan.notice.c_str(), stderr);
    }
    if (!plan.install) {
        std::fflush(stderr);
        return;
    }
    if (!plan.crash_log_path.empty()) {
        set_crash_log_path(plan.crash_log_path);
        (void)store_record_path(plan.crash_log_path);
    }
    prepare_fault_handling();
    std::set_terminate(&crash_terminate_handler);
    std::fprintf(stderr, "Crash diagnostics: %s\n", plan.crash_log_path.c_str());
    std::fflush(stderr);
}

std::string readable_type_name(const std::type_info& type) {
    int status = 0;
    const std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
    if (status == 0 && demangled) {
        return demangled.get();
    }
    return type.name();
}

} // namespace

CrashHandlerPlan plan_crash_handler_installation(std::chrono::system_clock::time_point now, long process_id) {
    CrashHandlerPlan plan;
    if (has_q9_custom_root_dir()) {
        return plan;
    }
    if (env_flag_enabled("VNH_NO_CRASH_HANDLER", false)) {
        plan.notice = "Crash handlers disabled by VNH_NO_CRASH_HANDLER=1\n";
        return plan;
    }
    plan.install = true;
    const std::optional<std::filesystem::path> log_folder = resolve_user_log_folder();
    if (!log_folder) {
        plan.notice = "Could not resolve Varnholt home for crash logs\n";
        return plan;
    }
    std::error_code error;
    std::filesystem::create_directories(*log_folder, error);
    if (error) {
        plan.notice = fmt::format("Could not create crash log directory: {}\n", error.message());
        return plan;
    }
    plan.crash_log_path = *log_folder / crash_log_file_name(now, process_id);
    return plan;
}

std::string crash_log_file_name(std::chrono::system_clock::time_point now, long process_id) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::seconds>(now));
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    return fmt::format("varnholt-studio-crash-{:%Y-%m-%d-%H%M%S}-{}.log", utc, process_id);
}

void install_crash_handlers() {
    static std::once_flag once;
    std::call_once(once, run_crash_handler_installation);
}

std::string describe_current_exception() {
    std::string type = "<no active exception>";
    std::string message;
    if (const std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& error) {
            type = readable_type_name(typeid(error));
            if (const char* what = error.what()) {
                message = what;
            }
        } catch (...) {
            type = "<non-std exception>";
        }
    }
    return fmt::format("active_exception_type={}, what={}", type, message.empty() ? "<unavailable>" : message);
}

void report_current_exception(std::string_view family, std::string_view contract,
                              FailureReportSeverity severity) noexcept {
    try {
        const std::string context = describe_current_exception();
        FailureReport report;
        report.family = family;
        report.contract = contract;
        report.failed_expression = "uncaught exception";
        report.context = context;
        report.site = VNH_SOURCE_SITE();
        report.capture_stack = true;
        report.stack_skip = 3;
        emit_failure_report(report, severity);
    } catch (...) {
        std::fputs("varnholt: could not report an uncaught exception\n", stderr);
    }
}

void crash_terminate_handler() noexcept {
    report_current_exception("process termination", "std::terminate", FailureReportSeverity::Critical);
    flush_diagnostics_noexcept();
    std::abort();
}

void crash_exception_filter(int signal_number, siginfo_t*, void*) noexcept {
    const int saved_errno = errno;
    const int fd = open_crash_record_file();
    if (fd >= 0) {
        // backtrace is safe here once the unwinder was loaded at installation.
        void* frames[kMaxCrashFrames];
        const int frame_count = ::backtrace(frames, kMaxCrashFrames);
        (void)append_crash_record(fd, static_cast<unsigned long>(signal_number), frames, frame_count);
    }
    errno = saved_errno;
    // The disposition is back to the default: a fault recurs on return, a sent signal is
    // delivered again, and either way the default action ends the process.
    (void)::raise(signal_number);
}

bool write_crash_record(unsigned long code) noexcept {
    const int fd = open_crash_record_file();
    if (fd < 0) {
        return false;
    }
    void* frames[kMaxCrashFrames];
    const int frame_count = ::backtrace(frames, kMaxCrashFrames);
    return append_crash_record(fd, code, frames, frame_count);
}

bool set_crash_record_path_for_testing(const std::filesystem::path& path) noexcept {
    return store_record_path(path);
}

} // namespace vnh::core
