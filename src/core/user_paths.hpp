#pragma once

// Where everything that belongs to the user rather than to a project lives: one root
// folder chosen from the options and the environment, the folders laid out under it, and
// the one atomic writer of settings files, breadcrumbs and migration markers.
//
// Resolution order (the first rule that applies wins; a variable counts only when set and
// not empty):
//   1. UserPathOptions::root_override
//   2. Q9_CUSTOM_ROOT_DIR: the custom layout (short folder names under <root>/usrd)
//   3. VNH_HOME
//   4. UserPathOptions::portable: <executable_dir>/.varnholt
//   5. VNH_USER_DIR
//   6. <folder of the executable>/<VNH_USER_DIR_NAME, default ".splatwork">
// Resolution creates and checks nothing on disk.
//
// Errors are vnh::Error values of the IO domain with a user message, a developer detail
// and a "path" context field naming the path concerned.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/export.hpp"

namespace vnh::core {

struct UserPathOptions {
    std::optional<std::filesystem::path> root_override;  // used when present and not empty
    std::optional<std::filesystem::path> executable_dir; // required when `portable` is set
    bool portable = false;                               // keep the folder beside the executable
};

class VNH_CORE_API UserPaths {
public:
    [[nodiscard]] static Result<UserPaths> resolve(const UserPathOptions& options = {});

    [[nodiscard]] const std::filesystem::path& configDir() const noexcept { return config_dir_; }
    [[nodiscard]] const std::filesystem::path& dataDir() const noexcept { return data_dir_; }
    [[nodiscard]] const std::filesystem::path& cacheDir() const noexcept { return cache_dir_; }
    [[nodiscard]] const std::filesystem::path& logDir() const noexcept { return log_dir_; }
    [[nodiscard]] const std::filesystem::path& pluginDir() const noexcept { return plugin_dir_; }
    [[nodiscard]] const std::filesystem::path& venvDir() const noexcept { return venv_dir_; }
    [[nodiscard]] bool usesUnifiedRoot() const noexcept { return uses_unified_root_; }

    // Derived folders; nothing is created.
    [[nodiscard]] std::filesystem::path rootDir() const;
    [[nodiscard]] std::filesystem::path keymapDir() const;
    [[nodiscard]] std::filesystem::path presetDir() const;
    [[nodiscard]] std::filesystem::path assetLibraryDir() const;
    [[nodiscard]] std::filesystem::path backupDir() const;
    [[nodiscard]] std::filesystem::path mcpLogDir() const;
    [[nodiscard]] std::filesystem::path recoveryDir() const;

    // Settings files in configDir.
    [[nodiscard]] std::filesystem::path preferencesFile() const;
    [[nodiscard]] std::filesystem::path uiPreferencesFile() const;
    [[nodiscard]] std::filesystem::path layoutFile() const;
    [[nodiscard]] std::filesystem::path windowStateFile() const;
    [[nodiscard]] std::filesystem::path projectLifecycleFile() const;

    // Creates config, data, cache, log, plug-in, venv, keymap, preset, asset-library and
    // backup folders with their parents, in that order; stops at the first failure.
    [[nodiscard]] Result<void> ensureDirectories() const;

    [[nodiscard]] Result<void> writePreferencesAtomically(std::string_view text) const;
    [[nodiscard]] Result<void> writeUiPreferencesAtomically(std::string_view text) const;
    [[nodiscard]] Result<void> writeWindowStateAtomically(std::string_view text) const;

    // Each copies the file into a fresh backup folder "reset-<label>-<ms>-<pid>-<seq>" under
    // backupDir, verifies the copy and removes the file; the result names the backup, or
    // is empty when there was no file. resetPreferences then writes the default
    // preferences (also when there was no file).
    [[nodiscard]] Result<std::optional<std::filesystem::path>> resetPreferences() const;
    [[nodiscard]] Result<std::optional<std::filesystem::path>> resetUiPreferences() const;
    [[nodiscard]] Result<std::optional<std::filesystem::path>> resetLayout() const;
    [[nodiscard]] Result<std::optional<std::filesystem::path>> resetWindowState() const;
    [[nodiscard]] Result<std::optional<std::filesystem::path>> resetProjectLifecycle() const;
    // Moves "preferences.json" aside without writing defaults.
    [[nodiscard]] Result<std::optional<std::filesystem::path>> backupCorruptPreferences() const;

    // Appends `line` and one line feed to a file of mcpLogDir (created when missing).
    // `file_name` must be a plain file name. Whole lines never interleave.
    [[nodiscard]] Result<void> appendMcpLogLine(const std::filesystem::path& file_name, std::string_view line) const;

private:
    UserPaths(std::filesystem::path config_dir, std::filesystem::path data_dir, std::filesystem::path cache_dir,
              std::filesystem::path log_dir, std::filesystem::path plugin_dir, std::filesystem::path venv_dir,
              bool uses_unified_root, bool custom_root);

    static UserPaths fromUnifiedRoot(const std::filesystem::path& root);
    static UserPaths fromQ9CustomRoot(const std::filesystem::path& root);

    // The short folder name in the custom layout, else the ordinary one.
    [[nodiscard]] const char* folderName(const char* unified, const char* custom) const noexcept {
        return custom_root_ ? custom : unified;
    }
    [[nodiscard]] Result<std::optional<std::filesystem::path>> resetWithBackup(const std::filesystem::path& file,
                                                                               std::string_view label) const;

    std::filesystem::path config_dir_;
    std::filesystem::path data_dir_;
    std::filesystem::path cache_dir_;
    std::filesystem::path log_dir_;
    std::filesystem::path plugin_dir_;
    std::filesystem::path venv_dir_;
    bool uses_unified_root_ = true;
    bool custom_root_ = false;
};

// The text of the default "preferences.json": two-space indentation, keys in alphabetical
// order, one final line feed.
[[nodiscard]] VNH_CORE_API std::string defaultPreferencesText();

// Writes `text` exactly as given to a temporary sibling of `target`, flushes it to disk
// and renames it over the target, so readers see the whole old or the whole new file.
// Creates the folder when missing. All such writes of the process are serialised.
[[nodiscard]] VNH_CORE_API Result<void> writeTextFileAtomically(const std::filesystem::path& target,
                                                                std::string_view text);

// The running executable (from /proc/self/exe). Throws std::runtime_error when it cannot be
// read or exceeds 32767 characters.
[[nodiscard]] VNH_CORE_API std::filesystem::path executable_path();

} // namespace vnh::core
