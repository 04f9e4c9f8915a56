#include <fstream>

#include <gtest/gtest.h>

#include "core/argument_parser/cli_test_support.hpp"
#include "core/argument_parser/runtime_layout.hpp"

namespace vnh::core::args {
namespace {

using testing::CliTest;

TEST(RuntimeLayout, LogLevelWords) {
    EXPECT_EQ(log_level_from_text("performance"), LogLevel::Perf);
    EXPECT_EQ(log_level_from_text("warning"), LogLevel::Warn);
    EXPECT_EQ(log_level_from_text("off"), LogLevel::Off);
    EXPECT_EQ(log_level_from_text("Debug"), LogLevel::Info);
}

TEST(RuntimeLayout, OutputNames) {
    EXPECT_TRUE(check_output_name_extension("FINAL.PLY", "--output-name").has_value());
    EXPECT_TRUE(check_output_name_extension("final.q9c", "--output-name").has_value());
    EXPECT_TRUE(check_output_name_extension("final", "--output-name").has_value());
    EXPECT_EQ(check_output_name_extension("snap.txt", "--q9-save-every-output-name").error(),
              "--q9-save-every-output-name must end with .ply or .q9c");
    EXPECT_EQ(output_name_with_extension("snap"), output_name_with_extension("snap.ply"));
    EXPECT_EQ(output_name_with_extension("a/../snap"), std::filesystem::path("snap.ply"));
    EXPECT_EQ(output_name_with_extension("snap."), std::filesystem::path("snap..ply"));
}

TEST_F(CliTest, CustomRuntimeFolderMustBeAFolder) {
    touch("file");
    EXPECT_TRUE(ensure_custom_runtime_directory("made/below").has_value());
    EXPECT_TRUE(std::filesystem::is_directory("made/below"));
    EXPECT_TRUE(ensure_custom_runtime_directory("made").has_value());
    EXPECT_EQ(ensure_custom_runtime_directory("file").error(), "Custom runtime path is not a directory 'file': not a directory");
    const auto error = error_of({"--q9-custom-root-dir", "file"});
    EXPECT_TRUE(error.starts_with("Custom runtime path is not a directory '")) << error;
}

TEST_F(CliTest, LogLevelOptionsPickTheLastWinner) {
    (void)train({"--verbose", "--quiet"});
    EXPECT_FALSE(Logger::get().is_enabled(LogLevel::Warn));
    (void)train({"--quiet", "--log-level", "trace"});
    EXPECT_TRUE(Logger::get().is_enabled(LogLevel::Trace));
    ::setenv("VNH_LOG_LEVEL", "off", 1);
    (void)train({});
    EXPECT_FALSE(Logger::get().is_enabled(LogLevel::Critical));
}

} // namespace
} // namespace vnh::core::args
