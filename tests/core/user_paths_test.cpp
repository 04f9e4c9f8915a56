#include "core/user_paths.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/core/logger/logger_test_support.hpp"

namespace vnh::core {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::split_lines;
using testing::TempDir;

// The "path" context field of an error, if any.
std::optional<std::string> path_field(const Error& error) {
    for (const ErrorFrame& frame : error.frames()) {
        for (const FieldEntry& entry : frame.fields.entries()) {
            if (entry.key == "path") {
                return std::get<std::string>(entry.value);
            }
        }
    }
    return std::nullopt;
}

void expect_error(const Error& error, ErrorCode code, std::string_view user_message, std::string_view detail_start,
                  std::optional<fs::path> path) {
    EXPECT_EQ(error.code(), code);
    EXPECT_EQ(error.domain(), ErrorDomain::IO);
    EXPECT_EQ(error.severity(), Severity::Error);
    EXPECT_EQ(error.retryability(), Retryability::NotRetryable);
    EXPECT_EQ(error.user_message(), user_message);
    EXPECT_EQ(error.detail().substr(0, detail_start.size()), detail_start) << error.detail();
    if (path) {
        EXPECT_EQ(path_field(error), path->string());
    } else {
        EXPECT_FALSE(path_field(error).has_value());
    }
}

std::vector<std::string> entries_of(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

constexpr const char* kDefaultPreferences = R"({
  "language": "en",
  "mcp": {
    "enabled": true,
    "expose_network": false,
    "port": 45677,
    "request_logging": false
  },
  "project_location": "",
  "schema_version": 1,
  "theme": "dark",
  "ui_scale": "auto"
}
)";

class UserPathsTest : public ::testing::Test {
protected:
    UserPaths under(const fs::path& root) const {
        UserPathOptions options;
        options.root_override = root;
        return UserPaths::resolve(options).value();
    }

    TempDir temp_;
    ScopedEnv custom_{"Q9_CUSTOM_ROOT_DIR", ""};
    ScopedEnv home_{"VNH_HOME", ""};
    ScopedEnv user_dir_{"VNH_USER_DIR", ""};
    ScopedEnv user_dir_name_{"VNH_USER_DIR_NAME", ""};
};

TEST_F(UserPathsTest, ByDefaultTheRootSitsBesideTheExecutable) {
    const fs::path executable = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(executable_path(), executable);
    const UserPaths paths = UserPaths::resolve().value();
    EXPECT_EQ(paths.rootDir(), executable.parent_path() / ".splatwork");
    EXPECT_EQ(paths.configDir(), executable.parent_path() / ".splatwork" / "config");
    EXPECT_TRUE(paths.usesUnifiedRoot());
}

TEST_F(UserPathsTest, AnAbsoluteFolderNameReplacesTheExecutablesFolder) {
    const ScopedEnv name("VNH_USER_DIR_NAME", (temp_.path() / "named").string());
    EXPECT_EQ(UserPaths::resolve().value().rootDir(), temp_.path() / "named");
    const ScopedEnv relative("VNH_USER_DIR_NAME", "custom-name");
    EXPECT_EQ(UserPaths::resolve().value().rootDir(), executable_path().parent_path() / "custom-name");
}

TEST_F(UserPathsTest, TheUnifiedLayout) {
    const fs::path r = temp_.path() / "root";
    const ScopedEnv home("VNH_HOME", r.string());
    const UserPaths paths = UserPaths::resolve().value();
    const std::pair<fs::path, fs::path> expected[] = {
        {paths.configDir(), r / "config"},
        {paths.dataDir(), r / "data"},
        {paths.cacheDir(), r / "cache"},
        {paths.logDir(), r / "logs"},
        {paths.pluginDir(), r / "plugins"},
        {paths.venvDir(), r / "venv"},
        {paths.rootDir(), r},
        {paths.keymapDir(), r / "config" / "keymaps"},
        {paths.presetDir(), r / "data" / "presets"},
        {paths.assetLibraryDir(), r / "data" / "asset_library"},
        {paths.backupDir(), r / "data" / "backups"},
        {paths.mcpLogDir(), r / "logs" / "mcp"},
        {paths.recoveryDir(), r / "recovery"},
        {paths.preferencesFile(), r / "config" / "preferences.json"},
        {paths.uiPreferencesFile(), r / "config" / "ui_preferences.json"},
        {paths.layoutFile(), r / "config" / "layout.json"},
        {paths.windowStateFile(), r / "config" / "window.json"},
        {paths.projectLifecycleFile(), r / "config" / "project_lifecycle.json"},
    };
    for (const auto& [actual, wanted] : expected) {
        EXPECT_EQ(actual, wanted);
    }
    EXPECT_FALSE(fs::exists(r)); // resolution touches nothing
}

TEST_F(UserPathsTest, TheCustomRootWinsOverVnhHomeAndUsesShortNames) {
    const fs::path p = temp_.path() / "q9";
    const ScopedEnv custom("Q9_CUSTOM_ROOT_DIR", p.string());
    const ScopedEnv home("VNH_HOME", (temp_.path() / "home").string());
    const UserPaths paths = UserPaths::resolve().value();
    const fs::path u = p / "usrd";
    const std::pair<fs::path, fs::path> expected[] = {
        {paths.configDir(), u / "cojf"},          {paths.dataDir(), u / "dazk"},
        {paths.cacheDir(), p / "cavp"},           {paths.logDir(), u / "sthm"},
        {paths.pluginDir(), u / "plzd"},          {paths.venvDir(), u / "veqn"},
        {paths.rootDir(), u},                     {paths.keymapDir(), u / "cojf" / "inwp"},
        {paths.presetDir(), u / "dazk" / "prst"}, {paths.assetLibraryDir(), u / "dazk" / "aslb"},
        {paths.backupDir(), u / "dazk" / "bkup"}, {paths.mcpLogDir(), u / "sthm" / "mcpl"},
        {paths.recoveryDir(), u / "rcvy"},        {paths.preferencesFile(), u / "cojf" / "preferences.json"},
    };
    for (const auto& [actual, wanted] : expected) {
        EXPECT_EQ(actual, wanted);
    }
    EXPECT_TRUE(paths.usesUnifiedRoot());
}

TEST_F(UserPathsTest, RulesApplyInTheirOrder) {
    const fs::path exe_dir = temp_.path() / "exe";
    const ScopedEnv user_dir("VNH_USER_DIR", (temp_.path() / "user").string());
    const ScopedEnv name("VNH_USER_DIR_NAME", (temp_.path() / "named").string());
    EXPECT_EQ(UserPaths::resolve().value().rootDir(), temp_.path() / "user");

    UserPathOptions portable;
    portable.portable = true;
    portable.executable_dir = exe_dir;
    EXPECT_EQ(UserPaths::resolve(portable).value().rootDir(), exe_dir / ".varnholt");

    {
        const ScopedEnv home("VNH_HOME", (temp_.path() / "home").string());
        EXPECT_EQ(UserPaths::resolve(portable).value().rootDir(), temp_.path() / "home");
        const ScopedEnv custom("Q9_CUSTOM_ROOT_DIR", (temp_.path() / "q9").string());
        UserPathOptions override_root;
        override_root.root_override = temp_.path() / "override";
        EXPECT_EQ(UserPaths::resolve(override_root).value().rootDir(), temp_.path() / "override");
        override_root.root_override = fs::path();
        EXPECT_EQ(UserPaths::resolve(override_root).value().rootDir(), temp_.path() / "q9" / "usrd");
    }
}

TEST_F(UserPathsTest, PortableStorageNeedsTheExecutableFolder) {
    UserPathOptions options;
    options.portable = true;
    const Result<UserPaths> resolved = UserPaths::resolve(options);
    ASSERT_FALSE(resolved);
    expect_error(resolved.error(), ErrorCode::InvalidArgument, "Portable user storage requires an executable directory.",
                 "UserPathOptions.portable was set without executable_dir", std::nullopt);
}

TEST_F(UserPathsTest, EnsureDirectoriesCreatesTenFolders) {
    const UserPaths paths = under(temp_.path() / "r");
    ASSERT_TRUE(paths.ensureDirectories());
    for (const fs::path& folder : {paths.configDir(), paths.dataDir(), paths.cacheDir(), paths.logDir(),
                                   paths.pluginDir(), paths.venvDir(), paths.keymapDir(), paths.presetDir(),
                                   paths.assetLibraryDir(), paths.backupDir()}) {
        EXPECT_TRUE(fs::is_directory(folder)) << folder;
    }
    EXPECT_FALSE(fs::exists(paths.recoveryDir()));
    EXPECT_FALSE(fs::exists(paths.mcpLogDir()));
    EXPECT_TRUE(paths.ensureDirectories()); // existing folders are fine
}

TEST_F(UserPathsTest, EnsureDirectoriesStopsAtTheFirstFailure) {
    const UserPaths paths = under(temp_.path() / "r");
    fs::create_directories(temp_.path() / "r");
    std::ofstream(paths.dataDir()) << "in the way";
    const Result<void> made = paths.ensureDirectories();
    ASSERT_FALSE(made);
    expect_error(made.error(), ErrorCode::PermissionDenied, "A required user directory could not be created.",
                 "Unable to create user directory '" + paths.dataDir().string() + "': ", paths.dataDir());
    EXPECT_TRUE(fs::is_directory(paths.configDir()));
    EXPECT_FALSE(fs::exists(paths.cacheDir()));
}

TEST_F(UserPathsTest, AnAtomicWriteLeavesExactlyTheNewText) {
    const fs::path target = temp_.path() / "deep" / "settings.json";
    const std::string first("line one\r\nline two\n\0tail", 24);
    ASSERT_TRUE(writeTextFileAtomically(target, first));
    EXPECT_EQ(read_file(target), first);
    ASSERT_TRUE(writeTextFileAtomically(target, "second"));
    EXPECT_EQ(read_file(target), "second");
    EXPECT_EQ(entries_of(target.parent_path()), (std::vector<std::string>{"settings.json"}));
}

TEST_F(UserPathsTest, ABareFileNameIsWrittenInTheCurrentFolder) {
    const fs::path previous = fs::current_path();
    fs::current_path(temp_.path());
    const Result<void> written = writeTextFileAtomically("bare.txt", "here");
    fs::current_path(previous);
    ASSERT_TRUE(written);
    EXPECT_EQ(read_file(temp_.path() / "bare.txt"), "here");
    EXPECT_EQ(entries_of(temp_.path()), (std::vector<std::string>{"bare.txt"}));
}

TEST_F(UserPathsTest, AFailedReplaceKeepsTheOldTargetAndNoTemporaryFile) {
    const fs::path target = temp_.path() / "target";
    fs::create_directories(target / "inside");
    const Result<void> written = writeTextFileAtomically(target, "text");
    ASSERT_FALSE(written);
    expect_error(written.error(), ErrorCode::PermissionDenied, "The user settings file could not be replaced.",
                 "Unable to replace '" + target.string() + "' atomically: ", target);
    EXPECT_TRUE(fs::is_directory(target / "inside"));
    EXPECT_EQ(entries_of(temp_.path()), (std::vector<std::string>{"target"}));
}

TEST_F(UserPathsTest, AFolderThatCannotBeMadeIsReported) {
    std::ofstream(temp_.path() / "file") << "x";
    const fs::path folder = temp_.path() / "file" / "sub";
    const Result<void> written = writeTextFileAtomically(folder / "a.json", "{}");
    ASSERT_FALSE(written);
    expect_error(written.error(), ErrorCode::PermissionDenied, "The user settings directory could not be created.",
                 "Unable to create directory '" + folder.string() + "': ", folder);
}

TEST_F(UserPathsTest, ConcurrentWritesLeaveOneWholeText) {
    const fs::path target = temp_.path() / "shared.json";
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([&, t] {
            const std::string text(4096, static_cast<char>('a' + t));
            for (int i = 0; i < 4; ++i) {
                if (!writeTextFileAtomically(target, text)) {
                    failures.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    EXPECT_EQ(failures.load(), 0);
    const std::string text = read_file(target);
    ASSERT_EQ(text.size(), 4096u);
    EXPECT_EQ(text, std::string(4096, text[0]));
    EXPECT_EQ(entries_of(temp_.path()), (std::vector<std::string>{"shared.json"}));
}

TEST_F(UserPathsTest, ResettingAMissingFileCreatesNothing) {
    const UserPaths paths = under(temp_.path() / "r");
    const auto reset = paths.resetLayout();
    ASSERT_TRUE(reset);
    EXPECT_FALSE(reset->has_value());
    EXPECT_FALSE(fs::exists(temp_.path() / "r"));
}

TEST_F(UserPathsTest, ResettingMissingPreferencesWritesTheDefaults) {
    const UserPaths paths = under(temp_.path() / "r");
    const auto reset = paths.resetPreferences();
    ASSERT_TRUE(reset);
    EXPECT_FALSE(reset->has_value());
    EXPECT_EQ(read_file(paths.preferencesFile()), kDefaultPreferences);
    EXPECT_EQ(defaultPreferencesText(), kDefaultPreferences);
}

TEST_F(UserPathsTest, ResettingPreferencesBacksThemUpFirst) {
    const UserPaths paths = under(temp_.path() / "r");
    ASSERT_TRUE(paths.writePreferencesAtomically("{\"theme\": \"light\"}"));
    const auto reset = paths.resetPreferences();
    ASSERT_TRUE(reset);
    ASSERT_TRUE(reset->has_value());
    const fs::path backup = **reset;
    EXPECT_EQ(backup.filename(), "preferences.json");
    EXPECT_EQ(backup.parent_path().parent_path(), paths.backupDir());
    EXPECT_EQ(backup.parent_path().filename().string().rfind("reset-preferences-", 0), 0u);
    EXPECT_EQ(read_file(backup), "{\"theme\": \"light\"}");
    EXPECT_EQ(read_file(paths.preferencesFile()), kDefaultPreferences);
}

TEST_F(UserPathsTest, EachResetHasItsOwnBackupFolder) {
    const UserPaths paths = under(temp_.path() / "r");
    std::set<fs::path> folders;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(paths.writeUiPreferencesAtomically("ui " + std::to_string(i)));
        const auto reset = paths.resetUiPreferences();
        ASSERT_TRUE(reset && reset->has_value());
        EXPECT_EQ(read_file(**reset), "ui " + std::to_string(i));
        folders.insert((*reset)->parent_path());
        EXPECT_FALSE(fs::exists(paths.uiPreferencesFile()));
    }
    EXPECT_EQ(folders.size(), 2u);
}

TEST_F(UserPathsTest, OnlyARegularFileCanBeReset) {
    const UserPaths paths = under(temp_.path() / "r");
    fs::create_directories(paths.windowStateFile());
    const auto reset = paths.resetWindowState();
    ASSERT_FALSE(reset);
    expect_error(reset.error(), ErrorCode::InvalidArgument, "The user settings file cannot be reset.",
                 "Settings reset requires a regular file '" + paths.windowStateFile().string() + "': ",
                 paths.windowStateFile());
    EXPECT_TRUE(fs::is_directory(paths.windowStateFile()));
}

TEST_F(UserPathsTest, CorruptPreferencesAreMovedAsideWithoutDefaults) {
    const UserPaths paths = under(temp_.path() / "r");
    ASSERT_TRUE(paths.writePreferencesAtomically("{broken"));
    const auto moved = paths.backupCorruptPreferences();
    ASSERT_TRUE(moved && moved->has_value());
    EXPECT_EQ((*moved)->parent_path().filename().string().rfind("reset-corrupt-preferences-", 0), 0u);
    EXPECT_FALSE(fs::exists(paths.preferencesFile()));
    ASSERT_TRUE(writeTextFileAtomically(paths.projectLifecycleFile(), "{}"));
    const auto lifecycle = paths.resetProjectLifecycle();
    ASSERT_TRUE(lifecycle && lifecycle->has_value());
    EXPECT_EQ((*lifecycle)->parent_path().filename().string().rfind("reset-project-lifecycle-", 0), 0u);
}

TEST_F(UserPathsTest, McpLogNamesMustBePlainFileNames) {
    const UserPaths paths = under(temp_.path() / "r");
    for (const char* name : {"", "dir/log.jsonl", "..", ".", "/abs.jsonl", "dir/"}) {
        const Result<void> appended = paths.appendMcpLogLine(name, "x");
        ASSERT_FALSE(appended) << name;
        expect_error(appended.error(), ErrorCode::InvalidArgument, "The MCP log filename is invalid.",
                     "MCP log filenames must not contain a directory", std::nullopt);
    }
    EXPECT_FALSE(fs::exists(paths.mcpLogDir()));
}

TEST_F(UserPathsTest, McpLogLinesAreAppendedWhole) {
    const UserPaths paths = under(temp_.path() / "r");
    ASSERT_TRUE(paths.appendMcpLogLine("session.jsonl", "{\"a\":1}"));
    ASSERT_TRUE(paths.appendMcpLogLine("session.jsonl", "{\"b\":2}"));
    EXPECT_EQ(read_file(paths.mcpLogDir() / "session.jsonl"), "{\"a\":1}\n{\"b\":2}\n");

    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([&, t] {
            const std::string line(300, static_cast<char>('a' + t));
            for (int i = 0; i < 100; ++i) {
                (void)paths.appendMcpLogLine("busy.jsonl", line);
            }
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    const std::vector<std::string> lines = split_lines(read_file(paths.mcpLogDir() / "busy.jsonl"));
    ASSERT_EQ(lines.size(), 800u);
    for (const std::string& line : lines) {
        ASSERT_EQ(line.size(), 300u);
        EXPECT_EQ(line, std::string(300, line[0]));
    }
}

} // namespace
} // namespace vnh::core
