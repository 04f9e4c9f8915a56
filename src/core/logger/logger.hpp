#pragma once

// The one logger of the process. Every library reaches the same instance through
// Logger::get(); call sites normally use the VNH_LOG_* macros below, which build the
// source site and skip formatting when the level is filtered out.

#include "core/logger/export.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vnh::core {

enum class LogLevel : std::uint8_t {
    Trace = 0,
    Debug = 1,
    Info = 2,
    Perf = 3, // shown with a "[PERF] " marker; the display rule treats it apart from info
    Warn = 4,
    Error = 5,
    Critical = 6,
    Off = 7,
};

// Where a log call or an error was made. Both texts point at static storage (compiler
// literals) and are never owned; `function` is the full signature text.
struct SourceSite {
    const char* file = "";
    const char* function = "";
    std::uint32_t line = 0;

    constexpr SourceSite() noexcept = default;
    constexpr SourceSite(const char* file_name, const char* function_name, std::uint32_t line_number) noexcept
        : file(file_name), function(function_name), line(line_number) {}
    // File, line and function, in the order call sites usually name them.
    constexpr SourceSite(const char* file_name, std::uint32_t line_number, const char* function_name) noexcept
        : file(file_name), function(function_name), line(line_number) {}

    static constexpr SourceSite from(const std::source_location& location) noexcept {
        return SourceSite{location.file_name(), location.function_name(),
                          static_cast<std::uint32_t>(location.line())};
    }

    constexpr const char* file_name() const noexcept { return file; }
    constexpr std::uint32_t line_number() const noexcept { return line; }
};

// One message kept by the in-memory history.
struct VNH_LOG_API LogEntrySnapshot {
    std::uint64_t generation = 0; // 1 for the first entry of a history
    std::chrono::system_clock::time_point time{};
    LogLevel level = LogLevel::Info;
    std::string file;             // file name without folders, may be empty
    std::uint32_t line = 0;
    std::string message;          // without the perf marker

    LogEntrySnapshot();
    LogEntrySnapshot(const LogEntrySnapshot&);
    LogEntrySnapshot(LogEntrySnapshot&&) noexcept;
    LogEntrySnapshot& operator=(const LogEntrySnapshot&);
    LogEntrySnapshot& operator=(LogEntrySnapshot&&) noexcept;
    ~LogEntrySnapshot();
};

// Receives every emitted message after the sinks: the level unchanged (perf stays perf),
// the site as given and the text including the perf marker.
using LogHandler = std::function<void(LogLevel, const SourceSite&, std::string_view)>;

namespace detail {

// Whether a message at `level` is shown under `threshold`. Perf lines show only under
// trace, debug or perf; a perf threshold shows perf, warn, error and critical.
constexpr bool passes_display_filter(LogLevel level, LogLevel threshold) noexcept {
    if (level >= LogLevel::Off || threshold >= LogLevel::Off) {
        return false;
    }
    if (level == LogLevel::Perf) {
        return threshold == LogLevel::Trace || threshold == LogLevel::Debug ||
               threshold == LogLevel::Perf;
    }
    if (threshold == LogLevel::Perf) {
        return level >= LogLevel::Warn;
    }
    return level >= threshold;
}

} // namespace detail

class VNH_LOG_API Logger {
public:
    static Logger& get();

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;
    Logger(Logger&&) = delete;
    Logger& operator=(Logger&&) = delete;

    // All texts are UTF-8. `log_file` empty: no explicit file; `filter` empty: no filter;
    // `user_root` empty: the home-folder rule places the default log folder.
    // Throws the file sink's exception when the explicit file cannot be opened; the
    // logger is then left exactly as it was before the call.
    void init();
    void init(LogLevel level);
    void init(LogLevel level, std::string_view log_file);
    void init(LogLevel level, std::string_view log_file, std::string_view filter);
    void init(LogLevel level, std::string_view log_file, std::string_view filter, bool use_stderr);
    void init(LogLevel level, std::string_view log_file, std::string_view filter, bool use_stderr,
              std::string_view user_root);

    // The text is written as it stands, never interpreted as a format string.
    void log(LogLevel level, const SourceSite& site, std::string_view text) noexcept;
    void log_internal(LogLevel level, const SourceSite& site, std::string text) noexcept;

    // Formats only when the level would be emitted.
    template <typename... Args>
    void log_formatted(LogLevel level, const SourceSite& site, fmt::format_string<Args...> format,
                       Args&&... args) noexcept;

    bool is_enabled(LogLevel level) const noexcept { return should_emit(level); }

    void set_level(LogLevel level);
    LogLevel level() const noexcept { return current_level_.load(std::memory_order_relaxed); }
    bool is_ready() const;
    void flush();

    std::uint32_t add_log_handler(LogHandler handler);
    void remove_log_handler(std::uint32_t id);

    // Any value outside trace..off is named "trace".
    static std::string_view to_string(LogLevel level) noexcept;

    // The default log file: "varnholt.log" in the default log folder of `user_root`.
    // Creates nothing. Throws std::filesystem::filesystem_error when no home folder
    // can be determined.
    static std::string default_log_file_path(std::string_view user_root);

    // The history of the last shown messages; empty before init and after reset_for_testing.
    std::uint64_t buffered_log_count() const;
    std::uint64_t buffered_log_generation() const;
    std::vector<LogEntrySnapshot> buffered_logs() const;
    std::string buffered_logs_as_text() const;
    // Entries newer than `after`, oldest first; at most `max_count`, the newest when more.
    std::vector<LogEntrySnapshot> buffered_logs_since(std::uint64_t after,
                                                      std::uint64_t max_count) const;

    // Drops all sinks so that is_ready() is false and the history is empty; level,
    // full-capture mode and handlers stay.
    void reset_for_testing();

private:
    Logger();
    ~Logger();

    bool should_emit(LogLevel level) const noexcept {
        if (level >= LogLevel::Off) {
            return false;
        }
        if (capture_all_.load(std::memory_order_relaxed)) {
            return true;
        }
        return passes_display_filter(level, current_level_.load(std::memory_order_relaxed));
    }

    static constexpr bool passes_display_filter(LogLevel level, LogLevel threshold) noexcept {
        return detail::passes_display_filter(level, threshold);
    }

    struct State;

    std::atomic<LogLevel> current_level_{LogLevel::Info};
    std::atomic<bool> capture_all_{false}; // full-capture mode: files get every level
    std::unique_ptr<State> state_;
};

template <typename... Args>
void Logger::log_formatted(LogLevel level, const SourceSite& site,
                           fmt::format_string<Args...> format, Args&&... args) noexcept {
    if (!should_emit(level)) {
        return;
    }
    std::string text;
    try {
        text = fmt::format(format, std::forward<Args>(args)...);
    } catch (const std::exception& error) {
        // A bad runtime format text must not take the caller down; keep the raw text.
        try {
            text = fmt::format("{} [log format error: {}]", fmt::string_view(format), error.what());
        } catch (...) {
            return;
        }
    }
    log(level, site, text);
}

// Keeps the last `max_bytes` bytes of `text`, starting at a line start when the kept
// part holds a line feed.
VNH_LOG_API std::string truncate_log_tail(std::string_view text, std::size_t max_bytes);

} // namespace vnh::core

#define VNH_SOURCE_SITE() (::vnh::core::SourceSite::from(::std::source_location::current()))

#define VNH_LOG_AT(level, ...) \
    (::vnh::core::Logger::get().log_formatted((level), VNH_SOURCE_SITE(), __VA_ARGS__))

#define VNH_LOG_TRACE(...) VNH_LOG_AT(::vnh::core::LogLevel::Trace, __VA_ARGS__)
#define VNH_LOG_DEBUG(...) VNH_LOG_AT(::vnh::core::LogLevel::Debug, __VA_ARGS__)
#define VNH_LOG_INFO(...) VNH_LOG_AT(::vnh::core::LogLevel::Info, __VA_ARGS__)
#define VNH_LOG_PERF(...) VNH_LOG_AT(::vnh::core::LogLevel::Perf, __VA_ARGS__)
#define VNH_LOG_WARN(...) VNH_LOG_AT(::vnh::core::LogLevel::Warn, __VA_ARGS__)
#define VNH_LOG_ERROR(...) VNH_LOG_AT(::vnh::core::LogLevel::Error, __VA_ARGS__)
#define VNH_LOG_CRITICAL(...) VNH_LOG_AT(::vnh::core::LogLevel::Critical, __VA_ARGS__)
