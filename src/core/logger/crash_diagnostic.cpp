#include "core/logger/crash_diagnostic.hpp"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace vnh::core {
namespace {

struct CrashLogPath {
    std::mutex mutex;
    std::filesystem::path path;
};

CrashLogPath& crash_log_path_storage() {
    static CrashLogPath storage;
    return storage;
}

std::mutex& crash_write_mutex() {
    static std::mutex mutex;
    return mutex;
}

} // namespace

void set_crash_log_path(const std::filesystem::path& path) {
    auto& storage = crash_log_path_storage();
    std::lock_guard lock(storage.mutex);
    storage.path = path;
}

std::filesystem::path crash_log_path() {
    auto& storage = crash_log_path_storage();
    std::lock_guard lock(storage.mutex);
    return storage.path;
}

CrashLogFile& CrashLogFile::operator=(CrashLogFile&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

CrashLogFile::~CrashLogFile() { close(); }

void CrashLogFile::close() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool CrashLogFile::write_all(std::string_view bytes) noexcept {
    if (fd_ < 0) {
        return false;
    }
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

CrashLogFile open_crash_log() noexcept {
    try {
        const std::filesystem::path path = crash_log_path();
        if (path.empty()) {
            return {};
        }
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        return CrashLogFile(fd);
    } catch (...) {
        return {};
    }
}

void write_crash_diagnostic(std::string_view text) noexcept {
    try {
        std::lock_guard lock(crash_write_mutex());
        CrashLogFile file = open_crash_log();
        if (!file.valid()) {
            return;
        }
        if (!file.write_all(text) || !file.write_all("\n")) {
            return;
        }
        ::fsync(file.fd());
    } catch (...) {
        // A failure to take the lock writes nothing.
    }
}

} // namespace vnh::core
