#pragma once

// Parsing a training command line changes process-wide state: environment variables,
// runtime folders, the logger and the output folder. Each test runs in a fresh temporary
// working folder with the variables it may touch saved and restored, the user folders
// pointed into that folder, and an exit handler that unwinds instead of ending the run.

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/argument_parser/argument_parser.hpp"
#include "core/logger/logger.hpp"

namespace vnh::core::args::testing {

struct ExitCalled {
    int status;
};

class CliTest : public ::testing::Test {
protected:
    static constexpr const char* kVariables[] = {
        "VNH_LOG_LEVEL", "Q9_CUSTOM_ROOT_DIR", "TMPDIR", "TMP", "TEMP", "XDG_CACHE_HOME", "XDG_CONFIG_HOME",
        "XDG_DATA_HOME", "Q9_RESOLVED_LOG_DIR", "VNH_HOME", "VNH_USER_DIR", "VNH_USER_DIR_NAME"};

    void SetUp() override {
        previous_cwd_ = std::filesystem::current_path();
        static std::atomic<int> counter{0};
        root_ = std::filesystem::temp_directory_path() /
                ("vnh-cli-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(root_);
        std::filesystem::current_path(root_);
        for (const char* name : kVariables) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            ::unsetenv(name);
        }
        ::setenv("VNH_HOME", (root_ / "home").c_str(), 1);
        previous_exit_ = set_exit_handler([](int status) { throw ExitCalled{status}; });
    }

    void TearDown() override {
        set_exit_handler(previous_exit_);
        Logger::get().reset_for_testing();
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        std::filesystem::current_path(previous_cwd_);
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // parse_args over "splatwork" followed by `arguments`.
    static std::expected<Mode, std::string> parse(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "splatwork");
        std::vector<const char*> argv;
        for (const auto& a : arguments) {
            argv.push_back(a.c_str());
        }
        return parse_args(static_cast<int>(argv.size()), argv.data());
    }

    // The training parameters of a command line that must parse.
    static param::TrainingParameters train(std::vector<std::string> arguments) {
        auto mode = parse(std::move(arguments));
        EXPECT_TRUE(mode.has_value()) << (mode ? "" : mode.error());
        if (!mode || !std::holds_alternative<TrainingMode>(*mode)) {
            ADD_FAILURE() << "not a training mode";
            return {};
        }
        return *std::get<TrainingMode>(*mode).params;
    }

    static std::string error_of(std::vector<std::string> arguments) {
        auto mode = parse(std::move(arguments));
        EXPECT_FALSE(mode.has_value());
        return mode ? std::string{} : mode.error();
    }

    void touch(const std::filesystem::path& path, const std::string& content = "x") const {
        if (path.has_parent_path()) {
            std::filesystem::create_directories(path.parent_path());
        }
        std::ofstream(path) << content;
    }
    void folder(const std::filesystem::path& path) const { std::filesystem::create_directories(path); }

    std::filesystem::path root_;

private:
    std::filesystem::path previous_cwd_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    ExitHandler previous_exit_;
};

} // namespace vnh::core::args::testing
