#pragma once

// The crash diagnostic file: where the first occurrence of every failure report is appended.
// Its path is chosen once by the crash-handler installation; while it is empty nothing is
// written anywhere.

#include "core/logger/export.hpp"

#include <filesystem>
#include <string_view>
#include <utility>

namespace vnh::core {

VNH_LOG_API void set_crash_log_path(const std::filesystem::path& path);
VNH_LOG_API std::filesystem::path crash_log_path();

// An open crash log, closed when the handle goes away.
class VNH_LOG_API CrashLogFile {
public:
    CrashLogFile() noexcept = default;
    explicit CrashLogFile(int fd) noexcept : fd_(fd) {}
    CrashLogFile(CrashLogFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    CrashLogFile& operator=(CrashLogFile&& other) noexcept;
    CrashLogFile(const CrashLogFile&) = delete;
    CrashLogFile& operator=(const CrashLogFile&) = delete;
    ~CrashLogFile();

    bool valid() const noexcept { return fd_ >= 0; }
    int fd() const noexcept { return fd_; }
    // Writes all of `bytes`; false on a failed or empty write.
    bool write_all(std::string_view bytes) noexcept;
    void close() noexcept;

private:
    int fd_ = -1;
};

// Opens the crash log for appending, creating it when missing; invalid when no path is set
// or the open fails.
VNH_LOG_API CrashLogFile open_crash_log() noexcept;

// Appends `text` and a line feed to the crash log, flushed to disk. Silently does nothing
// when no crash log is set or the file cannot be written.
VNH_LOG_API void write_crash_diagnostic(std::string_view text) noexcept;

} // namespace vnh::core
