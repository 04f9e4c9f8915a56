#pragma once

// Internal to the command line: the stages that parse_arguments runs after the parser
// has matched a training command line, and what they hand on to the apply step.

#include <array>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/argument_parser/argument_parser.hpp"
#include "core/argument_parser/cli_options.hpp"
#include "core/parameters/training_parameters.hpp"

namespace vnh::core::args {

using Arguments = std::vector<std::string>;

// Values the checks parse once and the apply step stores.
struct CheckedValues {
    std::optional<int> profile_start;
    std::optional<int> profile_stop;
    std::optional<int> mcp_port;
    std::optional<param::BackgroundMode> bg_mode;
    std::optional<param::Rgb> bg_color;
    std::optional<std::pair<int, int>> export_test_caps;
};

// Whether the option of `row` counts as given: matched by the parser, or (CmdLine rows)
// its long form or alias on the raw command line, or its short form matched.
[[nodiscard]] bool option_given(const TrainingOptions& options, const Arguments& arguments, const OptionRow& row);
[[nodiscard]] bool option_given(const TrainingOptions& options, const Arguments& arguments,
                                std::string_view long_name);

// Mode requirements and path checks. An engaged function ends the parse early (view,
// render path, import cameras, nothing given); std::nullopt goes on to the value checks.
[[nodiscard]] std::expected<std::optional<std::function<void()>>, std::string>
check_mode_requirements(const TrainingOptions& options, const Arguments& arguments, param::TrainingParameters& params,
                        CheckedValues& checked);

// The value checks, deprecation warnings, composite values and the proximal step check.
[[nodiscard]] std::optional<std::string> check_option_values(const TrainingOptions& options,
                                                             const Arguments& arguments,
                                                             param::TrainingParameters& params,
                                                             CheckedValues& checked);

// Gathers every given option value and returns the step that writes them.
[[nodiscard]] std::function<void()> make_apply_step(const TrainingOptions& options, const Arguments& arguments,
                                                    param::TrainingParameters& params, CheckedValues checked);

[[nodiscard]] std::expected<Mode, std::string> parse_convert_args(int argc, const char* const* argv);
[[nodiscard]] std::expected<Mode, std::string> parse_mesh2splat_args(int argc, const char* const* argv);
[[nodiscard]] std::expected<Mode, std::string> parse_preprocess_args(int argc, const char* const* argv);

} // namespace vnh::core::args
