#include <gtest/gtest.h>

#include "core/argument_parser/cli_test_support.hpp"
#include "core/argument_parser/argument_parser.hpp"

namespace vnh::core::args {
namespace {

using testing::CliTest;
using testing::ExitCalled;

TEST_F(CliTest, VersionAndWarmupSelectTheirModesOnlyAsFirstArgument) {
    EXPECT_TRUE(std::holds_alternative<VersionMode>(*parse({"-V"})));
    EXPECT_TRUE(std::holds_alternative<VersionMode>(*parse({"--version"})));
    EXPECT_TRUE(std::holds_alternative<WarmupMode>(*parse({"--warmup"})));
    EXPECT_EQ(error_of({"-q", "--warmup"}), "Parse error: Flag could not be matched: warmup");
}

TEST_F(CliTest, NoArgumentsGiveKtvlDefaultsAndLoadingDefaults) {
    const auto params = train({});
    EXPECT_EQ(params.optimization.strategy, "ktvl");
    EXPECT_EQ(params.optimization.iterations, 30000u);
    EXPECT_TRUE(params.dataset.loading_params.use_cpu_memory);
    EXPECT_EQ(params.dataset.loading_params.print_status_freq_num, 500);
    EXPECT_FALSE(params.iterations_explicit);
    EXPECT_TRUE(params.explicit_overrides.empty());
}

struct PluginCase {
    std::vector<std::string> arguments;
    std::optional<PluginMode> mode;
    std::string error;
};

TEST_F(CliTest, PluginSubcommand) {
    const std::vector<PluginCase> cases{
        {{"plugin"}, std::nullopt, "Invalid plugin command"},
        {{"plugin", "create"}, std::nullopt, "Missing plugin name"},
        {{"plugin", "check"}, std::nullopt, "Missing plugin name"},
        {{"plugin", "foo"}, std::nullopt, "Unknown plugin command: foo"},
        {{"plugin", "create", "--q9-custom-root-dir=x"}, std::nullopt,
         "--q9-custom-root-dir is not supported by the plugin subcommand"},
        {{"plugin", "create", "a", "b"}, PluginMode{PluginCommand::Create, "a"}, ""},
        {{"plugin", "check", "p"}, PluginMode{PluginCommand::Check, "p"}, ""},
        {{"plugin", "list", "extra"}, PluginMode{PluginCommand::List, ""}, ""},
    };
    for (const auto& c : cases) {
        auto mode = parse(c.arguments);
        if (c.mode) {
            ASSERT_TRUE(mode.has_value()) << mode.error();
            const auto& plugin = std::get<PluginMode>(*mode);
            EXPECT_EQ(plugin.command, c.mode->command);
            EXPECT_EQ(plugin.name, c.mode->name);
        } else {
            ASSERT_FALSE(mode.has_value());
            EXPECT_EQ(mode.error(), c.error);
        }
    }
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(std::holds_alternative<HelpMode>(*parse({"plugin", "--help"})));
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("create"), std::string::npos);
}

TEST_F(CliTest, FirstArgumentNamingAnExistingPathBecomesAViewRun) {
    touch("scene.ply");
    const auto params = train({"scene.ply"});
    ASSERT_EQ(params.view_paths.size(), 1u);
    EXPECT_EQ(params.view_paths[0], "scene.ply");
    // A missing path stays a surplus argument of the training parser.
    EXPECT_TRUE(error_of({"Convert"}).starts_with("Parse error: "));
}

TEST_F(CliTest, HelpPrintsToStandardOutputThenEndsWithStatusZero) {
    ::testing::internal::CaptureStdout();
    try {
        (void)parse({"-d", "data", "-h"});
        ADD_FAILURE() << "help returned";
    } catch (const ExitCalled& exit) {
        EXPECT_EQ(exit.status, 0);
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Maximum number of training iterations (default: 30000)"), std::string::npos);
    EXPECT_NE(out.find("SUBCOMMANDS:"), std::string::npos);
}

TEST_F(CliTest, HelpHasSeventeenTitledGroupsInOrderAndNoCompletionOption) {
    const std::string help = training_help_text();
    const char* titles[] = {"MODE SELECTION:", "TRAINING PATHS:", "RENDER PATH (used with --render-camera-path):",
                            "TRAINING PARAMETERS:", "Q9 TRAINING OVERRIDES:", "INITIALIZATION:", "DATASET OPTIONS:",
                            "MASK / DEPTH / NORMAL OPTIONS:", "Q9 FIRST-HIT DEPTH REGULARIZATION:",
                            "Q9 GT-DEPTH POINT SEEDING:", "SPARSITY OPTIMIZATION:", "RENDERING OPTIONS:",
                            "OUTPUT OPTIONS:", "UI OPTIONS:", "PERF / PROFILING:", "LOGGING:", "EXTENSIONS:"};
    std::size_t at = 0;
    for (const char* title : titles) {
        const auto found = help.find(title, at);
        ASSERT_NE(found, std::string::npos) << title;
        at = found;
    }
    EXPECT_EQ(help.find("--complete"), std::string::npos);
    EXPECT_LT(help.find("--log-filter"), help.find("--tcp-connection"));
    EXPECT_NE(help.find("  Metadata: videos always embed a minimal build stamp"), std::string::npos);
    // Long help texts stay on one line at 240 columns.
    EXPECT_NE(help.find("--render-camera-path=[path]       Render a JSON camera-keyframe path to video, headless (no "
                        "GUI/window). Requires --render-load and --render-output; see RENDER PATH options."),
              std::string::npos);
}

TEST(CommandLineHelpers, OptionOnCommandLine) {
    const std::vector<std::string> iter{"p", "--iter"};
    const std::vector<std::string> iter_eq{"p", "--iter=5"};
    EXPECT_TRUE(option_on_command_line(iter, {"--iter"}));
    EXPECT_TRUE(option_on_command_line(iter_eq, {"--iter"}));
    EXPECT_FALSE(option_on_command_line({"p", "--iterations"}, {"--iter"}));
    EXPECT_FALSE(option_on_command_line({"p", "--iter5"}, {"--iter"}));
    EXPECT_FALSE(option_on_command_line({"p", "-i"}, {"--iter"}));
    EXPECT_TRUE(option_on_command_line({"p", "-i"}, {"-i"}));
    EXPECT_FALSE(option_on_command_line({"p", "-i5"}, {"-i"}));
    EXPECT_FALSE(option_on_command_line({"--iter"}, {"--iter"}));
}

TEST(CommandLineHelpers, AddSplatFreezeScan) {
    using Flags = std::vector<bool>;
    EXPECT_EQ(*scan_add_splat_freeze({"p", "--add-splat", "a.ply", "--freeze", "--add-splat", "b.ply"}),
              (Flags{true, false}));
    EXPECT_EQ(*scan_add_splat_freeze({"p", "--add-splat=a.ply", "--freeze"}), (Flags{true}));
    EXPECT_EQ(*scan_add_splat_freeze({"p", "--add-splat="}), (Flags{false}));
    EXPECT_EQ(scan_add_splat_freeze({"p", "--freeze", "--add-splat", "a.ply"}).error(),
              "--freeze must immediately follow --add-splat <path>");
    EXPECT_EQ(scan_add_splat_freeze({"p", "--add-splat", "a.ply", "--add-splat"}).error(),
              "--add-splat requires a path");
}

TEST(CommandLineHelpers, StrategyNames) {
    EXPECT_EQ(canonical_strategy_name("vnh"), "ktvl");
    EXPECT_EQ(canonical_strategy_name("ktlv"), "ktvl");
    EXPECT_EQ(canonical_strategy_name("igs+"), "igs+");
    EXPECT_EQ(canonical_strategy_name("MCMC"), "");
    EXPECT_TRUE(is_ktvl_strategy("vnh"));
    EXPECT_FALSE(is_ktvl_strategy("mcmc"));
}

} // namespace
} // namespace vnh::core::args
