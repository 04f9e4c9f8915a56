#pragma once

// Log capture for the CUDA check tests: initialises the process logger once without log
// files and records every emitted message through a log handler.

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "core/logger/environment.hpp"
#include "core/logger/logger.hpp"

namespace vnh::testing_support {

inline void ensure_test_logger() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Custom root mode opens no log files; the folder is unique to this process.
        const auto root = std::filesystem::temp_directory_path() / ("vnh-cuda-tests-" + std::to_string(::getpid()));
        std::filesystem::create_directories(root);
        core::environment::set_value("Q9_CUSTOM_ROOT_DIR", root.string());
        if (!core::Logger::get().is_ready()) {
            core::Logger::get().init(core::LogLevel::Info);
        }
    });
}

class LogCapture {
public:
    struct Entry {
        core::LogLevel level;
        std::string text;
    };

    LogCapture() {
        ensure_test_logger();
        id_ = core::Logger::get().add_log_handler(
            [this](core::LogLevel level, const core::SourceSite&, std::string_view text) {
                const std::lock_guard lock(mutex_);
                entries_.push_back({level, std::string(text)});
            });
    }
    ~LogCapture() { core::Logger::get().remove_log_handler(id_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Entry> entries() const {
        const std::lock_guard lock(mutex_);
        return entries_;
    }

    std::vector<std::string> containing(std::string_view needle) const {
        std::vector<std::string> found;
        for (const Entry& entry : entries()) {
            if (entry.text.find(needle) != std::string::npos) {
                found.push_back(entry.text);
            }
        }
        return found;
    }

    // Full failure reports of the CUDA family.
    std::vector<std::string> cuda_reports() const {
        std::vector<std::string> found;
        for (const std::string& text : containing("========== VNH FAILURE REPORT ==========")) {
            if (text.find("Family: CUDA\n") != std::string::npos) {
                found.push_back(text);
            }
        }
        return found;
    }

    void clear() {
        const std::lock_guard lock(mutex_);
        entries_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    std::uint32_t id_ = 0;
};

}  // namespace vnh::testing_support
