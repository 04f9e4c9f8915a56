#pragma once

// The main program's command line: one call of parse_args turns the arguments (UTF-8,
// program name first) into a run mode or an error text. The caller ends the run with
// exit code 1 on an error text and otherwise dispatches on the variant's index.
//
// Parsing a training command line changes process-wide state before any mode runs: it
// configures the logger, may point environment variables and runtime folders at a custom
// root (--q9-custom-root-dir), creates the output folder, and on -h/--help prints the help
// to standard output and ends the process with status 0 through the exit handler below.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/argument_parser/subcommand_parameters.hpp"
#include "core/export.hpp"
#include "core/parameters/training_parameters.hpp"

namespace vnh::core::args {

struct TrainingMode {
    std::unique_ptr<param::TrainingParameters> params;
};
struct ConvertMode {
    ConvertParameters params;
};
struct Mesh2SplatMode {
    Mesh2SplatParameters params;
};
struct PreprocessMode {
    PreprocessParameters params;
};
struct HelpMode {};
struct VersionMode {};
struct WarmupMode {};

enum class PluginCommand : std::int32_t { Create = 0, Check = 1, List = 2 };
struct PluginMode {
    PluginCommand command = PluginCommand::List;
    std::string name; // empty for List
};

// The index is the interface: callers dispatch on it.
using Mode = std::variant<TrainingMode, ConvertMode, Mesh2SplatMode, PreprocessMode, HelpMode, VersionMode, WarmupMode,
                          PluginMode>;

[[nodiscard]] VNH_CORE_API std::expected<Mode, std::string> parse_args(int argc, const char* const* argv);

// The training command line alone. Ends the process (exit handler, status 0) after
// printing the help when -h/--help is given.
[[nodiscard]] VNH_CORE_API std::expected<std::unique_ptr<param::TrainingParameters>, std::string>
parse_args_and_params(int argc, const char* const* argv);

// How the help outcome ends the process. The default calls std::exit; tests install a
// handler that unwinds instead. Returns the previous handler.
using ExitHandler = std::function<void(int status)>;
VNH_CORE_API ExitHandler set_exit_handler(ExitHandler handler);

// One freeze flag per --add-splat occurrence, from the raw argument list (program name
// first): a "--freeze" directly after the path (or after "--add-splat=path") belongs to it.
[[nodiscard]] VNH_CORE_API std::expected<std::vector<bool>, std::string>
scan_add_splat_freeze(const std::vector<std::string>& arguments);

// Whether one of the arguments after the program name is one of `names` exactly, or, for
// a long name ("--x"), begins with it followed by "=". Short names match only exactly.
[[nodiscard]] VNH_CORE_API bool option_on_command_line(const std::vector<std::string>& arguments,
                                                       std::initializer_list<std::string_view> names);

// Strategy names: "mcmc"; "ktvl" for "ktvl", "ktlv" and "vnh"; "igs+"; else empty.
[[nodiscard]] VNH_CORE_API std::string_view canonical_strategy_name(std::string_view name) noexcept;
[[nodiscard]] VNH_CORE_API bool is_ktvl_strategy(std::string_view name) noexcept;

// The whole help text of the training parser (the text -h prints).
[[nodiscard]] VNH_CORE_API std::string training_help_text();

} // namespace vnh::core::args
