// The shared helper checks, the dataset rules and the optimisation rules that are not
// extended-edition groups: the core rules with their list checks, the grid, exposure and
// depth-loss rules, and the closing normal-loss rules. The group order lives in
// OptimizationParameters::validate.

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/parameters/validation.hpp"
#include "core/parameters/validation_rules.hpp"

namespace vnh::core::param {

namespace {

std::string ascii_lower(std::string text) {
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string lower_extension(std::string_view name) {
    return ascii_lower(std::filesystem::path(name).extension().string());
}

bool is_separator(char c) noexcept { return c == '/' || c == '\\'; }

// A checkpoint name must stay below the output folder on every platform the file may be
// read on, so Windows drive and network roots count as roots here too.
bool has_any_root(std::string_view name) {
    const std::filesystem::path path(name);
    if (path.is_absolute() || path.has_root_name() || path.has_root_directory()) {
        return true;
    }
    if (!name.empty() && is_separator(name.front())) {
        return true;
    }
    const bool drive = name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) != 0 && name[1] == ':';
    return drive;
}

bool has_parent_element(std::string_view name) {
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = start;
        while (end < name.size() && !is_separator(name[end])) {
            ++end;
        }
        if (name.substr(start, end - start) == "..") {
            return true;
        }
        start = end + 1;
    }
    return false;
}

} // namespace

std::string check_finite_nonnegative(std::string_view name, float value) {
    if (!rules::at_least(value, 0.0f)) {
        return rules::message("{} must be finite and nonnegative (got {})", name, value);
    }
    return {};
}

std::string check_finite_unit_interval(std::string_view name, float value) {
    if (!is_finite_unit_interval(value)) {
        return rules::message("{} must be finite and within [0, 1] (got {})", name, value);
    }
    return {};
}

bool is_finite_unit_interval(float value) noexcept { return rules::closed(value, 0.0f, 1.0f); }

std::filesystem::path managed_artifact_path(const TrainingParameters& params, std::string_view name) {
    std::filesystem::path file(name);
    if (!file.has_extension()) {
        file += ".ply";
    }
    return (params.dataset.output_folder / file).lexically_normal();
}

std::string check_artifact_extension(std::string_view name, std::string_view label) {
    const std::string extension = lower_extension(name);
    if (extension.empty() || extension == ".ply" || extension == ".q9c") {
        return {};
    }
    return fmt::format("{} must end with .ply or .q9c", label);
}

std::string DatasetConfig::validate() const {
    VNH_FAIL_IF(resize_factor != -1 && resize_factor < 1, "resize_factor must be -1 or positive (got {})",
                resize_factor);
    VNH_FAIL_IF(q9_train_pixel_stride != 1 && q9_train_pixel_stride != 2 && q9_train_pixel_stride != 4,
                "q9_train_pixel_stride must be one of 1, 2, or 4 (got {})", q9_train_pixel_stride);
    VNH_FAIL_IF(test_every < 1, "test_every must be positive (got {})", test_every);
    VNH_FAIL_IF(timelapse_every < 1, "timelapse_every must be positive (got {})", timelapse_every);
    VNH_FAIL_IF(max_width < 0, "max_width must be nonnegative (got {})", max_width);
    VNH_FAIL_IF(min_track_length < 0, "min_track_length must be nonnegative (got {})", min_track_length);
    VNH_FAIL_IF(!is_finite_unit_interval(mask_threshold),
                "dataset mask_threshold must be finite and within [0, 1] (got {})", mask_threshold);
    VNH_RETURN_IF_SET(
        check_finite_unit_interval("min_cpu_free_memory_ratio", loading_params.min_cpu_free_memory_ratio));
    VNH_RETURN_IF_SET(check_finite_nonnegative("min_cpu_free_GB", loading_params.min_cpu_free_GB));
    VNH_FAIL_IF(loading_params.print_status_freq_num < 1, "print_status_freq_num must be positive (got {})",
                loading_params.print_status_freq_num);
    return {};
}

std::string OptimizationParameters::validate() const {
    VNH_RETURN_IF_SET(rules::optimization_core(*this));
    VNH_RETURN_IF_SET(rules::solid_noise_occlusion(*this));
    VNH_RETURN_IF_SET(rules::sort_seed_audit(*this));
    VNH_RETURN_IF_SET(rules::grid_exposure_depth_loss(*this));
    VNH_RETURN_IF_SET(rules::extended_depth(*this));
    return rules::closing_normal_loss(*this);
}

namespace rules {

std::string optimization_core(const OptimizationParameters& o) {
    VNH_FAIL_IF(canonical_strategy_name(o.strategy).empty(), "strategy must be one of mcmc, ktvl, or igs+ (got '{}')",
                o.strategy);
    VNH_FAIL_IF(o.q9_save_every > 0 && o.q9_save_every_output_name.empty(),
                "q9_save_every requires q9_save_every_output_name");
    VNH_FAIL_IF(o.q9_save_every == 0 && !o.q9_save_every_output_name.empty(),
                "q9_save_every_output_name requires q9_save_every > 0");
    if (!o.q9_checkpoint_name.empty()) {
        VNH_FAIL_IF(has_any_root(o.q9_checkpoint_name), "q9_checkpoint_name must be a relative path");
        VNH_FAIL_IF(std::filesystem::path(o.q9_checkpoint_name) == std::filesystem::path("."),
                    "q9_checkpoint_name must name a file");
        VNH_FAIL_IF(has_parent_element(o.q9_checkpoint_name),
                    "q9_checkpoint_name must not escape the output directory");
    }
    VNH_FAIL_IF(o.q9_save_every > kIntMax, "q9_save_every must be within [1, {}] (got {})", kIntMax, o.q9_save_every);
    VNH_FAIL_IF(o.q9_save_every > 0 && lower_extension(o.q9_checkpoint_name) != ".q9r",
                "q9_checkpoint_name must end with .q9r when q9_save_every is enabled");
    VNH_FAIL_IF(o.q9_steps_after_max_cap > kIntMax, "q9_steps_after_max_cap must be within [0, {}] (got {})", kIntMax,
                o.q9_steps_after_max_cap);
    VNH_FAIL_IF(o.q9_progress_every > kIntMax, "q9_progress_every must be within [0, {}] (got {})", kIntMax,
                o.q9_progress_every);
    VNH_FAIL_IF(o.q9_stall_timeout_min > 10080, "q9_stall_timeout_min must be within [0, 10080] minutes (got {})",
                o.q9_stall_timeout_min);
    VNH_FAIL_IF(o.q9_depth_header_prefetch_threads > 64,
                "q9_depth_header_prefetch_threads must be within [0, 64] (got {})", o.q9_depth_header_prefetch_threads);
    VNH_FAIL_IF(o.q9_run_cache_prepass_threads > 128, "q9_run_cache_prepass_threads must be within [0, 128] (got {})",
                o.q9_run_cache_prepass_threads);
    VNH_FAIL_IF(o.q9_steps_after_max_cap > 0 && o.max_cap < 1,
                "q9_steps_after_max_cap requires max_cap to be positive");
    VNH_FAIL_IF(o.q9_save_every > 0 && !o.save_checkpoints, "Q9 managed saves require checkpoints to stay enabled");
    VNH_FAIL_IF(!o.q9_checkpoint_name.empty() && !o.save_checkpoints,
                "q9_checkpoint_name requires checkpoints to stay enabled");
    VNH_FAIL_IF(o.iterations < 1 || o.iterations > kIntMax, "iterations must be within [1, {}] (got {})", kIntMax,
                o.iterations);
    VNH_FAIL_IF(o.refine_every < 1 || o.refine_every > kIntMax, "refine_every must be within [1, {}] (got {})", kIntMax,
                o.refine_every);
    VNH_FAIL_IF(o.morton_reorder_interval > kIntMax, "morton_reorder_interval must be within [0, {}] (got {})", kIntMax,
                o.morton_reorder_interval);
    VNH_FAIL_IF(o.reset_every < 1 || o.reset_every > kIntMax, "reset_every must be within [1, {}] (got {})", kIntMax,
                o.reset_every);
    VNH_FAIL_IF(o.sh_degree_interval < 1 || o.sh_degree_interval > kIntMax,
                "sh_degree_interval must be within [1, {}] (got {})", kIntMax, o.sh_degree_interval);
    VNH_FAIL_IF(o.start_refine > o.stop_refine, "start_refine must not exceed stop_refine ({} > {})", o.start_refine,
                o.stop_refine);
    VNH_FAIL_IF(o.start_refine > kIntMax || o.stop_refine > kIntMax || o.grow_until_iter > kIntMax,
                "refinement iteration fields must fit in a signed int");
    VNH_FAIL_IF(o.max_cap < 0, "max_cap must be nonnegative (got {})", o.max_cap);
    VNH_FAIL_IF(unsigned_above(o.sh_degree, 3), "sh_degree must be within [0, 3] (got {})", o.sh_degree);
    VNH_FAIL_IF(o.sparsify_steps < 0, "sparsify_steps must be nonnegative (got {})", o.sparsify_steps);
    // Both terms are bounded by now (iterations by 2^31 - 1, sparsify_steps nonnegative),
    // so the 64-bit sum cannot wrap.
    VNH_FAIL_IF(o.enable_sparsity && o.iterations + static_cast<std::uint64_t>(o.sparsify_steps) > kIntMax,
                "iterations plus sparsify_steps must fit in a signed int");
    VNH_FAIL_IF(o.init_num_pts < 1, "init_num_pts must be positive (got {})", o.init_num_pts);
    VNH_FAIL_IF(!above(o.init_extent, 0.0f), "init_extent must be finite and positive (got {})", o.init_extent);
    VNH_FAIL_IF(!above(o.init_scaling, 0.0f), "init_scaling must be finite and positive (got {})", o.init_scaling);
    VNH_FAIL_IF(!open(o.init_opacity, 0.0f, 1.0f), "init_opacity must be finite and within (0, 1) (got {})",
                o.init_opacity);
    VNH_FAIL_IF(!above(o.mask_opacity_penalty_power, 0.0f),
                "mask_opacity_penalty_power must be finite and positive (got {})", o.mask_opacity_penalty_power);
    VNH_FAIL_IF(!finite(o.steps_scaler), "steps_scaler must be finite (got {})", o.steps_scaler);
    VNH_FAIL_IF(!closed(o.q9_lr_schedule_start_fraction, 0.0f, 1.0f),
                "q9_lr_schedule_start_fraction must be finite and within [0, 1] (got {})",
                o.q9_lr_schedule_start_fraction);
    VNH_FAIL_IF(!closed(o.q9_lr_schedule_end_fraction, 0.0f, 1.0f),
                "q9_lr_schedule_end_fraction must be finite and within [0, 1] (got {})", o.q9_lr_schedule_end_fraction);
    VNH_FAIL_IF(o.q9_lr_schedule_start_fraction > o.q9_lr_schedule_end_fraction,
                "q9_lr_schedule_start_fraction must not exceed q9_lr_schedule_end_fraction ({} > {})",
                o.q9_lr_schedule_start_fraction, o.q9_lr_schedule_end_fraction);
    VNH_FAIL_IF(!finite(o.max_screen_share), "max_screen_share must be finite (got {})", o.max_screen_share);
    VNH_FAIL_IF(o.ppisp_warmup_steps < 0, "ppisp_warmup_steps must be nonnegative (got {})", o.ppisp_warmup_steps);
    VNH_FAIL_IF(o.debug_python && (o.debug_python_port < 1 || o.debug_python_port > 65535),
                "debug_python_port must be within [1, 65535] (got {})", o.debug_python_port);

    const std::array<std::pair<std::string_view, float>, 21> nonnegative{{
        {"means_lr", o.means_lr},
        {"means_lr_end", o.means_lr_end},
        {"shs_lr", o.shs_lr},
        {"opacity_lr", o.opacity_lr},
        {"scaling_lr", o.scaling_lr},
        {"scaling_lr_end", o.scaling_lr_end},
        {"rotation_lr", o.rotation_lr},
        {"opacity_reg", o.opacity_reg},
        {"scale_reg", o.scale_reg},
        {"mask_opacity_penalty_weight", o.mask_opacity_penalty_weight},
        {"q9_alpha_consistency_weight", o.q9_alpha_consistency_weight},
        {"depth_loss_weight", o.depth_loss_weight},
        {"bilateral_grid_lr", o.bilateral_grid_lr},
        {"tv_loss_weight", o.tv_loss_weight},
        {"ppisp_lr", o.ppisp_lr},
        {"ppisp_reg_weight", o.ppisp_reg_weight},
        {"ppisp_controller_lr", o.ppisp_controller_lr},
        {"growth_grad_threshold", o.growth_grad_threshold},
        {"means_noise_weight", o.means_noise_weight},
        {"init_rho", o.init_rho},
        {"screen_share_penalty", o.screen_share_penalty},
    }};
    for (const auto& [name, value] : nonnegative) {
        VNH_RETURN_IF_SET(check_finite_nonnegative(name, value));
    }
    const std::array<std::pair<std::string_view, float>, 17> fractions{{
        {"lambda_dssim", o.lambda_dssim},
        {"min_opacity", o.min_opacity},
        {"cropbox_lr_scale", o.cropbox_lr_scale},
        {"cropbox_loss_weight", o.cropbox_loss_weight},
        {"mask_threshold", o.mask_threshold},
        {"prune_opacity", o.prune_opacity},
        {"grow_fraction", o.grow_fraction},
        {"oversize_split_fraction", o.oversize_split_fraction},
        {"opacity_decay", o.opacity_decay},
        {"scale_decay", o.scale_decay},
        {"bounds_percentile", o.bounds_percentile},
        {"prune_ratio", o.prune_ratio},
        {"normal_start_fraction", o.normal_start_fraction},
        {"normal_end_fraction", o.normal_end_fraction},
        {"far_scene_min_fraction", o.far_scene_min_fraction},
        {"q9_far_growth_cap", o.q9_far_growth_cap},
        {"q9_far_decay_scale", o.q9_far_decay_scale},
    }};
    for (const auto& [name, value] : fractions) {
        VNH_RETURN_IF_SET(check_finite_unit_interval(name, value));
    }
    for (std::size_t i = 0; i < o.bg_color.size(); ++i) {
        VNH_RETURN_IF_SET(check_finite_unit_interval(fmt::format("bg_color[{}]", i), o.bg_color[i]));
    }
    return {};
}

std::string grid_exposure_depth_loss(const OptimizationParameters& o) {
    const std::int32_t x = o.bilateral_grid_X;
    const std::int32_t y = o.bilateral_grid_Y;
    const std::int32_t w = o.bilateral_grid_W;
    VNH_FAIL_IF(x < 1 || y < 1 || w < 1, "bilateral grid dimensions must be positive (got {}x{}x{})", x, y, w);
    // x * y can exceed 32 bits; w is at least 1 here.
    VNH_FAIL_IF(std::int64_t{std::numeric_limits<std::int32_t>::max() / w} < std::int64_t{x} * std::int64_t{y},
                "bilateral grid dimensions are too large ({}x{}x{})", x, y, w);
    VNH_FAIL_IF(o.gut && canonical_strategy_name(o.strategy) == "igs+",
                "GUT and igs+ strategy cannot be used together");
    VNH_FAIL_IF(o.use_exposure_correction &&
                    (o.use_bilateral_grid || o.use_ppisp || o.ppisp_use_controller || o.ppisp_freeze_from_sidecar),
                "use_exposure_correction cannot be combined with use_bilateral_grid, use_ppisp, ppisp_use_controller, "
                "or ppisp_freeze_from_sidecar; exposure correction replaces the standalone bilateral grid and PPISP "
                "options");
    VNH_FAIL_IF(!o.use_exposure_correction && o.ppisp_freeze_from_sidecar && !o.use_ppisp,
                "PPISP sidecar freeze requires PPISP enabled");
    VNH_FAIL_IF(o.depth_loss_mode != "ssi" && o.depth_loss_mode != "ssi-disparity" && o.depth_loss_mode != "ssi-depth",
                "depth_loss_mode must be 'ssi', 'ssi-disparity', or 'ssi-depth'");
    return {};
}

std::string closing_normal_loss(const OptimizationParameters& o) {
    VNH_FAIL_IF(static_cast<std::uint32_t>(o.normal_loss_space) > 3,
                "normal_loss_space must be 'auto', 'camera-opencv', 'camera-opengl', or 'world'");
    VNH_FAIL_IF(o.normal_start_fraction > o.normal_end_fraction,
                "normal_start_fraction must not exceed normal_end_fraction ({} > {})", o.normal_start_fraction,
                o.normal_end_fraction);
    return {};
}

} // namespace rules

} // namespace vnh::core::param
