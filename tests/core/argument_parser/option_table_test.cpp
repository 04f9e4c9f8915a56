#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/argument_parser/composite_values.hpp"
#include "core/argument_parser/field_access.hpp"
#include "core/argument_parser/optimization_cli.hpp"
#include "core/argument_parser/option_table.hpp"

namespace vnh::core::args {
namespace {

TEST(OptionTable, RegistersFiveHundredSeventeenOptionsWithUniqueNames) {
    EXPECT_EQ(registered_option_count(), 517);
    std::set<std::string> names;
    int titled = 0;
    for (const auto& row : option_rows()) {
        if (row.type == RowType::Group) {
            ++titled;
        }
        if (!row.is_option()) {
            continue;
        }
        EXPECT_TRUE(names.insert(std::string(row.long_name)).second) << row.long_name;
        if (!row.alias.empty()) {
            EXPECT_TRUE(names.insert(std::string(row.alias)).second) << row.alias;
        }
    }
    EXPECT_EQ(titled, 17);
}

TEST(OptionTable, EveryStoredOptionNamesAnExistingSetting) {
    for (const auto& row : option_rows()) {
        if (!row.is_option()) {
            continue;
        }
        if (row.act == Act::Store || row.act == Act::True || row.act == Act::False) {
            EXPECT_TRUE(setting_exists(row.to, row.field)) << "--" << row.long_name << " -> " << row.field;
        }
    }
}

TEST(OptionTable, EveryCompositeOptionHasAGrammarAndItsSettingsExist) {
    std::set<std::string_view> composite;
    for (const auto& c : composite_options()) {
        composite.insert(c.long_name);
        for (const auto fill : c.fills) {
            const bool seed = fill.starts_with("seed.");
            EXPECT_TRUE(setting_exists(seed ? To::DepthSeed : To::Opt, fill.substr(seed ? 5 : 4))) << fill;
        }
    }
    for (const auto& row : option_rows()) {
        if (row.is_option() && row.act == Act::Composite) {
            EXPECT_TRUE(composite.contains(row.long_name)) << row.long_name;
        }
    }
    EXPECT_EQ(composite.size(), 21u);
}

TEST(OptimizationCliBindings, FixedTableOfFiftySevenRows) {
    const auto bindings = optimization_cli_bindings();
    ASSERT_EQ(bindings.size(), 57u);
    EXPECT_EQ(bindings.front().flag, "--iter");
    EXPECT_EQ(bindings.back().flag, "--undistort");
    EXPECT_EQ(optimization_cli_bindings().data(), bindings.data());
    int generated = 0;
    for (const auto& row : option_rows()) {
        generated += row.is_option() && row.help == kGenerated ? 1 : 0;
    }
    EXPECT_EQ(generated, 57);
}

TEST(OptimizationCliHelp, RendersDescriptionSuffixAndKtvlDefault) {
    EXPECT_EQ(optimization_cli_help("--iter"), "Maximum number of training iterations (default: 30000)");
    EXPECT_TRUE(optimization_cli_help("--no-alpha-as-mask").starts_with("Disable: "));
    EXPECT_TRUE(optimization_cli_help("--no-alpha-as-mask").ends_with("(default: true)"));
    EXPECT_TRUE(optimization_cli_help("--bg-mode").ends_with("(default: solidcolor)"));
    EXPECT_TRUE(optimization_cli_help("--densify-error-map").ends_with("; values: ssim, ssim_cs (default: ssim_cs)"));
    EXPECT_TRUE(optimization_cli_help("--min-opacity").ends_with("(default: 0.003921569)"));
    EXPECT_TRUE(optimization_cli_help("--invert-masks").ends_with("(default: false)"));
    EXPECT_EQ(optimization_cli_help("--strategy"),
              "Optimization strategy: mcmc, ktvl, or igs+; legacy aliases: ktlv, vnh (default: ktvl)");
    EXPECT_EQ(optimization_cli_help("--mask-mode"),
              "Attention mask behavior during training; values: none, segment, ignore, segment_and_ignore, "
              "alpha_consistent (default: none)");
    const auto positive = optimization_cli_help("--background-improvements");
    EXPECT_EQ(optimization_cli_help("--no-background-improvements"), "Disable: " + positive);
}

TEST(OptimizationCliHelp, UnknownFlagsAreRefused) {
    for (const char* flag : {"iter", "--ITER", "", "-i"}) {
        try {
            (void)optimization_cli_help(flag);
            ADD_FAILURE() << flag;
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()), std::string("Unknown optimization CLI flag: ") + flag);
        }
    }
}

} // namespace
} // namespace vnh::core::args
