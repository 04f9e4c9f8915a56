#include "core/parameters/optimization_parameters.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vnh::core::param {

OptimizationParameters::OptimizationParameters() = default;
OptimizationParameters::OptimizationParameters(const OptimizationParameters&) = default;
OptimizationParameters::OptimizationParameters(OptimizationParameters&&) noexcept = default;
OptimizationParameters& OptimizationParameters::operator=(const OptimizationParameters&) = default;
OptimizationParameters& OptimizationParameters::operator=(OptimizationParameters&&) noexcept = default;
OptimizationParameters::~OptimizationParameters() = default;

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

OptimizationParameters OptimizationParameters::igs_plus_defaults() {
    OptimizationParameters params;
    params.strategy = "igs+";
    params.means_lr = 1.6e-5f;
    params.shs_lr = 0.005f;
    params.scaling_lr = 0.02f;
    params.rotation_lr = 0.0015f;
    params.refine_every = 500;
    params.stop_refine = 15000;
    params.opacity_reg = 0.0f;
    params.scale_reg = 0.0f;
    params.init_opacity = 0.1f;
    params.init_scaling = 0.1f;
    params.max_cap = 4000000;
    params.tv_loss_weight = 5.0f;
    return params;
}

OptimizationParameters OptimizationParameters::mcmc_defaults() {
    OptimizationParameters params;
    params.strategy = "mcmc";
    return params;
}

OptimizationParameters OptimizationParameters::ktvl_defaults() {
    OptimizationParameters params;
    params.strategy = "ktvl";
    params.means_lr = 2e-5f;
    params.means_lr_end = 2e-7f;
    params.shs_lr = 0.002f;
    params.opacity_lr = 0.012f;
    params.scaling_lr = 0.007f;
    params.scaling_lr_end = 0.005f;
    params.rotation_lr = 0.002f;
    params.lambda_dssim = 0.2f;
    params.min_opacity = 1.0f / 255.0f;
    params.refine_every = 200;
    params.start_refine = 0;
    params.stop_refine = 28500;
    params.opacity_reg = 0.003f;
    params.scale_reg = 0.0f;
    params.init_opacity = 0.5f;
    params.max_cap = 5000000;
    params.tv_loss_weight = 10.0f;
    params.use_error_map = true;
    params.use_edge_map = true;
    params.background_improvements = false;
    params.far_scene_min_fraction = 0.0f;
    params.growth_ratio_rank = true;
    params.growth_ratio_pow = 0.75f;
    params.fill_pacing_iter = 15000;
    params.far_seed_dose = 2000;
    return params;
}

OptimizationParameters OptimizationParameters::defaults_for_strategy(std::string_view strategy_name) {
    const std::string_view canonical = canonical_strategy_name(strategy_name);
    if (canonical == "mcmc") {
        return mcmc_defaults();
    }
    if (canonical == "igs+") {
        return igs_plus_defaults();
    }
    return ktvl_defaults();
}

int OptimizationParameters::resolved_total_iterations() const noexcept {
    // The low 32 bits as a signed count; validation keeps real values far below the wrap.
    auto total = static_cast<std::int32_t>(static_cast<std::uint32_t>(iterations));
    if (enable_sparsity && sparsify_steps >= 1) {
        total = static_cast<std::int32_t>(static_cast<std::uint32_t>(total) + static_cast<std::uint32_t>(sparsify_steps));
    }
    return total;
}

namespace {

// trunc(max(1, total) x fraction) computed in single precision; values beyond the int
// range (only reachable with an unvalidated fraction) saturate instead of overflowing.
int fraction_of_total(int total, float fraction) noexcept {
    const float product = static_cast<float>(std::max(1, total)) * fraction;
    if (!(product > static_cast<float>(std::numeric_limits<int>::min()))) {
        return std::isnan(product) ? 0 : std::numeric_limits<int>::min();
    }
    if (product >= 2147483648.0f) {
        return std::numeric_limits<int>::max();
    }
    return static_cast<int>(product);
}

} // namespace

int OptimizationParameters::q9_sort_jitter_start_iteration() const noexcept {
    return fraction_of_total(resolved_total_iterations(), q9_sort_jitter_start);
}

int OptimizationParameters::q9_sort_consistency_start_iteration() const noexcept {
    const int jitter_start = q9_sort_jitter_start_iteration();
    return q9_noise_cut_enabled() ? std::max(jitter_start, static_cast<int>(q9_noise_cut_start)) : jitter_start;
}

} // namespace vnh::core::param
