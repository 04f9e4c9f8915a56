#include "core/parameters/optimization_parameters.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using vnh::core::param::BackgroundMode;
using vnh::core::param::canonical_strategy_name;
using vnh::core::param::DensifyErrorMap;
using vnh::core::param::is_ktvl_strategy;
using vnh::core::param::MaskMode;
using vnh::core::param::NormalLossSpace;
using vnh::core::param::OptimizationParameters;
using vnh::core::param::Q9DepthRegParams;
using vnh::core::param::Q9DepthSeedParams;
using vnh::core::param::StepList;

TEST(OptimizationParametersTest, DefaultRecordHoldsTheGenericValuesUnderTheKtvlName) {
    const OptimizationParameters p;
    EXPECT_EQ(p.strategy, "ktvl");
    EXPECT_EQ(p.iterations, 30000u);
    EXPECT_EQ(p.sh_degree_interval, 1000u);
    EXPECT_EQ(p.means_lr, 1.6e-5f);
    EXPECT_EQ(p.means_lr_end, 1.6e-7f);
    EXPECT_EQ(p.shs_lr, 0.0025f);
    EXPECT_EQ(p.opacity_lr, 0.025f);
    EXPECT_EQ(p.scaling_lr, 0.005f);
    EXPECT_EQ(p.scaling_lr_end, 0.005f);
    EXPECT_EQ(p.rotation_lr, 0.001f);
    EXPECT_EQ(p.q9_lr_schedule_start_fraction, 0.0f);
    EXPECT_EQ(p.q9_lr_schedule_end_fraction, 1.0f);
    EXPECT_EQ(p.lambda_dssim, 0.2f);
    EXPECT_EQ(p.min_opacity, 0.005f);
    EXPECT_EQ(p.refine_every, 100u);
    EXPECT_EQ(p.start_refine, 500u);
    EXPECT_EQ(p.stop_refine, 25000u);
    EXPECT_EQ(p.morton_reorder_interval, 5000u);
    EXPECT_EQ(p.sh_degree, 3);
    EXPECT_EQ(p.max_cap, 1000000);
    EXPECT_EQ(p.eval_steps, (StepList{7000, 30000}));
    EXPECT_EQ(p.save_steps, (StepList{7000, 30000}));
    EXPECT_TRUE(p.save_checkpoints);
    EXPECT_EQ(p.q9_stall_timeout_min, 30u);
    EXPECT_EQ(p.q9_depth_header_prefetch_threads, 16u);
    EXPECT_EQ(p.debug_python_port, 5678);
    EXPECT_TRUE(p.enable_save_eval_images);
    EXPECT_EQ(p.mask_mode, MaskMode::None);
    EXPECT_TRUE(p.use_alpha_as_mask);
    EXPECT_EQ(p.q9_alpha_consistency_weight, 10.0f);
    EXPECT_EQ(p.depth_loss_mode, "ssi");
    EXPECT_TRUE(p.normal_auto_generate);
    EXPECT_EQ(p.normal_loss_space, NormalLossSpace::Auto);
    EXPECT_EQ(p.bg_mode, BackgroundMode::SolidColor);
    EXPECT_EQ(p.bg_color[0], 0.0f);
    EXPECT_TRUE(p.bg_image_path.empty());
    EXPECT_EQ(p.bilateral_grid_X, 16);
    EXPECT_EQ(p.bilateral_grid_W, 8);
    EXPECT_TRUE(p.ppisp_exposure_from_exif);
    EXPECT_TRUE(p.ppisp_freeze_gaussians_on_distill);
    EXPECT_EQ(p.ppisp_controller_activation_step, -1);
    EXPECT_EQ(p.reset_every, 3000u);
    EXPECT_EQ(p.steps_scaler, 1.0f);
    EXPECT_TRUE(p.use_error_map);
    EXPECT_EQ(p.densify_error_map, DensifyErrorMap::SsimCs);
    EXPECT_TRUE(p.use_edge_map);
    EXPECT_TRUE(p.explore_starvation_weighting);
    EXPECT_EQ(p.init_num_pts, 100000);
    EXPECT_EQ(p.init_extent, 3.0f);
    EXPECT_EQ(p.sparsify_steps, 15000);
    EXPECT_EQ(p.profile_window_start, -1);
    EXPECT_TRUE(p.config_file.empty());
    EXPECT_EQ(p.q9_depth_reg, Q9DepthRegParams{});
    EXPECT_EQ(p.q9_depth_seed, Q9DepthSeedParams{});
}

TEST(OptimizationParametersTest, ExtendedCommandLineSettingsStartSwitchedOff) {
    const OptimizationParameters p;
    EXPECT_EQ(p.q9_solid_weight, 0.0f);
    EXPECT_EQ(p.q9_occlusion_gate, 0.0f);
    EXPECT_EQ(p.q9_sort_jitter, 0.0f);
    EXPECT_EQ(p.q9_hidden_colour, 0.0f);
    EXPECT_EQ(p.q9_free_audit_margin, 0.0f);
    EXPECT_TRUE(p.q9_noise_cut_folder.empty());
    EXPECT_FALSE(p.q9_noise_cut_auto);
    EXPECT_EQ(p.q9_noise_cut_auto_regions, "reflective");
    EXPECT_EQ(p.q9_occlusion_paint_block, "hidden");
    EXPECT_EQ(p.q9_sort_consistency_scope, "cut");
    EXPECT_EQ(p.q9_sort_jitter_scope, "all");
    EXPECT_EQ(p.q9_depth_aa, "filtered");
    EXPECT_EQ(p.q9_hidden_colour_where, "solid");
    EXPECT_EQ(p.q9_sort_consistency_eps, 1.0f / 255.0f);
    EXPECT_EQ(p.q9_free_audit_start, 2000);
    EXPECT_EQ(p.q9_free_audit_nearmiss_start, -1);
    EXPECT_EQ(p.q9_free_audit_mixed_start, -1);
    EXPECT_EQ(p.q9_ktvl_seed, 0u);
}

TEST(OptimizationParametersTest, DepthRecordsHaveTheirDefaults) {
    const Q9DepthRegParams reg;
    EXPECT_FALSE(reg.enabled);
    EXPECT_EQ(reg.space, "camera-z");
    EXPECT_EQ(reg.encoding, "linear-normalized");
    EXPECT_EQ(reg.channel, "auto");
    EXPECT_TRUE(reg.ignore_max_depth);
    EXPECT_TRUE(reg.prune_flush_before_refine);
    EXPECT_EQ(reg.mirror_virtual_depth_lod, 1);
    EXPECT_EQ(reg.mirror_virtual_depth_export_stage, "auto");
    EXPECT_EQ(reg.mirror_virtual_depth_export_readers, 4u);
    EXPECT_EQ(reg.front_weight, 1.5f);
    EXPECT_EQ(reg.front_proximal_safety_mode, "conservative");
    EXPECT_EQ(reg.start_step, 500u);
    EXPECT_EQ(reg.relocate_sample_every, 2u);
    EXPECT_EQ(reg.depth_normal_envelope_behind_pixels, 1.5f);

    const Q9DepthSeedParams seed;
    EXPECT_FALSE(seed.enabled);
    EXPECT_EQ(seed.color_mode, "nearest");
    EXPECT_EQ(seed.rgb_load_mode, "parallel");
    EXPECT_EQ(seed.tile_size_px, 8u);
    EXPECT_EQ(seed.min_views, 2u);
    EXPECT_EQ(seed.light_mask_refr, 2.0f);
    EXPECT_EQ(seed.light_mask_mode, "vote");
    EXPECT_EQ(seed.light_mask_refraction, "through");
    EXPECT_EQ(seed.surface_cache_max_mb, 4096u);
}

TEST(OptimizationParametersTest, CopiesAreIndependent) {
    OptimizationParameters source;
    source.bg_mode = BackgroundMode::Skybox;
    OptimizationParameters copy = source;
    copy.strategy = "mcmc";
    copy.eval_steps.push_back(1);
    copy.q9_depth_reg.folder = "depth";
    copy.q9_noise_cut_folder = "cut";
    EXPECT_EQ(source.strategy, "ktvl");
    EXPECT_EQ(source.eval_steps, (StepList{7000, 30000}));
    EXPECT_TRUE(source.q9_depth_reg.folder.empty());
    EXPECT_TRUE(source.q9_noise_cut_folder.empty());
    EXPECT_EQ(copy.bg_mode, BackgroundMode::Skybox);

    OptimizationParameters assigned;
    assigned = copy;
    EXPECT_EQ(assigned, copy);
    assigned = assigned; // self-assignment keeps the record
    EXPECT_EQ(assigned, copy);
    const OptimizationParameters moved = std::move(assigned);
    EXPECT_EQ(moved, copy);
}

// One field a preset changes: how to read it and what the preset holds.
struct PresetField {
    const char* name;
    std::function<double(const OptimizationParameters&)> read;
    double igs_plus;
    double mcmc;
    double ktvl;
};

double as_double(float value) { return static_cast<double>(value); }

std::vector<PresetField> preset_fields() {
    using P = OptimizationParameters;
    return {
        {"means_lr", [](const P& p) { return as_double(p.means_lr); }, as_double(1.6e-5f), as_double(1.6e-5f), as_double(2e-5f)},
        {"means_lr_end", [](const P& p) { return as_double(p.means_lr_end); }, as_double(1.6e-7f), as_double(1.6e-7f), as_double(2e-7f)},
        {"shs_lr", [](const P& p) { return as_double(p.shs_lr); }, as_double(0.005f), as_double(0.0025f), as_double(0.002f)},
        {"opacity_lr", [](const P& p) { return as_double(p.opacity_lr); }, as_double(0.025f), as_double(0.025f), as_double(0.012f)},
        {"scaling_lr", [](const P& p) { return as_double(p.scaling_lr); }, as_double(0.02f), as_double(0.005f), as_double(0.007f)},
        {"rotation_lr", [](const P& p) { return as_double(p.rotation_lr); }, as_double(0.0015f), as_double(0.001f), as_double(0.002f)},
        {"min_opacity", [](const P& p) { return as_double(p.min_opacity); }, as_double(0.005f), as_double(0.005f), as_double(0.003921569f)},
        {"refine_every", [](const P& p) { return static_cast<double>(p.refine_every); }, 500, 100, 200},
        {"start_refine", [](const P& p) { return static_cast<double>(p.start_refine); }, 500, 500, 0},
        {"stop_refine", [](const P& p) { return static_cast<double>(p.stop_refine); }, 15000, 25000, 28500},
        {"opacity_reg", [](const P& p) { return as_double(p.opacity_reg); }, 0.0, as_double(0.01f), as_double(0.003f)},
        {"scale_reg", [](const P& p) { return as_double(p.scale_reg); }, 0.0, as_double(0.01f), 0.0},
        {"init_opacity", [](const P& p) { return as_double(p.init_opacity); }, as_double(0.1f), 0.5, 0.5},
        {"max_cap", [](const P& p) { return static_cast<double>(p.max_cap); }, 4000000, 1000000, 5000000},
        {"tv_loss_weight", [](const P& p) { return as_double(p.tv_loss_weight); }, 5.0, 10.0, 10.0},
        {"far_scene_min_fraction", [](const P& p) { return as_double(p.far_scene_min_fraction); }, as_double(0.01f), as_double(0.01f), 0.0},
        {"growth_ratio_rank", [](const P& p) { return p.growth_ratio_rank ? 1.0 : 0.0; }, 0, 0, 1},
        {"fill_pacing_iter", [](const P& p) { return static_cast<double>(p.fill_pacing_iter); }, 0, 0, 15000},
        {"far_seed_dose", [](const P& p) { return static_cast<double>(p.far_seed_dose); }, 0, 0, 2000},
    };
}

TEST(StrategyPresetTest, EachPresetHoldsItsValuesForTheFieldsItChanges) {
    const OptimizationParameters igs = OptimizationParameters::igs_plus_defaults();
    const OptimizationParameters mcmc = OptimizationParameters::mcmc_defaults();
    const OptimizationParameters ktvl = OptimizationParameters::ktvl_defaults();
    EXPECT_EQ(igs.strategy, "igs+");
    EXPECT_EQ(mcmc.strategy, "mcmc");
    EXPECT_EQ(ktvl.strategy, "ktvl");
    for (const PresetField& field : preset_fields()) {
        SCOPED_TRACE(field.name);
        EXPECT_EQ(field.read(igs), field.igs_plus);
        EXPECT_EQ(field.read(mcmc), field.mcmc);
        EXPECT_EQ(field.read(ktvl), field.ktvl);
    }
}

// Undoing exactly the listed changes must give back the default record, so a preset
// changes nothing else (nested depth records and extended settings included).
TEST(StrategyPresetTest, PresetsChangeNothingBeyondTheirTable) {
    const OptimizationParameters defaults;
    const auto reset_listed = [&](OptimizationParameters p) {
        p.strategy = defaults.strategy;
        p.means_lr = defaults.means_lr;
        p.means_lr_end = defaults.means_lr_end;
        p.shs_lr = defaults.shs_lr;
        p.opacity_lr = defaults.opacity_lr;
        p.scaling_lr = defaults.scaling_lr;
        p.rotation_lr = defaults.rotation_lr;
        p.min_opacity = defaults.min_opacity;
        p.refine_every = defaults.refine_every;
        p.start_refine = defaults.start_refine;
        p.stop_refine = defaults.stop_refine;
        p.opacity_reg = defaults.opacity_reg;
        p.scale_reg = defaults.scale_reg;
        p.init_opacity = defaults.init_opacity;
        p.max_cap = defaults.max_cap;
        p.tv_loss_weight = defaults.tv_loss_weight;
        p.far_scene_min_fraction = defaults.far_scene_min_fraction;
        p.growth_ratio_rank = defaults.growth_ratio_rank;
        p.fill_pacing_iter = defaults.fill_pacing_iter;
        p.far_seed_dose = defaults.far_seed_dose;
        return p;
    };
    EXPECT_EQ(reset_listed(OptimizationParameters::igs_plus_defaults()), defaults);
    EXPECT_EQ(reset_listed(OptimizationParameters::ktvl_defaults()), defaults);
    OptimizationParameters mcmc = OptimizationParameters::mcmc_defaults();
    mcmc.strategy = "ktvl";
    EXPECT_EQ(mcmc, defaults);
    EXPECT_EQ(OptimizationParameters::igs_plus_defaults().q9_depth_reg, Q9DepthRegParams{});
}

TEST(StrategyPresetTest, DefaultsForStrategyMapsNamesToPresets) {
    struct Case {
        const char* name;
        OptimizationParameters expected;
    };
    const std::vector<Case> cases = {
        {"mcmc", OptimizationParameters::mcmc_defaults()},
        {"igs+", OptimizationParameters::igs_plus_defaults()},
        {"ktvl", OptimizationParameters::ktvl_defaults()},
        {"ktlv", OptimizationParameters::ktvl_defaults()},
        {"vnh", OptimizationParameters::ktvl_defaults()},
        {"", OptimizationParameters::ktvl_defaults()},
        {"MCMC", OptimizationParameters::ktvl_defaults()},
        {"igs", OptimizationParameters::ktvl_defaults()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OptimizationParameters::defaults_for_strategy(c.name), c.expected);
    }
    const OptimizationParameters ktvl = OptimizationParameters::defaults_for_strategy("vnh");
    EXPECT_EQ(ktvl.stop_refine, 28500u);
    EXPECT_EQ(ktvl.start_refine, 0u);
    EXPECT_EQ(ktvl.strategy, "ktvl");
}

TEST(StrategyNameTest, CanonicalNamesAreExactAndCaseSensitive) {
    EXPECT_EQ(canonical_strategy_name("mcmc"), "mcmc");
    EXPECT_EQ(canonical_strategy_name("ktvl"), "ktvl");
    EXPECT_EQ(canonical_strategy_name("ktlv"), "ktvl");
    EXPECT_EQ(canonical_strategy_name("vnh"), "ktvl");
    EXPECT_EQ(canonical_strategy_name("igs+"), "igs+");
    EXPECT_EQ(canonical_strategy_name(""), "");
    EXPECT_EQ(canonical_strategy_name("KTVL"), "");
    EXPECT_EQ(canonical_strategy_name("mcmc "), "");
    EXPECT_TRUE(is_ktvl_strategy("ktlv"));
    EXPECT_FALSE(is_ktvl_strategy("igs+"));
    EXPECT_FALSE(is_ktvl_strategy(""));
}

TEST(OptimizationQueryTest, AppearanceSwitchesIncludeExposureCorrection) {
    OptimizationParameters p;
    EXPECT_FALSE(p.bilateral_grid_active());
    EXPECT_FALSE(p.ppisp_active());
    p.use_exposure_correction = true;
    EXPECT_TRUE(p.bilateral_grid_active());
    EXPECT_TRUE(p.ppisp_active());
    p.use_exposure_correction = false;
    p.use_bilateral_grid = true;
    EXPECT_TRUE(p.bilateral_grid_active());
    EXPECT_FALSE(p.ppisp_active());
}

TEST(OptimizationQueryTest, NoiseCutAndSortQueries) {
    OptimizationParameters p;
    EXPECT_FALSE(p.q9_noise_cut_enabled());
    EXPECT_FALSE(p.q9_noise_cut_budget_mode());
    p.q9_noise_cut_auto = true;
    EXPECT_TRUE(p.q9_noise_cut_enabled());
    EXPECT_TRUE(p.q9_noise_cut_budget_mode());
    p.q9_noise_cut_auto = false;
    p.q9_noise_cut_folder = "cut";
    EXPECT_TRUE(p.q9_noise_cut_enabled());
    EXPECT_FALSE(p.q9_noise_cut_budget_mode());

    EXPECT_FALSE(p.q9_sort_jitter_enabled());
    EXPECT_FALSE(p.q9_sort_jitter_scope_cut());
    EXPECT_TRUE(p.q9_sort_consistency_scope_cut());
    p.q9_sort_jitter = 0.5f;
    p.q9_sort_jitter_scope = "cut";
    p.q9_sort_consistency = true;
    EXPECT_TRUE(p.q9_sort_jitter_enabled());
    EXPECT_TRUE(p.q9_sort_jitter_scope_cut());
    EXPECT_TRUE(p.q9_sort_consistency_enabled());
    p.q9_sort_consistency_scope = "Cut";
    EXPECT_FALSE(p.q9_sort_consistency_scope_cut());
}

TEST(OptimizationQueryTest, StartIterationsFollowTheResolvedTotal) {
    OptimizationParameters p;
    p.q9_sort_jitter_start = 0.25f;
    EXPECT_EQ(p.resolved_total_iterations(), 30000);
    EXPECT_EQ(p.q9_sort_jitter_start_iteration(), 7500);
    p.enable_sparsity = true;
    EXPECT_EQ(p.resolved_total_iterations(), 45000);
    EXPECT_EQ(p.q9_sort_jitter_start_iteration(), 11250);
    p.sparsify_steps = 0;
    EXPECT_EQ(p.resolved_total_iterations(), 30000);
    p.iterations = 0;
    EXPECT_EQ(p.q9_sort_jitter_start_iteration(), 0); // max(1, 0) x 0.25 truncates to 0

    p.iterations = 30000;
    EXPECT_EQ(p.q9_sort_consistency_start_iteration(), 7500); // noise cut off: the jitter start
    p.q9_noise_cut_folder = "cut";
    p.q9_noise_cut_start = 9000;
    EXPECT_EQ(p.q9_sort_consistency_start_iteration(), 9000);
    p.q9_noise_cut_start = 100;
    EXPECT_EQ(p.q9_sort_consistency_start_iteration(), 7500);
}

} // namespace
