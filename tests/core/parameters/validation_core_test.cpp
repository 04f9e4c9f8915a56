// The helper checks, the dataset rules and the core, grid/exposure/depth-loss and closing
// optimisation rules, each broken alone, plus records broken twice to pin the order.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/parameters/validation.hpp"
#include "tests/core/parameters/validation_rows.hpp"

namespace vnh::core::param {
namespace {

using testing::kInf;
using testing::kNaN;
using ORow = testing::Row<OptimizationParameters>;
using DRow = testing::Row<DatasetConfig>;

TEST(ValidationHelpers, FiniteNonnegative) {
    EXPECT_EQ(check_finite_nonnegative("x", 0.0f), "");
    EXPECT_EQ(check_finite_nonnegative("x", -0.0f), "");
    EXPECT_EQ(check_finite_nonnegative("x", 3.5f), "");
    EXPECT_EQ(check_finite_nonnegative("x", -0.5f), "x must be finite and nonnegative (got -0.5)");
    EXPECT_EQ(check_finite_nonnegative("x", kNaN), "x must be finite and nonnegative (got nan)");
    EXPECT_EQ(check_finite_nonnegative("x", kInf), "x must be finite and nonnegative (got inf)");
}

TEST(ValidationHelpers, FiniteUnitInterval) {
    EXPECT_EQ(check_finite_unit_interval("y", 0.0f), "");
    EXPECT_EQ(check_finite_unit_interval("y", 1.0f), "");
    EXPECT_EQ(check_finite_unit_interval("y", 1.5f), "y must be finite and within [0, 1] (got 1.5)");
    EXPECT_EQ(check_finite_unit_interval("y", -kInf), "y must be finite and within [0, 1] (got -inf)");
    EXPECT_TRUE(is_finite_unit_interval(0.1f));
    EXPECT_FALSE(is_finite_unit_interval(kNaN));
    EXPECT_FALSE(is_finite_unit_interval(1.0000001f));
}

TEST(ValidationHelpers, ArtifactPathsAndExtensions) {
    TrainingParameters p;
    p.dataset.output_folder = "out/run";
    EXPECT_EQ(managed_artifact_path(p, "final"), std::filesystem::path("out/run/final.ply"));
    EXPECT_EQ(managed_artifact_path(p, "sub/../final.q9c"), std::filesystem::path("out/run/final.q9c"));
    EXPECT_EQ(check_artifact_extension("final", "output_name"), "");
    EXPECT_EQ(check_artifact_extension("final.PLY", "output_name"), "");
    EXPECT_EQ(check_artifact_extension("final.Q9C", "output_name"), "");
    EXPECT_EQ(check_artifact_extension("final.spz", "output_name"), "output_name must end with .ply or .q9c");
}

TEST(OptimizationValidation, DefaultsAndPresetsPass) {
    EXPECT_EQ(OptimizationParameters{}.validate(), "");
    EXPECT_EQ(OptimizationParameters::ktvl_defaults().validate(), "");
    EXPECT_EQ(OptimizationParameters::mcmc_defaults().validate(), "");
    EXPECT_EQ(OptimizationParameters::igs_plus_defaults().validate(), "");
    EXPECT_EQ(testing::with_depth_reg().validate(), "");
    EXPECT_EQ(DatasetConfig{}.validate(), "");
}

TEST(OptimizationValidation, ValidateLeavesTheRecordUnchanged) {
    OptimizationParameters o;
    o.strategy = "KTVL";
    const OptimizationParameters copy = o;
    EXPECT_FALSE(o.validate().empty());
    EXPECT_EQ(o, copy);
}

class DatasetRule : public ::testing::TestWithParam<DRow> {};

TEST_P(DatasetRule, ReportsExactMessage) {
    DatasetConfig d;
    GetParam().mutate(d);
    EXPECT_EQ(d.validate(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DatasetRule,
    ::testing::Values(
        DRow{"D1", [](DatasetConfig& d) { d.resize_factor = 0; }, "resize_factor must be -1 or positive (got 0)"},
        DRow{"D1_minus2", [](DatasetConfig& d) { d.resize_factor = -2; },
             "resize_factor must be -1 or positive (got -2)"},
        DRow{"D1_pass_minus1", [](DatasetConfig& d) { d.resize_factor = -1; }, ""},
        DRow{"D1_pass_4", [](DatasetConfig& d) { d.resize_factor = 4; }, ""},
        DRow{"D2", [](DatasetConfig& d) { d.q9_train_pixel_stride = 3; },
             "q9_train_pixel_stride must be one of 1, 2, or 4 (got 3)"},
        DRow{"D2_pass_4", [](DatasetConfig& d) { d.q9_train_pixel_stride = 4; }, ""},
        DRow{"D3", [](DatasetConfig& d) { d.test_every = 0; }, "test_every must be positive (got 0)"},
        DRow{"D4", [](DatasetConfig& d) { d.timelapse_every = -1; }, "timelapse_every must be positive (got -1)"},
        DRow{"D5", [](DatasetConfig& d) { d.max_width = -1; }, "max_width must be nonnegative (got -1)"},
        DRow{"D6", [](DatasetConfig& d) { d.min_track_length = -3; }, "min_track_length must be nonnegative (got -3)"},
        DRow{"D7", [](DatasetConfig& d) { d.mask_threshold = 1.5f; },
             "dataset mask_threshold must be finite and within [0, 1] (got 1.5)"},
        DRow{"D8", [](DatasetConfig& d) { d.loading_params.min_cpu_free_memory_ratio = kNaN; },
             "min_cpu_free_memory_ratio must be finite and within [0, 1] (got nan)"},
        DRow{"D9", [](DatasetConfig& d) { d.loading_params.min_cpu_free_GB = -1.0f; },
             "min_cpu_free_GB must be finite and nonnegative (got -1)"},
        DRow{"D10", [](DatasetConfig& d) { d.loading_params.print_status_freq_num = 0; },
             "print_status_freq_num must be positive (got 0)"},
        DRow{"order_D1_before_D3",
             [](DatasetConfig& d) {
                 d.test_every = 0;
                 d.resize_factor = 0;
             },
             "resize_factor must be -1 or positive (got 0)"}),
    testing::row_name<DatasetConfig>);

class OptimizationRule : public ::testing::TestWithParam<ORow> {};

TEST_P(OptimizationRule, ReportsExactMessage) {
    OptimizationParameters o;
    GetParam().mutate(o);
    EXPECT_EQ(o.validate(), GetParam().expected);
}

constexpr std::uint64_t kBig = 2147483648ull;

INSTANTIATE_TEST_SUITE_P(
    Core, OptimizationRule,
    ::testing::Values(
        ORow{"O1", [](auto& o) { o.strategy = "KTVL"; }, "strategy must be one of mcmc, ktvl, or igs+ (got 'KTVL')"},
        ORow{"O1_empty", [](auto& o) { o.strategy = ""; }, "strategy must be one of mcmc, ktvl, or igs+ (got '')"},
        ORow{"O1_alias_passes", [](auto& o) { o.strategy = "vnh"; }, ""},
        ORow{"O2",
             [](auto& o) {
                 o.q9_save_every = 5;
                 o.q9_checkpoint_name = "/abs.q9r";
             },
             "q9_save_every requires q9_save_every_output_name"},
        ORow{"O3", [](auto& o) { o.q9_save_every_output_name = "snap"; },
             "q9_save_every_output_name requires q9_save_every > 0"},
        ORow{"O4_absolute", [](auto& o) { o.q9_checkpoint_name = "/tmp/x.q9r"; }, "q9_checkpoint_name must be a relative path"},
        ORow{"O4_drive", [](auto& o) { o.q9_checkpoint_name = "C:x.q9r"; }, "q9_checkpoint_name must be a relative path"},
        ORow{"O4_network", [](auto& o) { o.q9_checkpoint_name = "\\\\server\\x.q9r"; },
             "q9_checkpoint_name must be a relative path"},
        ORow{"O5", [](auto& o) { o.q9_checkpoint_name = "."; }, "q9_checkpoint_name must name a file"},
        ORow{"O6", [](auto& o) { o.q9_checkpoint_name = "a/../b.q9r"; },
             "q9_checkpoint_name must not escape the output directory"},
        ORow{"O6_backslash", [](auto& o) { o.q9_checkpoint_name = "a\\..\\b.q9r"; },
             "q9_checkpoint_name must not escape the output directory"},
        ORow{"O7",
             [](auto& o) {
                 o.q9_save_every = kBig;
                 o.q9_save_every_output_name = "snap";
             },
             "q9_save_every must be within [1, 2147483647] (got 2147483648)"},
        ORow{"O8",
             [](auto& o) {
                 o.q9_save_every = 5;
                 o.q9_save_every_output_name = "snap";
                 o.q9_checkpoint_name = "runs/x.resume";
             },
             "q9_checkpoint_name must end with .q9r when q9_save_every is enabled"},
        ORow{"O8_upper_case_passes",
             [](auto& o) {
                 o.q9_save_every = 5;
                 o.q9_save_every_output_name = "snap";
                 o.q9_checkpoint_name = "runs/x.Q9R";
             },
             ""},
        ORow{"O8_empty_name",
             [](auto& o) {
                 o.q9_save_every = 5;
                 o.q9_save_every_output_name = "snap";
             },
             "q9_checkpoint_name must end with .q9r when q9_save_every is enabled"},
        ORow{"O9", [](auto& o) { o.q9_steps_after_max_cap = kBig; },
             "q9_steps_after_max_cap must be within [0, 2147483647] (got 2147483648)"},
        ORow{"O10", [](auto& o) { o.q9_progress_every = kBig; },
             "q9_progress_every must be within [0, 2147483647] (got 2147483648)"},
        ORow{"O11", [](auto& o) { o.q9_stall_timeout_min = 10081; },
             "q9_stall_timeout_min must be within [0, 10080] minutes (got 10081)"},
        ORow{"O12", [](auto& o) { o.q9_depth_header_prefetch_threads = 65; },
             "q9_depth_header_prefetch_threads must be within [0, 64] (got 65)"},
        ORow{"O13", [](auto& o) { o.q9_run_cache_prepass_threads = 129; },
             "q9_run_cache_prepass_threads must be within [0, 128] (got 129)"},
        ORow{"O14",
             [](auto& o) {
                 o.q9_steps_after_max_cap = 10;
                 o.max_cap = 0;
             },
             "q9_steps_after_max_cap requires max_cap to be positive"},
        ORow{"O15",
             [](auto& o) {
                 o.q9_save_every = 5;
                 o.q9_save_every_output_name = "snap";
                 o.q9_checkpoint_name = "x.q9r";
                 o.save_checkpoints = false;
             },
             "Q9 managed saves require checkpoints to stay enabled"},
        ORow{"O16",
             [](auto& o) {
                 o.q9_checkpoint_name = "x.q9r";
                 o.save_checkpoints = false;
             },
             "q9_checkpoint_name requires checkpoints to stay enabled"},
        ORow{"O17_zero", [](auto& o) { o.iterations = 0; }, "iterations must be within [1, 2147483647] (got 0)"},
        ORow{"O17_big", [](auto& o) { o.iterations = kBig; }, "iterations must be within [1, 2147483647] (got 2147483648)"},
        ORow{"O18", [](auto& o) { o.refine_every = 0; }, "refine_every must be within [1, 2147483647] (got 0)"},
        ORow{"O19", [](auto& o) { o.morton_reorder_interval = kBig; },
             "morton_reorder_interval must be within [0, 2147483647] (got 2147483648)"},
        ORow{"O20", [](auto& o) { o.reset_every = 0; }, "reset_every must be within [1, 2147483647] (got 0)"},
        ORow{"O21", [](auto& o) { o.sh_degree_interval = 0; }, "sh_degree_interval must be within [1, 2147483647] (got 0)"},
        ORow{"O22",
             [](auto& o) {
                 o.start_refine = 600;
                 o.stop_refine = 500;
             },
             "start_refine must not exceed stop_refine (600 > 500)"},
        ORow{"O23",
             [](auto& o) {
                 o.start_refine = 0;
                 o.stop_refine = 30000;
                 o.grow_until_iter = kBig;
             },
             "refinement iteration fields must fit in a signed int"},
        ORow{"O24", [](auto& o) { o.max_cap = -1; }, "max_cap must be nonnegative (got -1)"},
        ORow{"O25", [](auto& o) { o.sh_degree = -1; }, "sh_degree must be within [0, 3] (got -1)"},
        ORow{"O25_four", [](auto& o) { o.sh_degree = 4; }, "sh_degree must be within [0, 3] (got 4)"},
        ORow{"O26", [](auto& o) { o.sparsify_steps = -1; }, "sparsify_steps must be nonnegative (got -1)"},
        ORow{"O27",
             [](auto& o) {
                 o.enable_sparsity = true;
                 o.iterations = 2147483647;
                 o.sparsify_steps = 1;
             },
             "iterations plus sparsify_steps must fit in a signed int"},
        ORow{"O27_sparsity_off_passes",
             [](auto& o) {
                 o.iterations = 2147483647;
                 o.sparsify_steps = 2147483647;
             },
             ""},
        ORow{"O28", [](auto& o) { o.init_num_pts = 0; }, "init_num_pts must be positive (got 0)"},
        ORow{"O29", [](auto& o) { o.init_extent = 0.0f; }, "init_extent must be finite and positive (got 0)"},
        ORow{"O30", [](auto& o) { o.init_scaling = kInf; }, "init_scaling must be finite and positive (got inf)"},
        ORow{"O30_large_value_shortest_form", [](auto& o) { o.init_scaling = -1e7f; },
             "init_scaling must be finite and positive (got -1e+07)"},
        ORow{"O30_small_value_shortest_form", [](auto& o) { o.init_scaling = -0.000001f; },
             "init_scaling must be finite and positive (got -1e-06)"},
        ORow{"O31", [](auto& o) { o.init_opacity = 1.0f; }, "init_opacity must be finite and within (0, 1) (got 1)"},
        ORow{"O32", [](auto& o) { o.mask_opacity_penalty_power = -2.0f; },
             "mask_opacity_penalty_power must be finite and positive (got -2)"},
        ORow{"O33", [](auto& o) { o.steps_scaler = kNaN; }, "steps_scaler must be finite (got nan)"},
        ORow{"O33_negative_passes", [](auto& o) { o.steps_scaler = -3.0f; }, ""},
        ORow{"O34", [](auto& o) { o.q9_lr_schedule_start_fraction = -0.1f; },
             "q9_lr_schedule_start_fraction must be finite and within [0, 1] (got -0.1)"},
        ORow{"O35", [](auto& o) { o.q9_lr_schedule_end_fraction = 1.1f; },
             "q9_lr_schedule_end_fraction must be finite and within [0, 1] (got 1.1)"},
        ORow{"O36",
             [](auto& o) {
                 o.q9_lr_schedule_start_fraction = 0.75f;
                 o.q9_lr_schedule_end_fraction = 0.5f;
             },
             "q9_lr_schedule_start_fraction must not exceed q9_lr_schedule_end_fraction (0.75 > 0.5)"},
        ORow{"O37", [](auto& o) { o.max_screen_share = -kInf; }, "max_screen_share must be finite (got -inf)"},
        ORow{"O38", [](auto& o) { o.ppisp_warmup_steps = -5; }, "ppisp_warmup_steps must be nonnegative (got -5)"},
        ORow{"O39",
             [](auto& o) {
                 o.debug_python = true;
                 o.debug_python_port = 70000;
             },
             "debug_python_port must be within [1, 65535] (got 70000)"},
        ORow{"O39_debugger_off_passes", [](auto& o) { o.debug_python_port = 0; }, ""},
        ORow{"list_means_lr", [](auto& o) { o.means_lr = -0.5f; }, "means_lr must be finite and nonnegative (got -0.5)"},
        ORow{"list_means_lr_nan", [](auto& o) { o.means_lr = kNaN; }, "means_lr must be finite and nonnegative (got nan)"},
        ORow{"list_means_lr_negative_nan", [](auto& o) { o.means_lr = -kNaN; },
             "means_lr must be finite and nonnegative (got nan)"},
        ORow{"list_screen_share_penalty", [](auto& o) { o.screen_share_penalty = -1.0f; },
             "screen_share_penalty must be finite and nonnegative (got -1)"},
        ORow{"list_lambda_dssim", [](auto& o) { o.lambda_dssim = 2.0f; },
             "lambda_dssim must be finite and within [0, 1] (got 2)"},
        ORow{"list_q9_far_decay_scale", [](auto& o) { o.q9_far_decay_scale = 1.5f; },
             "q9_far_decay_scale must be finite and within [0, 1] (got 1.5)"},
        ORow{"list_bg_color", [](auto& o) { o.bg_color = {0.0f, 2.0f, 0.0f}; },
             "bg_color[1] must be finite and within [0, 1] (got 2)"}),
    testing::row_name<OptimizationParameters>);

INSTANTIATE_TEST_SUITE_P(
    GridExposureDepthLossClosing, OptimizationRule,
    ::testing::Values(
        ORow{"O40",
             [](auto& o) {
                 o.bilateral_grid_X = 8;
                 o.bilateral_grid_Y = 8;
                 o.bilateral_grid_W = 0;
             },
             "bilateral grid dimensions must be positive (got 8x8x0)"},
        ORow{"O41",
             [](auto& o) {
                 o.bilateral_grid_X = 65536;
                 o.bilateral_grid_Y = 65536;
                 o.bilateral_grid_W = 1;
             },
             "bilateral grid dimensions are too large (65536x65536x1)"},
        ORow{"O42",
             [](auto& o) {
                 o.strategy = "igs+";
                 o.gut = true;
             },
             "GUT and igs+ strategy cannot be used together"},
        ORow{"O43",
             [](auto& o) {
                 o.use_exposure_correction = true;
                 o.use_ppisp = true;
             },
             "use_exposure_correction cannot be combined with use_bilateral_grid, use_ppisp, ppisp_use_controller, or "
             "ppisp_freeze_from_sidecar; exposure correction replaces the standalone bilateral grid and PPISP options"},
        ORow{"O44", [](auto& o) { o.ppisp_freeze_from_sidecar = true; }, "PPISP sidecar freeze requires PPISP enabled"},
        ORow{"O45", [](auto& o) { o.depth_loss_mode = "SSI"; },
             "depth_loss_mode must be 'ssi', 'ssi-disparity', or 'ssi-depth'"},
        ORow{"O45_pass", [](auto& o) { o.depth_loss_mode = "ssi-depth"; }, ""},
        ORow{"O46", [](auto& o) { o.normal_loss_space = static_cast<NormalLossSpace>(4); },
             "normal_loss_space must be 'auto', 'camera-opencv', 'camera-opengl', or 'world'"},
        ORow{"O47",
             [](auto& o) {
                 o.normal_start_fraction = 0.8f;
                 o.normal_end_fraction = 0.2f;
             },
             "normal_start_fraction must not exceed normal_end_fraction (0.8 > 0.2)"}),
    testing::row_name<OptimizationParameters>);

// Records broken in two ways: the earlier rule's message wins.
INSTANTIATE_TEST_SUITE_P(
    Order, OptimizationRule,
    ::testing::Values(ORow{"O2_before_checkpoint_name_rules",
                           [](auto& o) {
                               o.q9_save_every = 5;
                               o.q9_checkpoint_name = "../x";
                           },
                           "q9_save_every requires q9_save_every_output_name"},
                      ORow{"strategy_before_lists",
                           [](auto& o) {
                               o.means_lr = -1.0f;
                               o.strategy = "x";
                           },
                           "strategy must be one of mcmc, ktvl, or igs+ (got 'x')"},
                      ORow{"nonnegative_list_before_fraction_list",
                           [](auto& o) {
                               o.lambda_dssim = 5.0f;
                               o.screen_share_penalty = -1.0f;
                           },
                           "screen_share_penalty must be finite and nonnegative (got -1)"},
                      ORow{"core_before_extended",
                           [](auto& o) {
                               o.q9_solid_weight = 200.0f;
                               o.sh_degree = 9;
                           },
                           "sh_degree must be within [0, 3] (got 9)"},
                      ORow{"extended_solid_before_sort",
                           [](auto& o) {
                               o.q9_sort_jitter = 5.0f;
                               o.q9_solid_weight = 200.0f;
                           },
                           "q9_solid_weight must be within [0, 100] (got 200)"},
                      ORow{"sort_group_before_grid",
                           [](auto& o) {
                               o.bilateral_grid_W = 0;
                               o.q9_sort_jitter = 5.0f;
                           },
                           "q9_sort_jitter must be an amplitude in (0, 2] largest-axis units, 0 = off (got 5)"},
                      ORow{"grid_before_extended_depth",
                           [](auto& o) {
                               o.q9_depth_reg.prune_enabled = true;
                               o.depth_loss_mode = "x";
                           },
                           "depth_loss_mode must be 'ssi', 'ssi-disparity', or 'ssi-depth'"},
                      ORow{"extended_depth_before_closing",
                           [](auto& o) {
                               o.normal_start_fraction = 0.9f;
                               o.normal_end_fraction = 0.1f;
                               o.q9_depth_reg.prune_enabled = true;
                           },
                           "q9 depth prune requires q9 depth regularization enabled"}),
    testing::row_name<OptimizationParameters>);

} // namespace
} // namespace vnh::core::param
