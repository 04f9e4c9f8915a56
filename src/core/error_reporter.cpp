#include "core/error_reporter.hpp"

#include "core/logger/crash_diagnostic.hpp"

#include <fmt/format.h>

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vnh::core {

namespace {

constexpr std::string_view kContractFamily = "tensor contract violation";
constexpr std::size_t kDedupCapacity = 64;
constexpr std::uint64_t kReemitIntervalNs = 30'000'000'000ULL;
constexpr std::uint64_t kReemitEveryCount = 100;
constexpr std::size_t kMaxStackFrames = 65535;

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

std::uint64_t fnv1a(std::string_view bytes, std::uint64_t hash = kFnvOffset) noexcept {
    for (char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= kFnvPrime;
    }
    return hash;
}

std::uint64_t steady_now_ns() noexcept {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// ---- dedup table ----------------------------------------------------------------------------

struct DedupRecord {
    std::string key;
    std::int64_t code = 0;
    std::string site_key;
    std::uint64_t count = 0;
    std::uint64_t last_emitted_ns = 0;
    std::uint64_t count_at_last_emit = 0;
};

struct DedupTable {
    std::mutex mutex;
    std::vector<DedupRecord> records; // most recently used first
};

DedupTable& dedup_table() {
    static DedupTable table;
    return table;
}

struct DedupDecision {
    bool emit = false;
    std::uint64_t count = 0;
};

DedupDecision decide(std::string_view key, std::int64_t code, std::string_view site_key) {
    const std::uint64_t now = steady_now_ns();
    DedupTable& table = dedup_table();
    std::lock_guard lock(table.mutex);
    auto& records = table.records;
    const auto found = std::find_if(records.begin(), records.end(), [&](const DedupRecord& record) {
        return record.code == code && record.key == key && record.site_key == site_key;
    });
    if (found != records.end()) {
        DedupRecord& record = *found;
        ++record.count;
        const bool emit = now - record.last_emitted_ns >= kReemitIntervalNs ||
                          record.count - record.count_at_last_emit + 1 >= kReemitEveryCount;
        if (emit) {
            record.last_emitted_ns = now;
            record.count_at_last_emit = record.count;
        }
        const DedupDecision decision{emit, record.count};
        std::rotate(records.begin(), found, found + 1);
        return decision;
    }
    if (records.size() >= kDedupCapacity) {
        records.pop_back();
    }
    records.insert(records.begin(), DedupRecord{std::string(key), code, std::string(site_key), 1, now, 1});
    return DedupDecision{true, 1};
}

// ---- section providers -----------------------------------------------------------------------

struct SectionProviders {
    std::mutex mutex;
    std::vector<std::pair<std::string, FailureReportSectionProvider>> entries;
};

SectionProviders& section_providers() {
    static SectionProviders providers;
    return providers;
}

FailureReportSectionProvider find_section_provider(std::string_view family) {
    SectionProviders& providers = section_providers();
    std::lock_guard lock(providers.mutex);
    for (const auto& [name, provider] : providers.entries) {
        if (name == family) {
            return provider;
        }
    }
    return nullptr;
}

// ---- reporter helpers -----------------------------------------------------------------------

thread_local bool t_reporting = false;

struct ReportingFlag {
    ReportingFlag() noexcept { t_reporting = true; }
    ~ReportingFlag() { t_reporting = false; }
    ReportingFlag(const ReportingFlag&) = delete;
    ReportingFlag& operator=(const ReportingFlag&) = delete;
};

// FNV-1a of the four bytes of the kernel thread id, least significant first.
std::uint64_t thread_tag() noexcept {
    thread_local const std::uint64_t tag = [] {
        const auto id = static_cast<std::uint32_t>(::gettid());
        std::uint64_t hash = kFnvOffset;
        for (int shift = 0; shift < 32; shift += 8) {
            hash ^= (id >> shift) & 0xFFU;
            hash *= kFnvPrime;
        }
        return hash;
    }();
    return tag;
}

void write_stderr(std::string_view text) noexcept {
    std::fwrite(text.data(), 1, text.size(), stderr);
}

void stderr_fallback(const Error& error, const char* reason) noexcept {
    try {
        char header[192];
        const int written =
            std::snprintf(header, sizeof header, "varnholt: ErrorReporter stderr fallback (%s)\n", reason);
        if (written > 0) {
            write_stderr(
                std::string_view(header, std::min<std::size_t>(static_cast<std::size_t>(written), sizeof header - 1)));
        }
        std::string text;
        try {
            text = format_for_developer(error);
        } catch (...) {
            text = "vnh::Error (formatting failed)";
        }
        text += '\n';
        write_stderr(text);
        std::fflush(stderr);
    } catch (...) {
        write_stderr("varnholt: ErrorReporter fallback formatting failed; error suppressed\n");
        std::fflush(stderr);
    }
}

std::string fingerprint_text(const Error& error) {
    const auto frames = error.frames();
    if (frames.empty()) {
        return "<immortal-seed, no frames>";
    }
    const auto& native = error.native();
    return fmt::format("{}:{}|native={}|op={}", frames.front().site.file ? frames.front().site.file : "",
                       frames.front().site.line, native ? native->code : 0, frames.back().message);
}

bool should_capture_stack(ErrorCode code) noexcept {
    switch (code) {
    case ErrorCode::DeviceLost:
    case ErrorCode::Internal:
    case ErrorCode::ContractViolation:
        return true;
    case ErrorCode::Cancelled:
    case ErrorCode::NotFound:
        return Logger::get().is_enabled(LogLevel::Debug);
    default:
        return false;
    }
}

std::string describe_frame(const char* symbol) {
    // backtrace_symbols gives "object(mangled+offset) [address]"; demangle the name part.
    std::string_view text(symbol);
    const auto open = text.find('(');
    const auto plus = text.find('+', open == std::string_view::npos ? 0 : open);
    if (open == std::string_view::npos || plus == std::string_view::npos || plus <= open + 1) {
        return std::string(text);
    }
    const std::string mangled(text.substr(open + 1, plus - open - 1));
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
    if (status != 0 || !demangled) {
        return std::string(text);
    }
    std::string out(text.substr(0, open + 1));
    out += demangled.get();
    out += text.substr(plus);
    return out;
}

} // namespace

std::string_view to_string(ReportChannel channel) noexcept {
    switch (channel) {
    case ReportChannel::OwnerLog:
        return "OwnerLog";
    case ReportChannel::ProcessBoundary:
        return "ProcessBoundary";
    }
    return "Unknown";
}

// ---- failure reports ------------------------------------------------------------------------

[[gnu::noinline]] std::string capture_host_stacktrace(std::uint64_t skip) {
    std::vector<void*> addresses(128);
    int captured = 0;
    for (;;) {
        captured = ::backtrace(addresses.data(), static_cast<int>(addresses.size()));
        if (static_cast<std::size_t>(captured) < addresses.size() || addresses.size() >= kMaxStackFrames) {
            break;
        }
        addresses.resize(std::min(addresses.size() * 2, kMaxStackFrames));
    }
    // Frame 0 is this function.
    const std::uint64_t first = skip + 1;
    if (captured <= 0 || first >= static_cast<std::uint64_t>(captured)) {
        return "  <unavailable>\n";
    }
    const int count = captured - static_cast<int>(first);
    std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(addresses.data() + first, count),
                                                         &std::free);
    std::string out;
    for (int i = 0; i < count; ++i) {
        const std::string description = symbols ? describe_frame(symbols.get()[i])
                                                : fmt::format("{}", addresses[first + static_cast<std::size_t>(i)]);
        fmt::format_to(std::back_inserter(out), "  #{} {}\n", i, description);
    }
    return out;
}

std::string format_failure_report(const FailureReport& report, std::string_view stack) {
    std::ostringstream out;
    out << "========== VNH FAILURE REPORT ==========\n";
    out << "Family: " << report.family << '\n';
    if (!report.error.empty()) {
        out << "Error: " << report.error << '\n';
    }
    if (!report.contract.empty()) {
        out << "Contract: " << report.contract << '\n';
    }
    if (!report.failed_expression.empty()) {
        out << "Failed expression: " << report.failed_expression << '\n';
    }
    out << "Detection site: " << (report.site.file ? report.site.file : "") << ':' << report.site.line << " ("
        << (report.site.function ? report.site.function : "") << ")\n";
    if (!report.context.empty()) {
        out << "Context: " << report.context << '\n';
    }
    out << report.details;
    const FailureReportSectionProvider provider = find_section_provider(report.family);
    if (provider != nullptr) {
        provider(out, FailureReportSectionPosition::BeforeStackTrace, report);
    }
    out << "Host stack trace:\n";
    if (stack.empty()) {
        out << "  <not captured>\n";
    } else {
        out << stack;
    }
    if (provider != nullptr) {
        provider(out, FailureReportSectionPosition::AfterStackTrace, report);
    }
    out << "========================================";
    return std::move(out).str();
}

std::string format_failure_report(std::string_view family, std::string_view contract,
                                  std::string_view failed_expression, std::string_view context, const SourceSite& site,
                                  std::string_view stack) {
    FailureReport report;
    report.family = family;
    report.contract = contract;
    report.failed_expression = failed_expression;
    report.context = context;
    report.site = site;
    report.capture_stack = true;
    return format_failure_report(report, stack);
}

std::string format_contract_failure_report(std::string_view contract, std::string_view failed_expression,
                                           std::string_view context, const SourceSite& site, std::string_view stack) {
    return format_failure_report(kContractFamily, contract, failed_expression, context, site, stack);
}

[[gnu::noinline]] void emit_failure_report(const FailureReport& report, FailureReportSeverity severity) {
    const std::string_view key = report.dedup_key.empty() ? report.family : report.dedup_key;
    const std::string site_key = report.dedup_site.empty()
                                     ? fmt::format("{}:{}", report.site.file ? report.site.file : "", report.site.line)
                                     : std::string(report.dedup_site);
    const DedupDecision decision = decide(key, report.dedup_code, site_key);
    const LogLevel level = severity == FailureReportSeverity::Critical ? LogLevel::Critical : LogLevel::Error;
    if (decision.emit) {
        const std::string stack = report.capture_stack ? capture_host_stacktrace(report.stack_skip) : std::string();
        std::string text = format_failure_report(report, stack);
        if (decision.count == 1) {
            write_crash_diagnostic(text);
        }
        Logger::get().log_internal(level, report.site, std::move(text));
    } else {
        Logger::get().log_internal(level, report.site,
                                   fmt::format("VNH failure repeated x{} (same as above)", decision.count));
    }
}

void register_failure_report_section_provider(std::string_view name, FailureReportSectionProvider provider) {
    SectionProviders& providers = section_providers();
    std::lock_guard lock(providers.mutex);
    for (auto& entry : providers.entries) {
        if (entry.first == name) {
            entry.second = provider;
            return;
        }
    }
    providers.entries.emplace_back(std::string(name), provider);
}

// ---- error reporter -------------------------------------------------------------------------

const ErrorReporter& ErrorReporter::get() noexcept {
    static const ErrorReporter reporter;
    return reporter;
}

void ErrorReporter::report(const Error& error, ReportChannel channel) const noexcept {
    if (t_reporting) {
        stderr_fallback(error, "recursive report suppressed");
        return;
    }
    const ReportingFlag flag;
    try {
        const bool fatal = error.severity() == Severity::Fatal;
        const LogLevel level = fatal ? LogLevel::Critical : LogLevel::Error;
        Logger& logger = Logger::get();
        const bool ready = logger.is_ready();
        if (channel == ReportChannel::ProcessBoundary || !ready) {
            stderr_fallback(error, ready ? "process boundary" : "logger not initialized");
            if (!ready) {
                return;
            }
        }
        if (!logger.is_enabled(level)) {
            return;
        }
        const std::string domain_name(to_string(error.domain()));
        const std::string code_name(to_string(error.code()));
        const std::string details = fmt::format("  thread_id={:#x}\n  channel={}\n{}", thread_tag(), to_string(channel),
                                                format_for_developer(error));
        const std::string dedup_site = fingerprint_text(error);
        const auto frames = error.frames();

        FailureReport report;
        report.family = domain_name;
        report.error = code_name;
        report.context = error.user_message().empty() ? error.detail() : error.user_message();
        report.details = details;
        report.site = frames.empty() ? SourceSite::from(std::source_location::current()) : frames.front().site;
        report.dedup_key = domain_name;
        report.dedup_code = static_cast<std::int64_t>(error.code());
        report.dedup_site = dedup_site;
        report.stack_skip = 1;
        report.capture_stack = should_capture_stack(error.code());
        emit_failure_report(report, fatal ? FailureReportSeverity::Critical : FailureReportSeverity::Error);
    } catch (...) {
        stderr_fallback(error, "reporting pipeline threw");
    }
}

std::uint64_t error_fingerprint(const Error& error) noexcept {
    try {
        const std::uint64_t h = fnv1a(fingerprint_text(error));
        const std::uint64_t v =
            (static_cast<std::uint64_t>(error.code()) << 16U) ^ static_cast<std::uint64_t>(error.domain());
        return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6U) + (h >> 2U));
    } catch (...) {
        return 0;
    }
}

// ---- contract assertion ---------------------------------------------------------------------

namespace detail {

void assertion_failed(std::string_view boundary, std::string_view condition, std::string_view message,
                      const SourceSite& site) {
    FailureReport report;
    report.family = kContractFamily;
    report.contract = boundary;
    report.failed_expression = condition;
    report.context = message;
    report.site = site;
    report.dedup_key = boundary;
    report.dedup_code = 0;
    report.stack_skip = 2;
    report.capture_stack = true;
    try {
        emit_failure_report(report, FailureReportSeverity::Error);
    } catch (...) {
        // Out of memory while reporting: the contract failure below still has to be raised.
    }
    std::string text = fmt::format("{} failed: {}", boundary, condition);
    if (!message.empty()) {
        text += " \xE2\x80\x94 ";
        text += message;
    }
    text += fmt::format(" ({}:{})", site.file ? site.file : "", site.line);
    throw std::runtime_error(text);
}

} // namespace detail

// ---- test hooks -----------------------------------------------------------------------------

bool should_capture_stack_for_testing(ErrorCode code) noexcept {
    return should_capture_stack(code);
}

bool decide_failure_report_for_testing(std::string_view key, std::int64_t code, std::string_view site_key,
                                       std::uint64_t& count) {
    const DedupDecision decision = decide(key, code, site_key);
    count = decision.count;
    return decision.emit;
}

void reset_failure_report_dedup_for_testing() {
    DedupTable& table = dedup_table();
    std::lock_guard lock(table.mutex);
    table.records.clear();
}

} // namespace vnh::core
