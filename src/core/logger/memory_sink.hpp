#pragma once

// The in-memory history of the last shown messages, read by the viewer's logging panel.
// Exported for the logger's own tests; other code reads it through Logger.

#include "core/logger/color_sink.hpp"
#include "core/logger/export.hpp"
#include "core/logger/logger.hpp"

#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vnh::core::detail {

class VNH_LOG_API MemorySink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    MemorySink(std::string_view filter_pattern, std::size_t capacity, LogLevel display_level);

    void set_display_level(LogLevel level) noexcept;
    LogLevel display_level() const noexcept;

    std::uint64_t count() const;
    // Generation of the newest entry stored so far; read without the buffer lock.
    std::uint64_t generation() const noexcept;
    std::vector<LogEntrySnapshot> entries() const;
    std::string entries_as_text() const;
    std::vector<LogEntrySnapshot> entries_since(std::uint64_t after, std::uint64_t max_count) const;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    std::size_t capacity_;
    mutable std::mutex buffer_mutex_; // separate from the sink lock so readers never wait on writers' formatting
    std::deque<LogEntrySnapshot> entries_;
    std::atomic<LogLevel> display_level_;
    std::atomic<std::uint64_t> generation_{0};
    std::optional<LogFilter> filter_;
};

// "[hh:mm:ss.mmm] [level] file:line  message", with "unknown" for an empty file name.
VNH_LOG_API std::string format_log_entry(const LogEntrySnapshot& entry);

} // namespace vnh::core::detail
