#include "core/checkpoint_format/stream_key.hpp"

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/checkpoint_format/encrypted_stream.hpp"
#include "core/logger/environment.hpp"

namespace vnh::core {

namespace fs = std::filesystem;

StreamKey::StreamKey() noexcept = default;

StreamKey::StreamKey(std::span<const unsigned char, STREAM_KEY_BYTES> bytes) noexcept {
    std::memcpy(bytes_.data(), bytes.data(), STREAM_KEY_BYTES);
}

StreamKey::StreamKey(const StreamKey& other) noexcept : bytes_(other.bytes_) {}

StreamKey& StreamKey::operator=(const StreamKey& other) noexcept {
    bytes_ = other.bytes_;
    return *this;
}

StreamKey::~StreamKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

namespace {

std::string system_text(int error_number) { return std::generic_category().message(error_number); }

// Closes the descriptor on every path out of a scope.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { close(); }
    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
    int close() noexcept {
        int result = 0;
        if (fd_ >= 0) {
            result = ::close(fd_);
            fd_ = -1;
        }
        return result;
    }

private:
    int fd_;
};

// Reads until `size` bytes arrived or the file ended; returns the count or -1.
ssize_t read_fully(int fd, unsigned char* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::read(fd, out + done, size - done);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

bool write_fully(int fd, const unsigned char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t put = ::write(fd, data + done, size - done);
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    return true;
}

std::optional<fs::path> absolute_env_path(const char* name) {
    const auto value = environment::native_value(name);
    if (!value) {
        return std::nullopt;
    }
    fs::path path(*value);
    if (!path.is_absolute()) {
        return std::nullopt;
    }
    return path;
}

// Creates the key file with fresh random bytes unless another process got there first.
// The key is written to a private temporary sibling and then linked into place, so a
// reader never sees a partly written key and concurrent first uses agree on one key.
std::expected<void, std::string> create_user_key(const fs::path& path) {
    const fs::path folder = path.parent_path();
    std::error_code ec;
    fs::create_directories(folder.parent_path(), ec);
    if (ec) {
        return std::unexpected(
            fmt::format("Could not create configuration folder {}: {}", folder.parent_path().string(), ec.message()));
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(
            fmt::format("Could not create configuration folder {}: {}", folder.string(), system_text(errno)));
    }

    unsigned char suffix_bytes[8];
    randombytes_buf(suffix_bytes, sizeof(suffix_bytes));
    char suffix_hex[sizeof(suffix_bytes) * 2 + 1];
    sodium_bin2hex(suffix_hex, sizeof(suffix_hex), suffix_bytes, sizeof(suffix_bytes));
    const fs::path temporary = folder / fmt::format(".{}.{}.tmp", STREAM_KEY_FILE_NAME, suffix_hex);

    FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) {
        return std::unexpected(fmt::format("Could not create stream key file {}: {}", path.string(), system_text(errno)));
    }
    std::array<unsigned char, STREAM_KEY_BYTES> key{};
    randombytes_buf(key.data(), key.size());
    const bool written = write_fully(fd.get(), key.data(), key.size()) && ::fsync(fd.get()) == 0;
    const int write_errno = errno;
    sodium_memzero(key.data(), key.size());
    if (fd.close() != 0 || !written) {
        const int error_number = written ? errno : write_errno;
        ::unlink(temporary.c_str());
        return std::unexpected(
            fmt::format("Could not write stream key file {}: {}", path.string(), system_text(error_number)));
    }
    const int linked = ::link(temporary.c_str(), path.c_str());
    const int link_errno = errno;
    ::unlink(temporary.c_str());
    if (linked != 0 && link_errno != EEXIST) {
        return std::unexpected(
            fmt::format("Could not create stream key file {}: {}", path.string(), system_text(link_errno)));
    }
    if (linked == 0) {
        FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.valid()) {
            ::fsync(dir.get());
        }
    }
    return {};
}

} // namespace

std::expected<fs::path, std::string> user_config_folder() {
    if (auto xdg = absolute_env_path("XDG_CONFIG_HOME")) {
        return *xdg / "varnholt";
    }
    if (auto home = absolute_env_path("HOME")) {
        return *home / ".config" / "varnholt";
    }
    return std::unexpected(fmt::format("No stream key configured: set {} to a key file, or HOME for the per-user key",
                                       STREAM_KEY_FILE_ENV));
}

std::expected<fs::path, std::string> stream_key_path() {
    if (auto configured = environment::native_value(STREAM_KEY_FILE_ENV)) {
        return fs::path(*configured);
    }
    auto folder = user_config_folder();
    if (!folder) {
        return std::unexpected(folder.error());
    }
    return *folder / STREAM_KEY_FILE_NAME;
}

std::expected<StreamKey, std::string> read_stream_key_file(const fs::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return std::unexpected(fmt::format("Stream key file is not readable: {}: {}", path.string(), system_text(errno)));
    }
    struct stat info{};
    if (::fstat(fd.get(), &info) != 0) {
        return std::unexpected(fmt::format("Stream key file is not readable: {}: {}", path.string(), system_text(errno)));
    }
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected(fmt::format("Stream key file is not a regular file: {}", path.string()));
    }
    if ((info.st_mode & 077) != 0) {
        return std::unexpected(fmt::format(
            "Stream key file is accessible by other users: {} (mode {:04o}); restrict it to 0600", path.string(),
            static_cast<unsigned>(info.st_mode & 07777)));
    }
    if (info.st_size != static_cast<off_t>(STREAM_KEY_BYTES)) {
        return std::unexpected(fmt::format("Stream key file must hold exactly {} bytes: {} holds {}",
                                           STREAM_KEY_BYTES, path.string(), static_cast<long long>(info.st_size)));
    }
    // One byte more than a key, so a file that changed size after fstat is still noticed.
    std::array<unsigned char, STREAM_KEY_BYTES + 1> bytes{};
    const ssize_t got = read_fully(fd.get(), bytes.data(), bytes.size());
    const int read_errno = errno;
    if (got != static_cast<ssize_t>(STREAM_KEY_BYTES)) {
        sodium_memzero(bytes.data(), bytes.size());
        if (got < 0) {
            return std::unexpected(
                fmt::format("Stream key file is not readable: {}: {}", path.string(), system_text(read_errno)));
        }
        return std::unexpected(fmt::format("Stream key file must hold exactly {} bytes: {} changed while it was read",
                                           STREAM_KEY_BYTES, path.string()));
    }
    StreamKey key(std::span<const unsigned char, STREAM_KEY_BYTES>(bytes.data(), STREAM_KEY_BYTES));
    sodium_memzero(bytes.data(), bytes.size());
    return key;
}

std::expected<StreamKey, std::string> load_stream_key() {
    ensure_sodium_initialized();
    if (auto configured = environment::native_value(STREAM_KEY_FILE_ENV)) {
        return read_stream_key_file(fs::path(*configured));
    }
    auto folder = user_config_folder();
    if (!folder) {
        return std::unexpected(folder.error());
    }
    const fs::path path = *folder / STREAM_KEY_FILE_NAME;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) {
        if (auto created = create_user_key(path); !created) {
            return std::unexpected(created.error());
        }
    }
    return read_stream_key_file(path);
}

} // namespace vnh::core
