#pragma once

// Parameters of a training run. Only what model initialisation reads is here so far;
// the full records (dataset, paths, camera options, the remaining optimisation knobs)
// grow around these fields.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/export.hpp"

namespace vnh::core::param {

struct OptimizationParameters {
    bool random = false;              // "Use random initialization instead of SfM"
    std::int32_t init_num_pts = 100000; // random points; editable 1000 to 1000000
    float init_extent = 3.0f;         // half side of the random cube; editable 0.1 to 10
    std::int32_t sh_degree = 3;       // 0 to 3
    float init_opacity = 0.5f;        // "Initial opacity for new gaussians", 0 to 1
    float init_scaling = 0.1f;        // "Initial scale for new gaussians"
    std::string strategy = "ktvl";
    std::int32_t max_cap = 1000000;   // "Maximum number of gaussians", 1000 to 200000000
};

struct TrainingParameters {
    OptimizationParameters optimization;
};

// The registry name of a strategy: "mcmc"; "ktvl" for "ktvl", "ktlv" and "vnh"; "igs+";
// empty for anything else. Exact, case-sensitive.
[[nodiscard]] VNH_CORE_API std::string_view canonical_strategy_name(std::string_view name) noexcept;

[[nodiscard]] VNH_CORE_API bool is_ktvl_strategy(std::string_view name) noexcept;

} // namespace vnh::core::param
