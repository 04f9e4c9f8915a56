#pragma once

// Collects what the process logger emits while the object lives. The logger writes its
// files into a temporary folder of its own.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/logger/logger.hpp"

namespace vnh::core::testing {

class LogCapture {
public:
    struct Line {
        LogLevel level;
        std::string text;
    };

    LogCapture() {
        root_ = std::filesystem::temp_directory_path() /
                ("vnh-memory-log-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        std::filesystem::create_directories(root_);
        Logger::get().init(LogLevel::Debug, "", "", true, root_.string());
        handler_ = Logger::get().add_log_handler([this](LogLevel level, const SourceSite&, std::string_view text) {
            std::lock_guard lock(mutex_);
            lines_.push_back({level, std::string(text)});
        });
    }

    ~LogCapture() {
        Logger::get().remove_log_handler(handler_);
        Logger::get().reset_for_testing();
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Lines whose text equals `text` exactly.
    std::vector<Line> matching(std::string_view text) const {
        std::lock_guard lock(mutex_);
        std::vector<Line> found;
        for (const Line& line : lines_) {
            if (line.text == text) {
                found.push_back(line);
            }
        }
        return found;
    }

    // Lines whose text starts with `prefix`.
    std::vector<Line> starting_with(std::string_view prefix) const {
        std::lock_guard lock(mutex_);
        std::vector<Line> found;
        for (const Line& line : lines_) {
            if (std::string_view(line.text).substr(0, prefix.size()) == prefix) {
                found.push_back(line);
            }
        }
        return found;
    }

private:
    static std::uint64_t& counter() {
        static std::uint64_t value = 0;
        return value;
    }

    std::filesystem::path root_;
    std::uint32_t handler_ = 0;
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

} // namespace vnh::core::testing
