#pragma once

// The console sink and the message filter shared with the history sink. Exported for the
// logger's own tests; other code logs through Logger.

#include "core/logger/export.hpp"
#include "core/logger/logger.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace vnh::core::detail {

// A compiled --log-filter pattern, searched anywhere in a message text, ignoring ASCII case.
// Wildcard patterns ("*" any run, "?" one character, neither crossing a line break) run on a
// linear matcher; regular expressions (ECMAScript) run on std::regex.
class VNH_LOG_API LogFilter {
public:
    static LogFilter wildcard(std::string_view pattern);
    static LogFilter regex(std::string_view pattern); // throws std::regex_error

    bool matches(std::string_view text) const;

private:
    enum class Token : unsigned char { Literal, AnyChar, AnyRun };
    struct Step {
        Token token;
        char folded;
    };

    bool wildcard_matches(std::string_view text) const;
    bool regex_matches(std::string_view text) const;

    std::vector<Step> steps_;
    std::optional<std::regex> expression_;
};

// Empty pattern: no filter. A pattern with an unescaped $ ( ) + [ ] ^ { | } is a regular
// expression, anything else a wildcard pattern. An invalid expression is reported on
// standard error and gives no filter.
VNH_LOG_API std::optional<LogFilter> compile_log_filter(std::string_view pattern);

// The text after the last "/" or "\"; empty for a null path.
VNH_LOG_API std::string_view short_file_name(const char* path) noexcept;

// Removes the first "[PERF] " from texts longer than 6 bytes.
VNH_LOG_API std::string strip_perf_marker(std::string_view text);

// Writes the whole text to a terminal. True when everything was written, or when a failure
// came after part of it was written (so nothing is ever written twice).
VNH_LOG_API bool write_console_utf8(int fd, std::string_view text) noexcept;

// The level a sink shows a message at (perf for texts carrying "[PERF]"), or nothing when
// the filter or the threshold drops it.
VNH_LOG_API std::optional<LogLevel> shown_level(const spdlog::details::log_msg& msg,
                                                const std::optional<LogFilter>& filter,
                                                LogLevel threshold);

class VNH_LOG_API ColorSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    ColorSink(std::string_view filter_pattern, std::FILE* stream, LogLevel display_level);

    void set_display_level(LogLevel level) noexcept;
    LogLevel display_level() const noexcept;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    std::FILE* stream_; // not owned
    std::string trace_colour_;
    std::string debug_colour_;
    std::string info_colour_;
    std::string warn_colour_;
    std::string error_colour_;
    std::string critical_colour_;
    std::string reset_colour_;
    std::atomic<LogLevel> display_level_;
    std::optional<LogFilter> filter_;
};

} // namespace vnh::core::detail
