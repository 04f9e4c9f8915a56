#include "core/logger/color_sink.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <unistd.h>

namespace vnh::core::detail {
namespace {

constexpr std::string_view kPerfMarker = "[PERF] ";
constexpr std::string_view kPerfTag = "[PERF]";
constexpr std::string_view kPerfColour = "\x1b[95m";
// Longer lines go to the terminal in several writes.
constexpr std::size_t kConsoleChunkBytes = 16384;
// Regular-expression searches recurse once per character in libstdc++, so long texts are
// searched in overlapping windows: every match up to kRegexOverlap bytes long is still found.
constexpr std::size_t kRegexWindow = 8192;
constexpr std::size_t kRegexOverlap = 4096;

constexpr char fold_ascii(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool is_line_break(char c) noexcept { return c == '\n' || c == '\r'; }

bool is_regex_pattern(std::string_view pattern) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\') {
            ++i;
            continue;
        }
        if (std::string_view("$()+[]^{|}").find(c) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

// Moves `pos` back to the start of the UTF-8 sequence it falls in.
std::size_t utf8_boundary_at_or_before(std::string_view text, std::size_t pos) {
    while (pos > 0 && pos < text.size() &&
           (static_cast<unsigned char>(text[pos]) & 0xC0U) == 0x80U) {
        --pos;
    }
    return pos;
}

struct LocalClock {
    int hours;
    int minutes;
    int seconds;
    int millis;
};

LocalClock local_clock(spdlog::log_clock::time_point time) {
    const auto since_epoch = time.time_since_epoch();
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count() % 1000;
    const std::time_t seconds = spdlog::log_clock::to_time_t(time);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    return {local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(millis < 0 ? millis + 1000 : millis)};
}

} // namespace

LogFilter LogFilter::wildcard(std::string_view pattern) {
    LogFilter filter;
    filter.steps_.reserve(pattern.size());
    for (const char c : pattern) {
        if (c == '*') {
            filter.steps_.push_back({Token::AnyRun, '\0'});
        } else if (c == '?') {
            filter.steps_.push_back({Token::AnyChar, '\0'});
        } else {
            filter.steps_.push_back({Token::Literal, fold_ascii(c)});
        }
    }
    return filter;
}

LogFilter LogFilter::regex(std::string_view pattern) {
    LogFilter filter;
    filter.expression_.emplace(pattern.begin(), pattern.end(),
                               std::regex::ECMAScript | std::regex::icase | std::regex::optimize);
    return filter;
}

bool LogFilter::matches(std::string_view text) const {
    return expression_ ? regex_matches(text) : wildcard_matches(text);
}

// Unanchored search by stepping the set of live pattern positions over the text once.
bool LogFilter::wildcard_matches(std::string_view text) const {
    const std::size_t count = steps_.size();
    std::vector<unsigned char> live(count + 1, 0);
    std::vector<unsigned char> next(count + 1, 0);
    const auto close = [&](std::vector<unsigned char>& states) {
        for (std::size_t i = 0; i < count; ++i) {
            if (states[i] && steps_[i].token == Token::AnyRun) {
                states[i + 1] = 1;
            }
        }
        return states[count] != 0;
    };
    live[0] = 1;
    if (close(live)) {
        return true;
    }
    for (const char c : text) {
        std::fill(next.begin(), next.end(), 0);
        for (std::size_t i = 0; i < count; ++i) {
            if (!live[i]) {
                continue;
            }
            switch (steps_[i].token) {
            case Token::Literal:
                if (fold_ascii(c) == steps_[i].folded) next[i + 1] = 1;
                break;
            case Token::AnyChar:
                if (!is_line_break(c)) next[i + 1] = 1;
                break;
            case Token::AnyRun:
                if (!is_line_break(c)) next[i] = 1;
                break;
            }
        }
        next[0] = 1; // a match may start at every position
        live.swap(next);
        if (close(live)) {
            return true;
        }
    }
    return false;
}

bool LogFilter::regex_matches(std::string_view text) const {
    const std::regex& expression = *expression_;
    if (text.size() <= kRegexWindow) {
        return std::regex_search(text.begin(), text.end(), expression);
    }
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = utf8_boundary_at_or_before(text, std::min(text.size(), start + kRegexWindow));
        auto flags = std::regex_constants::match_default;
        if (start > 0) {
            flags |= std::regex_constants::match_prev_avail;
        }
        if (end < text.size()) {
            flags |= std::regex_constants::match_not_eol;
        }
        if (std::regex_search(text.begin() + static_cast<std::ptrdiff_t>(start),
                              text.begin() + static_cast<std::ptrdiff_t>(end), expression, flags)) {
            return true;
        }
        if (end >= text.size()) {
            break;
        }
        const std::size_t advanced = utf8_boundary_at_or_before(text, start + (kRegexWindow - kRegexOverlap));
        start = advanced > start ? advanced : start + (kRegexWindow - kRegexOverlap);
    }
    return false;
}

std::optional<LogFilter> compile_log_filter(std::string_view pattern) {
    if (pattern.empty()) {
        return std::nullopt;
    }
    if (!is_regex_pattern(pattern)) {
        return LogFilter::wildcard(pattern);
    }
    try {
        return LogFilter::regex(pattern);
    } catch (const std::regex_error& error) {
        const std::string text(pattern);
        std::fprintf(stderr, "Invalid log filter pattern '%s': %s\n", text.c_str(), error.what());
        return std::nullopt;
    }
}

std::string_view short_file_name(const char* path) noexcept {
    if (path == nullptr) {
        return {};
    }
    const std::string_view text(path);
    const auto slash = text.find_last_of("/\\");
    return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

std::string strip_perf_marker(std::string_view text) {
    std::string result(text);
    if (text.size() > kPerfTag.size()) {
        if (const auto at = result.find(kPerfMarker); at != std::string::npos) {
            result.erase(at, kPerfMarker.size());
        }
    }
    return result;
}

bool write_console_utf8(int fd, std::string_view text) noexcept {
    if (text.empty()) {
        return true;
    }
    if (text.size() > static_cast<std::size_t>(INT_MAX)) {
        return false;
    }
    std::size_t written = 0;
    while (written < text.size()) {
        std::size_t chunk = std::min(kConsoleChunkBytes, text.size() - written);
        if (written + chunk < text.size()) {
            // Never split a multi-byte character between two writes.
            const std::size_t cut = utf8_boundary_at_or_before(text, written + chunk);
            if (cut > written) {
                chunk = cut - written;
            }
        }
        const ssize_t result = ::write(fd, text.data() + written, chunk);
        if (result < 0 && errno == EINTR) {
            continue;
        }
        if (result <= 0) {
            return written > 0;
        }
        written += static_cast<std::size_t>(result);
    }
    return true;
}

std::optional<LogLevel> shown_level(const spdlog::details::log_msg& msg,
                                    const std::optional<LogFilter>& filter, LogLevel threshold) {
    const std::string_view text(msg.payload.data(), msg.payload.size());
    if (filter && !filter->matches(text)) {
        return std::nullopt;
    }
    LogLevel level = LogLevel::Info;
    if (text.size() >= kPerfTag.size() && text.find(kPerfTag) != std::string_view::npos) {
        level = LogLevel::Perf;
    } else {
        switch (msg.level) {
        case spdlog::level::trace: level = LogLevel::Trace; break;
        case spdlog::level::debug: level = LogLevel::Debug; break;
        case spdlog::level::info: level = LogLevel::Info; break;
        case spdlog::level::warn: level = LogLevel::Warn; break;
        case spdlog::level::err: level = LogLevel::Error; break;
        case spdlog::level::critical: level = LogLevel::Critical; break;
        default: return std::nullopt;
        }
    }
    if (!passes_display_filter(level, threshold)) {
        return std::nullopt;
    }
    return level;
}

ColorSink::ColorSink(std::string_view filter_pattern, std::FILE* stream, LogLevel display_level)
    : stream_(stream),
      trace_colour_("\x1b[37m"),
      debug_colour_("\x1b[36m"),
      info_colour_("\x1b[32m"),
      warn_colour_("\x1b[33m"),
      error_colour_("\x1b[31m"),
      critical_colour_("\x1b[1;31m"),
      reset_colour_("\x1b[0m"),
      display_level_(display_level),
      filter_(compile_log_filter(filter_pattern)) {}

void ColorSink::set_display_level(LogLevel level) noexcept { display_level_.store(level); }

LogLevel ColorSink::display_level() const noexcept { return display_level_.load(); }

void ColorSink::sink_it_(const spdlog::details::log_msg& msg) {
    const auto level = shown_level(msg, filter_, display_level_.load());
    if (!level) {
        return;
    }
    const LocalClock clock = local_clock(msg.time);
    const std::string_view file = short_file_name(msg.source.filename);
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    const bool perf = *level == LogLevel::Perf;

    std::string_view colour;
    std::string_view name;
    switch (*level) {
    case LogLevel::Trace: colour = trace_colour_; name = "trace"; break;
    case LogLevel::Debug: colour = debug_colour_; name = "debug"; break;
    case LogLevel::Info: colour = info_colour_; name = "info"; break;
    case LogLevel::Perf: colour = kPerfColour; name = "perf"; break;
    case LogLevel::Warn: colour = warn_colour_; name = "warn"; break;
    case LogLevel::Error: colour = error_colour_; name = "error"; break;
    default: colour = critical_colour_; name = "critical"; break;
    }
    const std::string text = perf ? strip_perf_marker(payload) : std::string(payload);
    const std::string line = fmt::format("[{:02}:{:02}:{:02}.{:03}] {}[{}]{} {}:{}  {}\n", clock.hours,
                                         clock.minutes, clock.seconds, clock.millis, colour, name,
                                         reset_colour_, file, msg.source.line, text);

    const int fd = ::fileno(stream_);
    if (fd >= 0 && ::isatty(fd) == 1) {
        // Bytes already buffered in the stream must come out before this line.
        std::fflush(stream_);
        if (write_console_utf8(fd, line)) {
            return;
        }
    }
    std::fwrite(line.data(), 1, line.size(), stream_);
    if (!perf) {
        std::fflush(stream_);
    }
}

void ColorSink::flush_() { std::fflush(stream_); }

} // namespace vnh::core::detail
