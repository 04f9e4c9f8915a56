#include "core/argument_parser/runtime_layout.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

#include <fmt/format.h>

#include "core/argument_parser/cli_options.hpp"
#include "core/logger/environment.hpp"
#include "core/path_text.hpp"
#include "core/user_paths.hpp"

namespace vnh::core::args {
namespace fs = std::filesystem;

namespace {

std::string lower(std::string text) {
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The extension of a file name: from its last "." on, none for "." and ".." and for a
// name whose only "." is its first character.
std::string extension_of(const fs::path& path) { return path.filename().extension().string(); }

} // namespace

LogLevel log_level_from_text(std::string_view word) noexcept {
    if (word == "trace") { return LogLevel::Trace; }
    if (word == "debug") { return LogLevel::Debug; }
    if (word == "info") { return LogLevel::Info; }
    if (word == "perf" || word == "performance") { return LogLevel::Perf; }
    if (word == "warn" || word == "warning") { return LogLevel::Warn; }
    if (word == "error") { return LogLevel::Error; }
    if (word == "critical") { return LogLevel::Critical; }
    if (word == "off") { return LogLevel::Off; }
    return LogLevel::Info;
}

bool custom_runtime_root_active() {
    const auto value = environment::value("Q9_CUSTOM_ROOT_DIR");
    return value && !utf8_to_path(*value).empty();
}

std::expected<void, std::string> ensure_custom_runtime_directory(const fs::path& folder) {
    std::error_code error;
    const auto status = fs::status(folder, error);
    if (error && error != std::errc::no_such_file_or_directory) {
        return std::unexpected(fmt::format("Cannot inspect custom runtime directory '{}': {}", path_to_utf8(folder),
                                           error.message()));
    }
    if (fs::exists(status)) {
        std::error_code again;
        if (fs::is_directory(folder, again) && !again) {
            return {};
        }
        return std::unexpected(fmt::format("Custom runtime path is not a directory '{}': {}", path_to_utf8(folder),
                                           again ? again.message() : std::string("not a directory")));
    }
    std::error_code create;
    fs::create_directories(folder, create);
    if (create) {
        return std::unexpected(
            fmt::format("Cannot create custom runtime directory '{}': {}", path_to_utf8(folder), create.message()));
    }
    return {};
}

std::expected<fs::path, std::string> configure_custom_runtime_root(const fs::path& root) {
    if (root.empty()) {
        return std::unexpected("--q9-custom-root-dir cannot be empty");
    }
    std::error_code error;
    fs::path resolved = fs::absolute(root, error);
    if (error) {
        return std::unexpected(
            fmt::format("Cannot resolve --q9-custom-root-dir '{}': {}", path_to_utf8(root), error.message()));
    }
    resolved = resolved.lexically_normal();
    if (resolved.has_filename() == false && resolved.has_parent_path() && resolved != resolved.root_path()) {
        resolved = resolved.parent_path();
    }
    // The user folders below the root follow UserPaths' custom-root layout.
    const fs::path user = resolved / "usrd";
    const fs::path folders[] = {resolved, resolved / "tmp", resolved / "cavp", user, user / "cojf", user / "dazk",
                                user / "sthm"};
    for (const auto& folder : folders) {
        if (auto made = ensure_custom_runtime_directory(folder); !made) {
            return std::unexpected(made.error());
        }
    }
    const std::string root_text = path_to_utf8(resolved);
    const std::string tmp_text = path_to_utf8(resolved / "tmp");
    environment::set_value("Q9_CUSTOM_ROOT_DIR", root_text);
    environment::set_value("TMPDIR", tmp_text);
    environment::set_value("TMP", tmp_text);
    environment::set_value("TEMP", tmp_text);
    environment::set_value("XDG_CACHE_HOME", path_to_utf8(resolved / "cavp"));
    environment::set_value("XDG_CONFIG_HOME", path_to_utf8(user / "cojf"));
    environment::set_value("XDG_DATA_HOME", path_to_utf8(user / "dazk"));
    environment::set_value("Q9_RESOLVED_LOG_DIR", path_to_utf8(user / "sthm"));
    return resolved;
}

std::expected<void, std::string> check_output_name_extension(std::string_view name, std::string_view spelling) {
    const std::string extension = lower(extension_of(utf8_to_path(name)));
    if (extension.empty() || extension == ".ply" || extension == ".q9c") {
        return {};
    }
    return std::unexpected(fmt::format("{} must end with .ply or .q9c", spelling));
}

fs::path output_name_with_extension(std::string_view name) {
    fs::path path = utf8_to_path(name);
    std::string file = path.filename().string();
    if (const auto colon = file.find(':'); colon != std::string::npos) {
        file.resize(colon); // a stream suffix does not count
    }
    const std::string extension = fs::path(file).extension().string();
    if (extension.size() < 2) {
        path = fs::path(path.native() + ".ply");
    }
    return path.lexically_normal();
}

std::optional<std::string> apply_runtime_layout(const TrainingOptions& options) {
    // 1. custom runtime root
    if (options.matched("q9-custom-root-dir")) {
        const std::string value = options.text("q9-custom-root-dir");
        if (value.empty()) {
            return "--q9-custom-root-dir cannot be empty";
        }
        const fs::path root = utf8_to_path(value);
        if (root.empty()) {
            return "--q9-custom-root-dir is not a valid path";
        }
        if (auto configured = configure_custom_runtime_root(root); !configured) {
            return configured.error();
        }
    }
    // 2. checkpoint name
    if (options.matched("q9-checkpoint-name")) {
        const std::string name = options.text("q9-checkpoint-name");
        if (name.empty()) {
            return "--q9-checkpoint-name cannot be empty";
        }
        const fs::path path = utf8_to_path(name);
        const bool drive_like = name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':';
        const bool network_like = name.starts_with("\\\\") || name.starts_with("\\");
        if (path.is_absolute() || path.has_root_name() || path.has_root_directory() || drive_like || network_like) {
            return "--q9-checkpoint-name must be a relative path";
        }
        for (const auto& element : path) {
            if (element == "..") {
                return "--q9-checkpoint-name must not escape the output directory";
            }
        }
        if (options.matched("no-checkpoint")) {
            return "--q9-checkpoint-name cannot be combined with --no-checkpoint";
        }
    }
    // 3. run-cache mode
    if (options.matched("q9-run-cache-mode") && !options.matched("q9-custom-root-dir")) {
        return "--q9-run-cache-mode requires --q9-custom-root-dir";
    }
    // 4. managed recovery saves
    const bool every = options.matched("q9-save-every");
    const bool every_name = options.matched("q9-save-every-output-name");
    if (every || every_name) {
        if (!(every && every_name)) {
            return "Q9 managed saves require both --q9-save-every and --q9-save-every-output-name";
        }
        if (options.integer("q9-save-every") < 1) {
            return "Q9 managed save interval must be greater than zero";
        }
        const std::string output_name = options.text("output-name");
        if (!options.matched("output-name") || output_name.empty()) {
            return "Q9 managed saves require --output-name for the terminal artifact";
        }
        const std::string snapshot_name = options.text("q9-save-every-output-name");
        if (snapshot_name.empty()) {
            return "--q9-save-every-output-name cannot be empty";
        }
        if (auto ok = check_output_name_extension(output_name, "--output-name"); !ok) {
            return ok.error();
        }
        if (auto ok = check_output_name_extension(snapshot_name, "--q9-save-every-output-name"); !ok) {
            return ok.error();
        }
        if (output_name_with_extension(output_name) == output_name_with_extension(snapshot_name)) {
            return "Q9 managed snapshot and terminal output names must differ";
        }
        if (options.matched("no-checkpoint")) {
            return "Q9 managed saves cannot be combined with --no-checkpoint";
        }
    }
    // 5. no-project notice, written to whatever sinks the logger has now
    if (options.matched("q9-no-varn") && (options.matched("save-project-at-iter") || options.matched("save-project-path"))) {
        VNH_LOG_WARN("DravoCustom: --q9-no-varn overrides --save-project-at-iter/--save-project-path; no .varn "
                     "project will be written");
    }
    // 6. logging
    LogLevel level = LogLevel::Info;
    if (const auto env = environment::value("VNH_LOG_LEVEL")) {
        level = log_level_from_text(*env);
    }
    if (options.matched("verbose")) { level = LogLevel::Debug; }
    if (options.matched("quiet")) { level = LogLevel::Error; }
    if (options.matched("log-level")) { level = log_level_from_text(options.text("log-level")); }
    const std::string log_file = options.matched("log-file") ? options.text("log-file") : std::string{};
    const std::string filter = options.matched("log-filter") ? options.text("log-filter") : std::string{};
    std::string root_text;
    if (auto paths = UserPaths::resolve(UserPathOptions{})) {
        root_text = path_to_utf8(paths->logDir().parent_path());
    }
    Logger::get().init(level, log_file, filter, false, root_text);
    VNH_LOG_DEBUG("Logger initialized with level: {}", static_cast<int>(level));
    if (!filter.empty()) {
        VNH_LOG_DEBUG("Log filter: {}", filter);
    }
    if (!log_file.empty() && !custom_runtime_root_active()) {
        VNH_LOG_DEBUG("Logging to file: {}", log_file);
    }
    return std::nullopt;
}

} // namespace vnh::core::args
