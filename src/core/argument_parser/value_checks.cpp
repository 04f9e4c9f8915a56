// The value checks of the training options, run after the mode checks and before the
// values are gathered. The first refused value ends the parse with its message.

#include <array>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "core/argument_parser/background_values.hpp"
#include "core/argument_parser/composite_values.hpp"
#include "core/argument_parser/parse_stages.hpp"
#include "core/logger/logger.hpp"

namespace vnh::core::args {
namespace {

// One bounded number. A bound that is "open" refuses the bound itself.
struct RangeCheck {
    std::string_view long_name;
    double min;
    double max;
    bool min_open;
    bool finite; // also refuse infinities and NaN
    std::string_view message;
};

constexpr double kNoMax = std::numeric_limits<double>::infinity();

// In check order; --mcp-port (between --min-track-length and --sh-degree) is checked
// apart because its value is stored on the way.
constexpr std::array<RangeCheck, 2> kBeforePort{{
    {"max-width", 0, kNoMax, false, false, "ERROR: --max-width must be 0 or greater"},
    {"min-track-length", 0, kNoMax, false, false, "ERROR: --min-track-length must be 0 or greater"},
}};
constexpr std::array<RangeCheck, 13> kAfterPort{{
    {"sh-degree", 0, 3, false, false, "ERROR: --sh-degree must be 0, 1, 2, or 3"},
    {"morton-reorder-interval", 0, kNoMax, false, false, "ERROR: --morton-reorder-interval must be >= 0 (0 disables)"},
    {"q9-steps-after-max-cap", 0, kNoMax, false, false, "ERROR: --q9-steps-after-max-cap must be >= 0 (0 disables)"},
    {"q9-progress-every", 0, kNoMax, false, false, "ERROR: --q9-progress-every must be >= 0 (0 disables)"},
    {"q9-stall-timeout-min", 0, 10080, false, false,
     "ERROR: --q9-stall-timeout-min must be within [0, 10080] (0 disables)"},
    {"q9-depth-header-prefetch-threads", 0, 64, false, false,
     "ERROR: --q9-depth-header-prefetch-threads must be within [0, 64] (0 disables)"},
    {"q9-run-cache-prepass-threads", 0, 128, false, false,
     "ERROR: --q9-run-cache-prepass-threads must be within [0, 128] (0 = automatic)"},
    {"q9-mask-threshold", 0, 1, false, true, "ERROR: --q9-mask-threshold must be finite and between 0.0 and 1.0"},
    {"q9-mask-opacity-penalty-weight", 0, kNoMax, false, true,
     "ERROR: --q9-mask-opacity-penalty-weight must be finite and nonnegative"},
    {"q9-mask-opacity-penalty-power", 0, kNoMax, true, true,
     "ERROR: --q9-mask-opacity-penalty-power must be finite and positive"},
    {"q9-alpha-consistency-weight", 0, kNoMax, false, true,
     "ERROR: --q9-alpha-consistency-weight must be finite and nonnegative"},
    {"min-opacity", 0, 1, false, false, "ERROR: --min-opacity must be between 0.0 and 1.0"},
    {"init-num-pts", 1, kNoMax, false, false, "ERROR: --init-num-pts must be greater than 0"},
}};
constexpr RangeCheck kPruneRatio{"prune-ratio", 0, 1, false, false, "ERROR: --prune-ratio must be between 0.0 and 1.0"};

double numeric(const TrainingOptions& options, std::string_view long_name) {
    const auto value = options.value(long_name);
    if (const auto* f = std::get_if<float>(&value)) { return *f; }
    if (const auto* i = std::get_if<int>(&value)) { return *i; }
    if (const auto* u = std::get_if<unsigned>(&value)) { return *u; }
    if (const auto* l = std::get_if<long long>(&value)) { return static_cast<double>(*l); }
    return 0;
}

std::optional<std::string> run(const TrainingOptions& options, const RangeCheck& check) {
    if (!options.matched(check.long_name)) {
        return std::nullopt;
    }
    const double value = numeric(options, check.long_name);
    const bool refused = (check.finite && !std::isfinite(value)) || (check.min_open ? value <= check.min : value < check.min) ||
                         value > check.max;
    if (refused) {
        return std::string(check.message);
    }
    return std::nullopt;
}

bool on_command_line(const TrainingOptions& options, const Arguments& arguments, std::string_view long_name) {
    return option_given(options, arguments, long_name);
}

} // namespace

std::optional<std::string> check_option_values(const TrainingOptions& options, const Arguments& arguments,
                                               param::TrainingParameters& params, CheckedValues& checked) {
    // 1. strategy, stored in canonical form
    if (options.matched("strategy")) {
        const std::string strategy = options.text("strategy");
        const auto canonical = canonical_strategy_name(strategy);
        if (canonical.empty()) {
            return fmt::format("ERROR: Invalid optimization strategy '{}'. Valid strategies are: mcmc, ktvl, igs+ "
                               "(legacy aliases: ktlv, vnh)",
                               strategy);
        }
        params.optimization.strategy = std::string(canonical);
    }
    if (options.matched("config")) {
        params.optimization.config_file = options.text("config");
        if (!options.matched("strategy")) {
            params.optimization.strategy.clear();
        }
    }
    for (const auto& check : kBeforePort) {
        if (auto error = run(options, check)) {
            return error;
        }
    }
    if (options.matched("mcp-port")) {
        const int port = options.integer("mcp-port");
        if (port < 1 || port > 65535) {
            return "ERROR: --mcp-port must be between 1 and 65535";
        }
        params.mcp_port = port;
        checked.mcp_port = port;
    }
    for (const auto& check : kAfterPort) {
        if (auto error = run(options, check)) {
            return error;
        }
    }
    if (auto error = run(options, kPruneRatio)) {
        return error;
    }
    if (options.matched("bg-mode")) {
        checked.bg_mode = parse_background_mode(options.text("bg-mode"));
        if (!checked.bg_mode) {
            return "ERROR: --bg-mode must be one of solidcolor, modulation, image, random, or skybox";
        }
    }
    if (options.matched("bg-color")) {
        checked.bg_color = parse_background_color(options.text("bg-color"));
        if (!checked.bg_color) {
            return "ERROR: --bg-color must be #RRGGBB or (R,G,B) with 0-255 channels";
        }
    }
    if (options.matched("bg-mode") && options.text("bg-mode") == "image" &&
        (!options.matched("bg-image-path") || options.text("bg-image-path").empty())) {
        return "ERROR: --bg-image-path is required when --bg-mode image";
    }

    // Deprecated options: warned about, never applied.
    if (on_command_line(options, arguments, "q9-grad-threshold")) {
        VNH_LOG_WARN("DravoCustom: --q9-grad-threshold={} is deprecated and ignored; use --growth-grad-threshold for "
                     "active KTVL growth control",
                     options.real("q9-grad-threshold"));
    }
    if (on_command_line(options, arguments, "q9-pause-refine-after-reset")) {
        VNH_LOG_WARN("DravoCustom: --q9-pause-refine-after-reset={} is deprecated and ignored; it has no active "
                     "replacement",
                     static_cast<unsigned>(options.integer("q9-pause-refine-after-reset")));
    }

    // Composite values and the word options checked among them, in their fixed order.
    const auto composites = composite_options();
    auto check_composite = [&](std::size_t index) -> std::optional<std::string> {
        const auto& composite = composites[index];
        if (!on_command_line(options, arguments, composite.long_name)) {
            return std::nullopt;
        }
        auto parsed = composite.parse(options.text(composite.long_name));
        if (!parsed) {
            return std::string(composite.message);
        }
        if (composite.long_name == "q9-mirror-virtual-depth-export-test-caps") {
            checked.export_test_caps = std::pair{static_cast<int>((*parsed)[0]), static_cast<int>((*parsed)[1])};
        }
        return std::nullopt;
    };
    auto word = [&](std::string_view long_name, std::initializer_list<std::string_view> accepted,
                    std::string_view message) -> std::optional<std::string> {
        if (!on_command_line(options, arguments, long_name)) {
            return std::nullopt;
        }
        const std::string text = options.text(long_name);
        for (const auto a : accepted) {
            if (text == a) {
                return std::nullopt;
            }
        }
        return std::string(message);
    };
    // light mask, export test caps
    for (std::size_t i = 0; i < 2; ++i) {
        if (auto error = check_composite(i)) { return error; }
    }
    if (auto e = word("q9-depth-seed-light-mask-mode", {"vote", "pixel"},
                      "--q9-depth-seed-light-mask-mode must be vote or pixel")) { return e; }
    if (auto e = word("q9-depth-seed-light-mask-refraction", {"through", "plain"},
                      "--q9-depth-seed-light-mask-refraction must be through or plain")) { return e; }
    if (auto e = word("q9-depth-front-mode", {"off", "gradient", "proximal"},
                      "--q9-depth-front-mode must be off, gradient or proximal")) { return e; }
    if (on_command_line(options, arguments, "q9-depth-front-mode")) {
        const std::string mode = options.text("q9-depth-front-mode");
        const bool conflict = (options.matched("q9-depth-front-proximal") && mode != "proximal") ||
                              (options.matched("q9-depth-legacy-front-weight") &&
                               options.real("q9-depth-legacy-front-weight") > 0) ||
                              (mode == "off" && options.matched("q9-depth-front-weight") &&
                               options.real("q9-depth-front-weight") > 0);
        if (conflict) {
            return "--q9-depth-front-mode conflicts with an explicit proximal/front weight flag";
        }
    }
    if (options.matched("q9-depth-front-guard") && options.text("q9-depth-front-guard") != "off") {
        return "--q9-depth-front-guard reference was removed; only off is accepted";
    }
    // scale floor, sort jitter, sort consistency
    for (std::size_t i = 2; i < 5; ++i) {
        if (auto error = check_composite(i)) { return error; }
    }
    if (on_command_line(options, arguments, "q9-sort-consistency-eps")) {
        const float eps = options.real("q9-sort-consistency-eps");
        if (!std::isfinite(eps) || !(eps > 0) || eps > 0.5f) {
            return "--q9-sort-consistency-eps takes the Charbonnier e with 0 < e <= 0.5 (default 1/255), e.g. 0.03";
        }
    }
    if (auto e = word("q9-sort-consistency-scope", {"cut", "all"}, "--q9-sort-consistency-scope must be cut or all")) {
        return e;
    }
    if (auto e = word("q9-sort-jitter-scope", {"all", "cut"}, "--q9-sort-jitter-scope must be all or cut")) {
        return e;
    }
    if (on_command_line(options, arguments, "q9-sort-jitter-warp")) {
        const float warp = options.real("q9-sort-jitter-warp");
        if (!std::isfinite(warp) || warp < 0 || warp > 60) {
            return "--q9-sort-jitter-warp takes a tilt in (0, 60] degrees (0 = off), e.g. 30";
        }
    }
    for (std::size_t i = 5; i < composites.size(); ++i) {
        if (auto error = check_composite(i)) { return error; }
        if (composites[i].long_name == "q9-noise-cut-texture-seed-window" &&
            on_command_line(options, arguments, "q9-noise-cut-texture-seed-window") &&
            !on_command_line(options, arguments, "q9-noise-cut-texture-seed")) {
            return "--q9-noise-cut-texture-seed-window needs --q9-noise-cut-texture-seed";
        }
    }

    // Front proximal step counts must fit 32 unsigned bits.
    for (const std::string_view name : {"q9-depth-front-proximal-start-step", "q9-depth-front-proximal-warmup-steps",
                                        "q9-depth-front-proximal-stop-step"}) {
        if (options.matched(name)) {
            const long long value = options.int64(name);
            if (value < 0 || value > 4294967295LL) {
                return "Q9 front proximal start/warmup/stop require integer values in [0,4294967295]";
            }
        }
    }
    return std::nullopt;
}

} // namespace vnh::core::args
