#include "core/parameters.hpp"

namespace vnh::core::param {

std::string_view canonical_strategy_name(std::string_view name) noexcept {
    if (name == "mcmc") {
        return "mcmc";
    }
    // "ktlv" and "vnh" name the same strategy.
    if (name == "ktvl" || name == "ktlv" || name == "vnh") {
        return "ktvl";
    }
    if (name == "igs+") {
        return "igs+";
    }
    return {};
}

bool is_ktvl_strategy(std::string_view name) noexcept { return canonical_strategy_name(name) == "ktvl"; }

} // namespace vnh::core::param
