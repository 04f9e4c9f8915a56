#include "core/argument_parser/argument_parser.hpp"

#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

#include "core/argument_parser/parse_stages.hpp"
#include "core/argument_parser/runtime_layout.hpp"
#include "core/parameters/explicit_overrides.hpp"
#include "core/parameters/optimization_parameters.hpp"
#include "core/parameters/parameters_files.hpp"
#include "core/path_text.hpp"

namespace vnh::core::args {
namespace fs = std::filesystem;

namespace {

enum class ParseResult { Continue = 0, Exit = 1 };

struct ParseOutcome {
    ParseResult result = ParseResult::Continue;
    std::function<void()> apply;
    std::string help; // the text to print on Exit
};

std::mutex& exit_mutex() {
    static std::mutex mutex;
    return mutex;
}
ExitHandler& exit_handler() {
    static ExitHandler handler = [](int status) { std::exit(status); };
    return handler;
}

void end_process(int status) {
    ExitHandler handler;
    {
        std::lock_guard lock(exit_mutex());
        handler = exit_handler();
    }
    handler(status);
}

Arguments argument_list(int argc, const char* const* argv) {
    Arguments list;
    list.reserve(static_cast<std::size_t>(std::max(argc, 0)));
    for (int i = 0; i < argc; ++i) {
        list.emplace_back(argv[i] != nullptr ? argv[i] : "");
    }
    return list;
}

bool names_existing_entry(const std::string& text) {
    std::error_code error;
    const fs::path path = utf8_to_path(text);
    return !path.empty() && fs::exists(path, error) && !error;
}

std::expected<ParseOutcome, std::string> parse_arguments(const Arguments& arguments,
                                                         param::TrainingParameters& params) {
    try {
        TrainingOptions options;
        auto& parser = options.parser();
        parser.Prog(arguments.empty() ? std::string{} : arguments.front());
        try {
            parser.ParseArgs(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end());
        } catch (const ::args::Help&) {
            return ParseOutcome{ParseResult::Exit, {}, options.help()};
        } catch (const ::args::Completion& completion) {
            return ParseOutcome{ParseResult::Exit, {}, completion.what()};
        } catch (const ::args::ParseError& error) {
            return std::unexpected(fmt::format("Parse error: {}", error.what()));
        }

        if (auto error = apply_runtime_layout(options)) {
            return std::unexpected(*error);
        }
        if (options.matched("help")) {
            return ParseOutcome{ParseResult::Exit, {}, options.help()};
        }
        CheckedValues checked;
        auto mode = check_mode_requirements(options, arguments, params, checked);
        if (!mode) {
            return std::unexpected(mode.error());
        }
        if (mode->has_value()) {
            return ParseOutcome{ParseResult::Continue, std::move(**mode), {}};
        }
        if (auto error = check_option_values(options, arguments, params, checked)) {
            return std::unexpected(*error);
        }
        return ParseOutcome{ParseResult::Continue, make_apply_step(options, arguments, params, std::move(checked)), {}};
    } catch (const std::exception& error) {
        return std::unexpected(fmt::format("Unexpected error during argument parsing: {}", error.what()));
    }
}

std::expected<Mode, std::string> parse_plugin(int argc, const char* const* argv) {
    for (int i = 2; i < argc; ++i) {
        const std::string_view word = argv[i] != nullptr ? argv[i] : "";
        if (word == "--q9-custom-root-dir" || word.starts_with("--q9-custom-root-dir=")) {
            return std::unexpected("--q9-custom-root-dir is not supported by the plugin subcommand");
        }
    }
    if (argc < 3) {
        return std::unexpected("Invalid plugin command");
    }
    const std::string_view word = argv[2] != nullptr ? argv[2] : "";
    if (word == "create" || word == "check") {
        if (argc < 4) {
            return std::unexpected("Missing plugin name");
        }
        return PluginMode{word == "create" ? PluginCommand::Create : PluginCommand::Check,
                          argv[3] != nullptr ? argv[3] : ""};
    }
    if (word == "list") {
        return PluginMode{PluginCommand::List, {}};
    }
    if (word == "-h" || word == "--help") {
        print_help("Usage: plugin <command> [name]\n\n"
                   "Commands:\n"
                   "  create <name>  Create a new plugin from the template\n"
                   "  check <name>   Check a plugin for problems\n"
                   "  list           List installed plugins\n");
        return HelpMode{};
    }
    return std::unexpected(fmt::format("Unknown plugin command: {}", word));
}

} // namespace

ExitHandler set_exit_handler(ExitHandler handler) {
    std::lock_guard lock(exit_mutex());
    ExitHandler previous = std::move(exit_handler());
    exit_handler() = handler ? std::move(handler) : ExitHandler([](int status) { std::exit(status); });
    return previous;
}

std::string_view canonical_strategy_name(std::string_view name) noexcept { return param::canonical_strategy_name(name); }
bool is_ktvl_strategy(std::string_view name) noexcept { return param::is_ktvl_strategy(name); }

bool option_on_command_line(const std::vector<std::string>& arguments, std::initializer_list<std::string_view> names) {
    if (arguments.size() < 2) {
        return false;
    }
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string_view entry = arguments[i];
        for (const std::string_view name : names) {
            if (entry == name) {
                return true;
            }
            if (name.size() > 1 && name.starts_with("--") && name.size() < entry.size() && entry.starts_with(name) &&
                entry[name.size()] == '=') {
                return true;
            }
        }
    }
    return false;
}

std::expected<std::vector<bool>, std::string> scan_add_splat_freeze(const std::vector<std::string>& arguments) {
    std::vector<bool> flags;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string_view entry = arguments[i];
        if (entry == "--add-splat") {
            if (i + 1 >= arguments.size()) {
                return std::unexpected("--add-splat requires a path");
            }
            const bool freeze = i + 2 < arguments.size() && arguments[i + 2] == "--freeze";
            flags.push_back(freeze);
            i += freeze ? 2 : 1;
        } else if (entry.starts_with("--add-splat=")) {
            const bool freeze = i + 1 < arguments.size() && arguments[i + 1] == "--freeze";
            flags.push_back(freeze);
            i += freeze ? 1 : 0;
        } else if (entry == "--freeze") {
            return std::unexpected("--freeze must immediately follow --add-splat <path>");
        }
    }
    return flags;
}

std::string training_help_text() {
    TrainingOptions options;
    options.parser().Prog("splatwork");
    return options.help();
}

std::expected<std::unique_ptr<param::TrainingParameters>, std::string> parse_args_and_params(int argc,
                                                                                          const char* const* argv) {
    auto params = std::make_unique<param::TrainingParameters>();
    Arguments arguments = argument_list(argc, argv);

    if (arguments.size() >= 2) {
        const std::string& first = arguments[1];
        const bool option_like = !first.empty() && first.front() == '-';
        const bool subcommand = first == "convert" || first == "mesh2splat" || first == "mesh-to-splat" ||
                                first == "preprocess" || first == "plugin";
        if (!first.empty() && !option_like && !subcommand && names_existing_entry(first)) {
            arguments.insert(arguments.begin() + 1, "-v");
        }
    }

    auto outcome = parse_arguments(arguments, *params);
    if (!outcome) {
        return std::unexpected(outcome.error());
    }
    const std::function<void()> apply = outcome->apply;
    if (outcome->result == ParseResult::Exit) {
        print_help(outcome->help);
        end_process(0);
        return std::unexpected(std::string{}); // only reached when the exit handler returns
    }

    auto& optimization = params->optimization;
    std::string config_dataset_json;
    if (!optimization.config_file.empty()) {
        const std::string command_line_strategy = optimization.strategy;
        auto read = param::read_optim_params_from_json(utf8_to_path(optimization.config_file),
                                                       params->explicit_overrides);
        if (!read) {
            return std::unexpected(fmt::format("Config load failed: {}", read.error()));
        }
        optimization = std::move(*read);
        config_dataset_json = params->explicit_overrides.dataset_json;
        if (!command_line_strategy.empty()) {
            const auto a = canonical_strategy_name(command_line_strategy);
            const auto b = canonical_strategy_name(optimization.strategy);
            const bool same = (!a.empty() && !b.empty()) ? a == b : command_line_strategy == optimization.strategy;
            if (!same) {
                return std::unexpected("--strategy conflicts with config file");
            }
        }
    } else {
        const auto canonical = canonical_strategy_name(optimization.strategy);
        if (canonical == "mcmc") {
            optimization = param::OptimizationParameters::mcmc_defaults();
        } else if (canonical == "igs+") {
            optimization = param::OptimizationParameters::igs_plus_defaults();
        } else {
            optimization = param::OptimizationParameters::ktvl_defaults();
        }
    }
    params->dataset.loading_params = param::LoadingParams{};
    params->dataset.loading_params.use_cpu_memory = true;
    params->dataset.loading_params.min_cpu_free_memory_ratio = 0.1f;
    params->dataset.loading_params.min_cpu_free_GB = 1.0f;
    params->dataset.loading_params.print_cache_status = true;
    params->dataset.loading_params.print_status_freq_num = 500;
    params->dataset.loading_params.use_16bit_color = false;

    // A configuration file's "dataset" section applies to a fresh run as it does on
    // resume; the command line still wins, since its apply step runs afterwards.
    if (!config_dataset_json.empty()) {
        try {
            param::ExplicitTrainingOverrides dataset_only;
            dataset_only.dataset_json = config_dataset_json;
            param::apply_explicit_training_overrides(*params, dataset_only);
        } catch (const std::exception& error) {
            return std::unexpected(fmt::format("Config load failed: {}", error.what()));
        }
    }
    if (apply) {
        apply();
    }
    optimization.apply_step_scaling();
    if (optimization.ppisp_use_controller && optimization.ppisp_controller_activation_step < 0) {
        optimization.ppisp_controller_activation_step =
            optimization.resolved_ppisp_controller_activation_step(optimization.resolved_total_iterations());
    }
    if (const std::string problem = params->validate(); !problem.empty()) {
        return std::unexpected("ERROR: " + problem);
    }
    return params;
}

std::expected<Mode, std::string> parse_args(int argc, const char* const* argv) {
    auto training = [&]() -> std::expected<Mode, std::string> {
        auto params = parse_args_and_params(argc, argv);
        if (!params) {
            return std::unexpected(params.error());
        }
        return TrainingMode{std::move(*params)};
    };
    if (argc < 2) {
        return training();
    }
    const std::string_view first = argv[1] != nullptr ? argv[1] : "";
    if (first == "-V" || first == "--version") {
        return VersionMode{};
    }
    if (first == "--warmup") {
        return WarmupMode{};
    }
    if (first == "convert") {
        return parse_convert_args(argc, argv);
    }
    if (first == "mesh2splat" || first == "mesh-to-splat") {
        return parse_mesh2splat_args(argc, argv);
    }
    if (first == "preprocess") {
        return parse_preprocess_args(argc, argv);
    }
    if (first == "plugin") {
        return parse_plugin(argc, argv);
    }
    return training();
}

} // namespace vnh::core::args
