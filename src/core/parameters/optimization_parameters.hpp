#pragma once

// Every setting of a training run that is not a dataset or path setting: training
// length, learning rates, the refinement schedule, the densification strategy and its
// knobs, losses and masks, appearance correction, background, initialisation, run
// control and the extended edition's q9_ settings. A plain value type; members and their
// defaults come from the field tables (optimization_fields.hpp and the tables it names).
//
// A default-constructed record names the strategy "ktvl" but holds the generic values;
// the presets of each strategy start from it and change a few fields.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/export.hpp"
#include "core/parameters/depth_fields.hpp"
#include "core/parameters/optimization_fields.hpp"

namespace vnh::core::param {

// Step counts of evaluation and saving, in training iterations.
using StepList = std::vector<std::uint64_t>;
// Red, green, blue, each in [0, 1].
using Rgb = std::array<float, 3>;

enum class MaskMode : std::int32_t { None = 0, Segment = 1, Ignore = 2, SegmentAndIgnore = 3, AlphaConsistent = 4 };
enum class NormalLossSpace : std::int32_t { Auto = 0, CameraOpenCV = 1, CameraOpenGL = 2, World = 3 };
enum class DensifyErrorMap : std::int32_t { Ssim = 0, SsimCs = 1 };
enum class BackgroundMode : std::int32_t { SolidColor = 0, Modulation = 1, Image = 2, Random = 3, Skybox = 4 };

// Ground-truth first-hit depth: input decoding, mirror virtual depth, front guards,
// opacity suppression, depth pruning and relocation, depth-normal alignment.
struct Q9DepthRegParams {
    VNH_Q9_DEPTH_REG_FIELDS(VNH_PARAM_DECLARE_MEMBER)

    bool operator==(const Q9DepthRegParams&) const = default;
};

// Seed points for thin geometry taken from the registered first-hit depth images.
struct Q9DepthSeedParams {
    VNH_Q9_DEPTH_SEED_FIELDS(VNH_PARAM_DECLARE_MEMBER)

    bool operator==(const Q9DepthSeedParams&) const = default;
};

struct VNH_CORE_API OptimizationParameters {
    VNH_OPTIMIZATION_FIELDS(VNH_PARAM_DECLARE_MEMBER)

    OptimizationParameters();
    OptimizationParameters(const OptimizationParameters&);
    OptimizationParameters(OptimizationParameters&&) noexcept;
    OptimizationParameters& operator=(const OptimizationParameters&);
    OptimizationParameters& operator=(OptimizationParameters&&) noexcept;
    ~OptimizationParameters();

    // Field by field; floats compare by value.
    bool operator==(const OptimizationParameters&) const = default;

    // The strategy presets. Each is the default record with the strategy's own changes.
    [[nodiscard]] static OptimizationParameters igs_plus_defaults();
    [[nodiscard]] static OptimizationParameters mcmc_defaults();
    [[nodiscard]] static OptimizationParameters ktvl_defaults();
    // "mcmc" and "igs+" give their presets; every other name, aliases of ktvl, unknown and
    // empty names included, gives the ktvl preset.
    [[nodiscard]] static OptimizationParameters defaults_for_strategy(std::string_view strategy_name);

    // The JSON object of the record (the 95 registered properties, then the hand-written
    // keys and the two nested depth objects). Step counts are written as held.
    [[nodiscard]] nlohmann::json to_json() const;
    // Reads a document over the preset its "strategy" selects (the default record when it
    // has none). Every failure is an exception: the JSON library's type and key errors,
    // std::out_of_range for a number that does not fit its integer field, and the
    // std::runtime_error and std::invalid_argument texts of the readers.
    [[nodiscard]] static OptimizationParameters from_json(const nlohmann::json& document);

    // Empty when valid, else the message of the first broken rule (validation.hpp).
    [[nodiscard]] std::string validate() const;

    // iterations (its low 32 bits, signed) plus sparsify_steps when sparsity is on and
    // sparsify_steps is at least 1.
    [[nodiscard]] int resolved_total_iterations() const noexcept;

    [[nodiscard]] bool bilateral_grid_active() const noexcept { return use_bilateral_grid || use_exposure_correction; }
    [[nodiscard]] bool ppisp_active() const noexcept { return use_ppisp || use_exposure_correction; }
    [[nodiscard]] bool q9_noise_cut_enabled() const noexcept { return !q9_noise_cut_folder.empty() || q9_noise_cut_auto; }
    [[nodiscard]] bool q9_noise_cut_budget_mode() const noexcept { return q9_noise_cut_budget || q9_noise_cut_auto; }
    [[nodiscard]] bool q9_sort_jitter_enabled() const noexcept { return q9_sort_jitter > 0.0f; }
    [[nodiscard]] bool q9_sort_jitter_scope_cut() const noexcept { return q9_sort_jitter_scope == "cut"; }
    // max(1, resolved_total_iterations) x q9_sort_jitter_start, truncated.
    [[nodiscard]] int q9_sort_jitter_start_iteration() const noexcept;
    [[nodiscard]] bool q9_sort_consistency_enabled() const noexcept { return q9_sort_consistency; }
    [[nodiscard]] bool q9_sort_consistency_scope_cut() const noexcept { return q9_sort_consistency_scope == "cut"; }
    // The jitter start, or q9_noise_cut_start when the noise cut is on and starts later.
    [[nodiscard]] int q9_sort_consistency_start_iteration() const noexcept;

    // Step scaling (step_scaling.cpp). The nominal step counts are multiplied once by
    // steps_scaler before training; apply and remove do nothing unless it is > 0 and not 1.
    void apply_step_scaling();
    void remove_step_scaling();
    // Multiplies every step count of the field table by `factor`. Throws
    // std::invalid_argument when `factor` is not finite and a proximal count is nonzero;
    // the plain and keep-zero counts are scaled by then, the others not yet.
    void scale_steps(float factor);
    // ppisp_controller_activation_step when it is set (>= 0), else 5000 x max(1, steps_scaler)
    // steps before `total_steps`, but not below 0.
    [[nodiscard]] int resolved_ppisp_controller_activation_step(int total_steps) const noexcept;
    [[nodiscard]] bool normal_supervision_active(int iteration) const noexcept;
};

// The registry name of a strategy: "mcmc"; "ktvl" for "ktvl", "ktlv" and "vnh"; "igs+";
// empty for every other text. Exact, case-sensitive.
[[nodiscard]] VNH_CORE_API std::string_view canonical_strategy_name(std::string_view name) noexcept;

[[nodiscard]] VNH_CORE_API bool is_ktvl_strategy(std::string_view name) noexcept;

} // namespace vnh::core::param
