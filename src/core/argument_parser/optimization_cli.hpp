#pragma once

// Options of the training command line that set an optimisation parameter described by
// the property registry take their help text from it: the property's description, a
// fixed suffix, and the property's default under the ktvl preset.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/export.hpp"

namespace vnh::core::args {

enum class OptimizationCliValueKind : std::int32_t { Bool = 0, Int = 1, Float = 2, String = 3, Enum = 4 };

struct OptimizationCliBinding {
    std::string_view flag;     // with its two dashes
    std::string_view property; // id in the registry group "optimization"
    OptimizationCliValueKind kind;
    bool negated; // the switch turns the property off; help starts "Disable: "
    std::string_view help_suffix;
    std::string_view default_display_match;
    std::string_view default_display_replacement;
};

// The 57 bindings in their fixed order; always the same storage.
[[nodiscard]] VNH_CORE_API std::span<const OptimizationCliBinding> optimization_cli_bindings() noexcept;

// "{Disable: }{description}{suffix} (default: {value})" for a bound option such as
// "--iter". Throws std::invalid_argument "Unknown optimization CLI flag: {flag}" for an
// unbound name, std::runtime_error when the registry and the bindings disagree, and
// std::bad_any_cast when a getter yields another type than its property declares.
[[nodiscard]] VNH_CORE_API std::string optimization_cli_help(std::string_view flag);

} // namespace vnh::core::args
