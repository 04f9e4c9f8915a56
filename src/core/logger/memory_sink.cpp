#include "core/logger/memory_sink.hpp"

#include <fmt/format.h>

#include <ctime>
#include <iterator>

namespace vnh::core {

LogEntrySnapshot::LogEntrySnapshot() = default;
LogEntrySnapshot::LogEntrySnapshot(const LogEntrySnapshot&) = default;
LogEntrySnapshot::LogEntrySnapshot(LogEntrySnapshot&&) noexcept = default;
LogEntrySnapshot& LogEntrySnapshot::operator=(const LogEntrySnapshot&) = default;
LogEntrySnapshot& LogEntrySnapshot::operator=(LogEntrySnapshot&&) noexcept = default;
LogEntrySnapshot::~LogEntrySnapshot() = default;

std::string truncate_log_tail(std::string_view text, std::size_t max_bytes) {
    if (max_bytes >= text.size()) {
        return std::string(text);
    }
    if (max_bytes == 0) {
        return {};
    }
    const std::string_view tail = text.substr(text.size() - max_bytes);
    const auto line_feed = tail.find('\n');
    if (line_feed == std::string_view::npos) {
        return std::string(tail);
    }
    return std::string(tail.substr(line_feed + 1));
}

namespace detail {
namespace {

// A level outside the enumeration shows as "info" in captured lines.
std::string_view entry_level_name(LogLevel level) noexcept {
    return level <= LogLevel::Off ? Logger::to_string(level) : "info";
}

void append_log_entry(std::string& out, const LogEntrySnapshot& entry) {
    const auto since_epoch = entry.time.time_since_epoch();
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count() % 1000;
    if (millis < 0) {
        millis += 1000;
    }
    const std::time_t seconds = std::chrono::system_clock::to_time_t(entry.time);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    fmt::format_to(std::back_inserter(out), "[{:02}:{:02}:{:02}.{:03}] [{}] {}:{}  {}", local.tm_hour,
                   local.tm_min, local.tm_sec, millis, entry_level_name(entry.level),
                   entry.file.empty() ? std::string_view("unknown") : std::string_view(entry.file),
                   entry.line, entry.message);
}

} // namespace

std::string format_log_entry(const LogEntrySnapshot& entry) {
    std::string out;
    append_log_entry(out, entry);
    return out;
}

MemorySink::MemorySink(std::string_view filter_pattern, std::size_t capacity, LogLevel display_level)
    : capacity_(capacity), display_level_(display_level), filter_(compile_log_filter(filter_pattern)) {}

void MemorySink::set_display_level(LogLevel level) noexcept { display_level_.store(level); }

LogLevel MemorySink::display_level() const noexcept { return display_level_.load(); }

void MemorySink::sink_it_(const spdlog::details::log_msg& msg) {
    const auto level = shown_level(msg, filter_, display_level_.load());
    if (!level) {
        return;
    }
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    LogEntrySnapshot entry;
    entry.time = msg.time;
    entry.level = *level;
    entry.file = std::string(short_file_name(msg.source.filename));
    entry.line = msg.source.line > 0 ? static_cast<std::uint32_t>(msg.source.line) : 0U;
    entry.message = *level == LogLevel::Perf ? strip_perf_marker(payload) : std::string(payload);

    std::lock_guard lock(buffer_mutex_);
    if (capacity_ == 0) {
        return;
    }
    while (entries_.size() >= capacity_) {
        entries_.pop_front();
    }
    entry.generation = generation_.fetch_add(1) + 1;
    entries_.push_back(std::move(entry));
}

std::uint64_t MemorySink::count() const {
    std::lock_guard lock(buffer_mutex_);
    return entries_.size();
}

std::uint64_t MemorySink::generation() const noexcept { return generation_.load(); }

std::vector<LogEntrySnapshot> MemorySink::entries() const {
    std::lock_guard lock(buffer_mutex_);
    return {entries_.begin(), entries_.end()};
}

std::string MemorySink::entries_as_text() const {
    std::lock_guard lock(buffer_mutex_);
    std::string out;
    out.reserve(entries_.size() * 96);
    for (const auto& entry : entries_) {
        append_log_entry(out, entry);
        out.push_back('\n');
    }
    return out;
}

std::vector<LogEntrySnapshot> MemorySink::entries_since(std::uint64_t after, std::uint64_t max_count) const {
    if (max_count == 0) {
        return {};
    }
    std::lock_guard lock(buffer_mutex_);
    auto first = entries_.begin();
    while (first != entries_.end() && first->generation <= after) {
        ++first;
    }
    const auto remaining = static_cast<std::uint64_t>(std::distance(first, entries_.end()));
    if (remaining > max_count) {
        first = entries_.end() - static_cast<std::ptrdiff_t>(max_count);
    }
    return {first, entries_.end()};
}

} // namespace detail
} // namespace vnh::core
