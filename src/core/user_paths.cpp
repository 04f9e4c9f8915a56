#include "core/user_paths.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <source_location>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/logger/environment.hpp"
#include "core/path_text.hpp"

namespace vnh::core {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kExecutablePathInitialChars = 260;
constexpr std::size_t kExecutablePathMaxChars = 32767;

std::mutex& atomic_write_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::mutex& mcp_log_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Shared by temporary file names and reset backup folders.
std::uint64_t next_sequence() noexcept {
    static std::atomic<std::uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed);
}

Error userPathError(ErrorCode code, std::string user_message, std::string detail, const fs::path& path,
                    const std::source_location& location = std::source_location::current()) {
    SmallFields fields;
    if (!path.empty()) {
        fields.add("path", path_to_utf8(path));
    }
    return make_error(ErrorInit{.code = code,
                                .domain = ErrorDomain::IO,
                                .severity = Severity::Error,
                                .retryability = Retryability::NotRetryable,
                                .user_message = std::move(user_message),
                                .detail = std::move(detail),
                                .site = SourceSite::from(location),
                                .fields = std::move(fields)});
}

std::string errno_text(int error) { return std::system_category().message(error); }

// A variable that is set and not empty, as a native path.
std::optional<fs::path> path_variable(const char* name) {
    if (auto value = environment::native_value(name)) {
        return fs::path(*value);
    }
    return std::nullopt;
}

bool write_all(int fd, std::string_view text) noexcept {
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

// Makes a finished rename durable; best effort, since the replacement itself already holds.
void sync_folder(const fs::path& folder) noexcept {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::fsync(fd);
        (void)::close(fd);
    }
}

bool is_plain_file_name(const fs::path& name) {
    if (name.empty() || name.has_root_path()) {
        return false;
    }
    const fs::path leaf = name.filename();
    return !leaf.empty() && leaf == name && leaf != "." && leaf != "..";
}

} // namespace

// --- resolution ----------------------------------------------------------------------------

fs::path executable_path() {
    std::vector<char> buffer(kExecutablePathInitialChars);
    for (;;) {
        const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) {
            throw std::runtime_error("readlink of /proc/self/exe failed: " + errno_text(errno));
        }
        if (static_cast<std::size_t>(length) < buffer.size()) {
            return fs::path(std::string(buffer.data(), static_cast<std::size_t>(length)));
        }
        // The name filled the buffer and may have been cut short.
        if (buffer.size() > kExecutablePathMaxChars) {
            throw std::runtime_error("Executable path exceeds maximum length");
        }
        buffer.resize(buffer.size() * 2);
    }
}

UserPaths::UserPaths(fs::path config_dir, fs::path data_dir, fs::path cache_dir, fs::path log_dir,
                     fs::path plugin_dir, fs::path venv_dir, bool uses_unified_root, bool custom_root)
    : config_dir_(std::move(config_dir)),
      data_dir_(std::move(data_dir)),
      cache_dir_(std::move(cache_dir)),
      log_dir_(std::move(log_dir)),
      plugin_dir_(std::move(plugin_dir)),
      venv_dir_(std::move(venv_dir)),
      uses_unified_root_(uses_unified_root),
      custom_root_(custom_root) {}

UserPaths UserPaths::fromUnifiedRoot(const fs::path& root) {
    return UserPaths(root / "config", root / "data", root / "cache", root / "logs", root / "plugins", root / "venv",
                     true, false);
}

UserPaths UserPaths::fromQ9CustomRoot(const fs::path& root) {
    const fs::path user = root / "usrd";
    return UserPaths(user / "cojf", user / "dazk", root / "cavp", user / "sthm", user / "plzd", user / "veqn", true,
                     true);
}

Result<UserPaths> UserPaths::resolve(const UserPathOptions& options) {
    if (options.root_override && !options.root_override->empty()) {
        return fromUnifiedRoot(*options.root_override);
    }
    if (const auto custom = path_variable("Q9_CUSTOM_ROOT_DIR")) {
        return fromQ9CustomRoot(*custom);
    }
    if (const auto home = path_variable("VNH_HOME")) {
        return fromUnifiedRoot(*home);
    }
    if (options.portable) {
        if (!options.executable_dir || options.executable_dir->empty()) {
            return userPathError(ErrorCode::InvalidArgument, "Portable user storage requires an executable directory.",
                                 "UserPathOptions.portable was set without executable_dir", {});
        }
        return fromUnifiedRoot(*options.executable_dir / ".varnholt");
    }
    if (const auto user_dir = path_variable("VNH_USER_DIR")) {
        return fromUnifiedRoot(*user_dir);
    }
    try {
        const fs::path name = path_variable("VNH_USER_DIR_NAME").value_or(fs::path(".splatwork"));
        // An absolute name replaces the executable's folder.
        return fromUnifiedRoot(executable_path().parent_path() / name);
    } catch (const std::exception& error) {
        return userPathError(ErrorCode::Unavailable, "The portable user directory could not be resolved.",
                             fmt::format("Unable to resolve the executable directory: {}", error.what()), {});
    }
}

// --- layout ----------------------------------------------------------------------------------

fs::path UserPaths::rootDir() const { return config_dir_.parent_path(); }
fs::path UserPaths::keymapDir() const { return config_dir_ / folderName("keymaps", "inwp"); }
fs::path UserPaths::presetDir() const { return data_dir_ / folderName("presets", "prst"); }
fs::path UserPaths::assetLibraryDir() const { return data_dir_ / folderName("asset_library", "aslb"); }
fs::path UserPaths::backupDir() const { return data_dir_ / folderName("backups", "bkup"); }
fs::path UserPaths::mcpLogDir() const { return log_dir_ / folderName("mcp", "mcpl"); }
fs::path UserPaths::recoveryDir() const { return rootDir() / folderName("recovery", "rcvy"); }

fs::path UserPaths::preferencesFile() const { return config_dir_ / "preferences.json"; }
fs::path UserPaths::uiPreferencesFile() const { return config_dir_ / "ui_preferences.json"; }
fs::path UserPaths::layoutFile() const { return config_dir_ / "layout.json"; }
fs::path UserPaths::windowStateFile() const { return config_dir_ / "window.json"; }
fs::path UserPaths::projectLifecycleFile() const { return config_dir_ / "project_lifecycle.json"; }

Result<void> UserPaths::ensureDirectories() const {
    const fs::path folders[] = {config_dir_, data_dir_,   cache_dir_,  log_dir_,         plugin_dir_,
                                venv_dir_,   keymapDir(), presetDir(), assetLibraryDir(), backupDir()};
    for (const fs::path& folder : folders) {
        std::error_code error;
        fs::create_directories(folder, error);
        if (error) {
            return userPathError(ErrorCode::PermissionDenied, "A required user directory could not be created.",
                                 fmt::format("Unable to create user directory '{}': {}", path_to_utf8(folder),
                                             error.message()),
                                 folder);
        }
    }
    return {};
}

// --- settings files --------------------------------------------------------------------------

std::string defaultPreferencesText() {
    const nlohmann::json preferences = {
        {"language", "en"},
        {"mcp", {{"enabled", true}, {"expose_network", false}, {"port", 45677}, {"request_logging", false}}},
        {"project_location", ""},
        {"schema_version", 1},
        {"theme", "dark"},
        {"ui_scale", "auto"},
    };
    return preferences.dump(2) + "\n";
}

Result<void> writeTextFileAtomically(const fs::path& target, std::string_view text) {
    const std::lock_guard lock(atomic_write_mutex());

    fs::path folder = target.parent_path();
    if (folder.empty()) {
        std::error_code error;
        folder = fs::current_path(error);
        if (error) {
            return userPathError(ErrorCode::Unavailable, "The user settings location is unavailable.",
                                 fmt::format("Unable to resolve the current directory: {}", error.message()), target);
        }
    }
    {
        std::error_code error;
        fs::create_directories(folder, error);
        if (error) {
            return userPathError(ErrorCode::PermissionDenied, "The user settings directory could not be created.",
                                 fmt::format("Unable to create directory '{}': {}", path_to_utf8(folder),
                                             error.message()),
                                 folder);
        }
    }

    const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    const fs::path temporary =
        folder / fmt::format("{}.tmp-{}-{}-{}", path_to_utf8(target.filename()), ::getpid(), ticks, next_sequence());

    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return userPathError(ErrorCode::PermissionDenied, "The user settings file could not be saved.",
                             fmt::format("Unable to write temporary file '{}'", path_to_utf8(temporary)), temporary);
    }
    // The content must be on disk before the rename publishes it.
    bool written = write_all(fd, text);
    written = (::fsync(fd) == 0) && written;
    written = (::close(fd) == 0) && written;
    if (!written) {
        (void)::unlink(temporary.c_str());
        return userPathError(ErrorCode::DataLoss, "The user settings file could not be saved.",
                             fmt::format("Unable to finish temporary file '{}'", path_to_utf8(temporary)), temporary);
    }

    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const int error = errno;
        (void)::unlink(temporary.c_str());
        return userPathError(ErrorCode::PermissionDenied, "The user settings file could not be replaced.",
                             fmt::format("Unable to replace '{}' atomically: {}", path_to_utf8(target),
                                         errno_text(error)),
                             target);
    }
    sync_folder(folder);
    return {};
}

Result<void> UserPaths::writePreferencesAtomically(std::string_view text) const {
    return writeTextFileAtomically(preferencesFile(), text);
}

Result<void> UserPaths::writeUiPreferencesAtomically(std::string_view text) const {
    return writeTextFileAtomically(uiPreferencesFile(), text);
}

Result<void> UserPaths::writeWindowStateAtomically(std::string_view text) const {
    return writeTextFileAtomically(windowStateFile(), text);
}

// --- resets ------------------------------------------------------------------------------------

Result<std::optional<fs::path>> UserPaths::resetWithBackup(const fs::path& file, std::string_view label) const {
    std::error_code error;
    const fs::file_status status = fs::status(file, error);
    if (status.type() == fs::file_type::none && error) {
        return userPathError(ErrorCode::Unavailable, "The user settings file could not be inspected.",
                             fmt::format("Unable to inspect settings file '{}': {}", path_to_utf8(file),
                                         error.message()),
                             file);
    }
    if (status.type() == fs::file_type::not_found || status.type() == fs::file_type::none) {
        return std::optional<fs::path>{};
    }
    if (error || status.type() != fs::file_type::regular) {
        return userPathError(ErrorCode::InvalidArgument, "The user settings file cannot be reset.",
                             fmt::format("Settings reset requires a regular file '{}': {}", path_to_utf8(file),
                                         error ? error.message() : std::string("not a regular file")),
                             file);
    }

    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const fs::path backup_folder =
        backupDir() / fmt::format("reset-{}-{}-{}-{}", label, milliseconds, ::getpid(), next_sequence());
    const fs::path backup = backup_folder / file.filename();

    fs::create_directories(backup_folder, error);
    if (error) {
        return userPathError(ErrorCode::PermissionDenied, "The settings backup directory could not be created.",
                             fmt::format("Unable to create reset backup directory '{}': {}",
                                         path_to_utf8(backup_folder), error.message()),
                             backup_folder);
    }
    fs::copy_file(file, backup, fs::copy_options::none, error);
    if (error) {
        return userPathError(ErrorCode::DataLoss, "The user settings backup could not be created.",
                             fmt::format("Unable to back up settings file '{}' to '{}': {}", path_to_utf8(file),
                                         path_to_utf8(backup), error.message()),
                             file);
    }
    const fs::file_status backup_status = fs::status(backup, error);
    if (error || !fs::exists(backup_status)) {
        return userPathError(ErrorCode::DataLoss, "The user settings backup could not be verified.",
                             fmt::format("Unable to verify reset backup '{}': {}", path_to_utf8(backup),
                                         error ? error.message() : std::string("the backup is missing")),
                             backup);
    }
    fs::remove(file, error);
    if (error) {
        return userPathError(ErrorCode::PermissionDenied,
                             "The user settings file was backed up but could not be reset.",
                             fmt::format("Backed up '{}' but could not reset it: {}", path_to_utf8(file),
                                         error.message()),
                             file);
    }
    return std::optional<fs::path>(backup);
}

Result<std::optional<fs::path>> UserPaths::resetPreferences() const {
    auto backup = resetWithBackup(preferencesFile(), "preferences");
    if (!backup) {
        return backup;
    }
    if (auto written = writeTextFileAtomically(preferencesFile(), defaultPreferencesText()); !written) {
        return std::move(written).error();
    }
    return backup;
}

Result<std::optional<fs::path>> UserPaths::resetUiPreferences() const {
    return resetWithBackup(uiPreferencesFile(), "ui-preferences");
}

Result<std::optional<fs::path>> UserPaths::resetLayout() const { return resetWithBackup(layoutFile(), "layout"); }

Result<std::optional<fs::path>> UserPaths::resetWindowState() const {
    return resetWithBackup(windowStateFile(), "window");
}

Result<std::optional<fs::path>> UserPaths::resetProjectLifecycle() const {
    return resetWithBackup(projectLifecycleFile(), "project-lifecycle");
}

Result<std::optional<fs::path>> UserPaths::backupCorruptPreferences() const {
    return resetWithBackup(preferencesFile(), "corrupt-preferences");
}

// --- MCP session logs ----------------------------------------------------------------------------

Result<void> UserPaths::appendMcpLogLine(const fs::path& file_name, std::string_view line) const {
    if (!is_plain_file_name(file_name)) {
        return userPathError(ErrorCode::InvalidArgument, "The MCP log filename is invalid.",
                             "MCP log filenames must not contain a directory", {});
    }
    std::string record;
    record.reserve(line.size() + 1);
    record.append(line);
    record.push_back('\n');

    const std::lock_guard lock(mcp_log_mutex());
    const fs::path folder = mcpLogDir();
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
        return userPathError(ErrorCode::PermissionDenied, "The MCP log directory could not be created.",
                             fmt::format("Unable to create MCP log directory '{}': {}", path_to_utf8(folder),
                                         error.message()),
                             folder);
    }
    const fs::path log = folder / file_name;
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
        return userPathError(ErrorCode::PermissionDenied, "The MCP session log could not be opened.",
                             fmt::format("Unable to open MCP log '{}' for append", path_to_utf8(log)), log);
    }
    bool written = write_all(fd, record);
    written = (::close(fd) == 0) && written;
    if (!written) {
        return userPathError(ErrorCode::DataLoss, "The MCP session log could not be written.",
                             fmt::format("Unable to append a complete record to MCP log '{}'", path_to_utf8(log)),
                             log);
    }
    return {};
}

} // namespace vnh::core
