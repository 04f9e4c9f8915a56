// The extended depth rules (depth switches, depth seeding and its light mask, mirror
// virtual depth, the depth image format and the regulariser's own settings), each broken
// alone in an otherwise valid record, plus records broken twice to pin the order.

#include <string>

#include <gtest/gtest.h>

#include "core/parameters/validation.hpp"
#include "tests/core/parameters/validation_rows.hpp"

namespace vnh::core::param {
namespace {

using testing::kNaN;
using testing::depth_reg;
using ORow = testing::Row<OptimizationParameters>;

void seeding(OptimizationParameters& o) {
    o.q9_depth_seed.enabled = true;
    o.q9_depth_reg.far = 10.0f;
}

void attenuating(OptimizationParameters& o) {
    seeding(o);
    o.q9_depth_seed.existing_depth_aware = true;
    o.q9_depth_seed.source_free_space_attenuate = true;
}

void masked(OptimizationParameters& o) {
    seeding(o);
    o.q9_depth_reg.light_share_folder = "light";
    o.q9_depth_seed.light_mask = true;
}

// Level of detail off, so the scaling flags it replaces may be set.
void lod0(OptimizationParameters& o) { o.q9_depth_reg.mirror_virtual_depth_lod = 0; }

void pruning(OptimizationParameters& o) {
    depth_reg(o);
    o.q9_depth_reg.prune_enabled = true;
}

void relocating(OptimizationParameters& o) {
    depth_reg(o);
    o.q9_depth_reg.relocate_enabled = true;
}

class DepthRule : public ::testing::TestWithParam<ORow> {};

TEST_P(DepthRule, ReportsExactMessage) {
    OptimizationParameters o;
    GetParam().mutate(o);
    EXPECT_EQ(o.validate(), GetParam().expected);
}

TEST(DepthFixtures, HelpersBuildValidRecords) {
    for (auto* setup : {&depth_reg, &seeding, &attenuating, &masked, &lod0, &pruning, &relocating}) {
        OptimizationParameters o;
        setup(o);
        EXPECT_EQ(o.validate(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DepthRule,
    ::testing::Values(
        ORow{"P1", [](auto& o) { o.q9_depth_reg.prune_enabled = true; }, "q9 depth prune requires q9 depth regularization enabled"},
        ORow{"P2", [](auto& o) { o.q9_depth_reg.relocate_enabled = true; }, "q9 depth relocation requires q9 depth regularization enabled"},
        ORow{"P3", [](auto& o) { depth_reg(o); o.q9_depth_reg.prune_enabled = true; o.q9_depth_reg.relocate_enabled = true; }, "q9 depth relocation and q9 depth pruning are mutually exclusive"},
        ORow{"P3_regulariser_off_fails_P1", [](auto& o) { o.q9_depth_reg.prune_enabled = true; o.q9_depth_reg.relocate_enabled = true; }, "q9 depth prune requires q9 depth regularization enabled"},
        ORow{"P4", [](auto& o) { o.q9_depth_reg.depth_normal_enabled = true; }, "q9 depth normal requires q9 depth regularization enabled"},
        ORow{"Q1", [](auto& o) { seeding(o); o.random = true; }, "q9 depth seeding requires point-cloud initialization (disable --random)"},
        ORow{"Q2", [](auto& o) { seeding(o); o.undistort = true; }, "q9 depth seeding does not support --undistort; seeds must use the same pixel/depth geometry"},
        ORow{"Q3", [](auto& o) { seeding(o); o.q9_depth_seed.feature_fraction = 1.5f; }, "q9 depth seed feature fraction must be finite and within [0,1]"},
        ORow{"Q4", [](auto& o) { seeding(o); o.q9_depth_seed.tile_size_px = 12; }, "q9 depth seed tile size must be one of 4, 8, 16, or 32"},
        ORow{"Q4_pass_32", [](auto& o) { seeding(o); o.q9_depth_seed.tile_size_px = 32; }, ""},
        ORow{"Q5", [](auto& o) { seeding(o); o.q9_depth_seed.color_mode = "RGB"; }, "q9 depth seed color mode must be nearest, gray, or rgb"},
        ORow{"Q6", [](auto& o) { seeding(o); o.q9_depth_seed.source_color_radius_px = -1.0f; }, "q9 depth seed source color radius must be finite and nonnegative"},
        ORow{"Q7", [](auto& o) { seeding(o); o.q9_depth_seed.load_workers = 17; }, "q9 depth seed load workers must be within [1,16]"},
        ORow{"Q8", [](auto& o) { seeding(o); o.q9_depth_seed.rgb_load_mode = "threads"; }, "q9 depth seed RGB load mode must be parallel or serial"},
        ORow{"Q9", [](auto& o) { seeding(o); o.q9_depth_seed.min_views = 0; }, "q9 depth seed min views must be at least 1"},
        ORow{"Q10", [](auto& o) { seeding(o); o.q9_depth_seed.image_stride = 0; }, "q9 depth seed view stride must be at least 1"},
        ORow{"Q11", [](auto& o) { seeding(o); o.q9_depth_seed.sigma_px = 0.0f; }, "q9 depth seed pixel radii and scale must be finite and positive"},
        ORow{"Q12", [](auto& o) { seeding(o); o.q9_depth_seed.opacity = 1.0f; }, "q9 depth seed opacity must be finite and within (0,1)"},
        ORow{"Q13", [](auto& o) { seeding(o); o.q9_depth_seed.existing_depth_aware = true; o.q9_depth_seed.existing_depth_tolerance_px = 0.0f; }, "q9 depth seed depth-aware tolerance must be finite and positive"},
        ORow{"Q13_before_Q14", [](auto& o) { seeding(o); o.q9_depth_seed.source_free_space_attenuate = true; o.q9_depth_seed.existing_depth_tolerance_px = 0.0f; }, "q9 depth seed depth-aware tolerance must be finite and positive"},
        ORow{"Q14", [](auto& o) { seeding(o); o.q9_depth_seed.source_free_space_attenuate = true; }, "q9 depth seed source free-space attenuation requires depth-aware existing-source matching"},
        ORow{"Q15", [](auto& o) { attenuating(o); o.q9_depth_seed.source_free_space_opacity = 1.0f; }, "q9 depth seed free-space opacity must be finite and within (0,1)"},
        ORow{"Q16", [](auto& o) { attenuating(o); o.q9_depth_seed.source_free_space_max_fraction = 0.0f; }, "q9 depth seed free-space maximum fraction must be finite and within (0,1]"},
        ORow{"Q17", [](auto& o) { seeding(o); o.q9_depth_seed.solid = true; o.q9_depth_seed.opacity = 0.5f; o.q9_depth_seed.solid_opacity_max = 0.3f; }, "q9 depth seed solid maximum opacity must be finite, within (0,1), and at least base opacity"},
        ORow{"Q18", [](auto& o) { seeding(o); o.q9_depth_seed.solid = true; o.q9_depth_seed.solid_min_score = 2.0f; }, "q9 depth seed solid minimum score must be finite and within [0,1]"},
        ORow{"Q19", [](auto& o) { seeding(o); o.q9_depth_seed.solid = true; o.q9_depth_seed.solid_rgb_tolerance = 0.0f; }, "q9 depth seed solid RGB tolerance must be finite and within (0,1]"},
        ORow{"Q20", [](auto& o) { seeding(o); o.q9_depth_seed.surface_align = true; o.q9_depth_seed.surface_normal_ratio = 0.0f; }, "q9 depth seed surface alignment parameters must be finite; tangent sigma positive and ratio/confidence within (0,1] / [0,1]"},
        ORow{"Q21", [](auto& o) { seeding(o); o.q9_depth_seed.surface_cache_max_mb = 5000; }, "q9 depth seed surface cache maximum must be within [0,4096] MiB"},
        ORow{"Q_seeding_off_unchecked", [](auto& o) { o.q9_depth_seed.tile_size_px = 12; }, ""},
        ORow{"W1", [](auto& o) { o.q9_depth_seed.light_mask = true; o.q9_depth_reg.light_share_folder = "light"; }, "q9 depth seed light mask requires --q9-depth-seed"},
        ORow{"W2", [](auto& o) { seeding(o); o.q9_depth_seed.light_mask = true; }, "q9 depth seed light mask requires --q9-light-share-folder"},
        ORow{"W3", [](auto& o) { masked(o); o.q9_depth_seed.light_mask_refr = 2.5f; }, "q9 depth seed light mask shares (REFL, REFR) must be finite and within (0,2] (> 1 disables a channel)"},
        ORow{"W4", [](auto& o) { masked(o); o.q9_depth_seed.light_mask_planar_rel = 0.0f; }, "q9 depth seed light mask planarity residual (PLANAR) must be finite and within (0,1]"},
        ORow{"W5", [](auto& o) { o.q9_depth_seed.light_mask_mode = "Vote"; }, "q9 depth seed light mask mode must be vote or pixel (got 'Vote')"},
        ORow{"W6", [](auto& o) { o.q9_depth_seed.light_mask_refraction = "bent"; }, "q9 depth seed light mask refraction must be through or plain (got 'bent')"},
        ORow{"MV1", [](auto& o) { o.q9_depth_reg.mirror_virtual_depth = true; }, "q9 mirror virtual depth requires --q9-light-share-folder"},
        ORow{"MV2", [](auto& o) { o.q9_depth_reg.mirror_virtual_depth = true; o.q9_depth_reg.light_share_folder = "light"; }, "q9 mirror virtual depth requires a depth consumer (--q9-depth-reg or --q9-depth-seed)"},
        ORow{"MV3", [](auto& o) { o.q9_depth_reg.mirror_virtual_depth_export = true; }, "q9 mirror virtual depth export requires --q9-light-share-folder"},
        ORow{"MV4", [](auto& o) { o.q9_depth_reg.mirror_virtual_depth_export = true; o.q9_depth_reg.light_share_folder = "light"; }, "q9 mirror virtual depth export requires the training's depth flags (--q9-depth-reg or --q9-depth-seed)"},
        ORow{"MV5", [](auto& o) { o.q9_depth_reg.mirror_virtual_depth_export_test_cap_device_mb = -1; }, "q9 mirror virtual depth export test caps must be positive"},
        ORow{"MV6", [](auto& o) { o.q9_depth_reg.mirror_virtual_depth_export_max_minutes = -1; }, "--q9-mirror-virtual-depth-export-max-minutes must be >= 0 (0 = no wall-time budget)"},
        ORow{"MV7", [](auto& o) { o.q9_depth_reg.mirror_virtual_depth_export_test_free_gb = kNaN; }, "--q9-mirror-virtual-depth-export-test-free-gb must be a finite number of GB >= 0 (0 = the volume's free space)"},
        ORow{"MV8", [](auto& o) { lod0(o); o.q9_depth_reg.mirror_virtual_depth_cloud_voxel = 0.005f; }, "--q9-mirror-virtual-depth-cloud-voxel must be 0 (build 4's per-sample cloud) or within [1/128, 1]"},
        ORow{"MV8_pass", [](auto& o) { lod0(o); o.q9_depth_reg.mirror_virtual_depth_cloud_voxel = 0.0078125f; }, ""},
        ORow{"MV9", [](auto& o) { o.q9_depth_reg.mirror_virtual_depth_cloud_voxel_adapt = 2; }, "--q9-mirror-virtual-depth-cloud-voxel-adapt takes 0 or 1"},
        ORow{"MV10", [](auto& o) { o.q9_depth_reg.mirror_virtual_depth_grazing_limit = 90.0f; }, "--q9-mirror-virtual-depth-grazing-limit must be within [0, 90) degrees (0 = off)"},
        ORow{"MV11", [](auto& o) { o.q9_depth_reg.mirror_virtual_depth_seen_voxels = 2; }, "--q9-mirror-virtual-depth-seen-voxels takes 0 or 1"},
        ORow{"MV12", [](auto& o) { o.q9_depth_reg.mirror_virtual_depth_anchor_views = 65537; }, "--q9-mirror-virtual-depth-anchor-views must be within [0, 65536] (0 = every candidate view)"},
        ORow{"MV13", [](auto& o) { o.q9_depth_reg.mirror_virtual_depth_reflection_level = 1.5f; }, "--q9-mirror-virtual-depth-reflection-level must be within [0, 1] (0 = off)"},
        ORow{"MV14", [](auto& o) { o.q9_depth_reg.mirror_virtual_depth_sky_seen = 2; }, "--q9-mirror-virtual-depth-sky-seen takes 0 or 1"},
        ORow{"MV15", [](auto& o) { o.q9_depth_reg.mirror_virtual_depth_lod = -1; }, "--q9-mirror-virtual-depth-lod takes 0 or 1"},
        ORow{"MV16", [](auto& o) { o.q9_depth_reg.mirror_virtual_depth_lod_exact_work = -1.0f; }, "--q9-mirror-virtual-depth-lod-exact-work must be a finite number of records >= 0 (0 = every region level of detail)"},
        ORow{"MV17", [](auto& o) { o.q9_depth_reg.mirror_virtual_depth_lod_dense = 2; }, "--q9-mirror-virtual-depth-lod-dense takes 0 or 1"},
        ORow{"MV18", [](auto& o) { o.q9_depth_reg.mirror_virtual_depth_lod_exact_store = -1.0f; }, "--q9-mirror-virtual-depth-lod-exact-store must be a finite number of GB >= 0 (0 = no Tier X)"},
        ORow{"MV19", [](auto& o) { o.q9_depth_reg.mirror_virtual_depth_lod_share = 0.05f; }, "--q9-mirror-virtual-depth-lod-share must be within [1/16, 1]"},
        ORow{"MV20", [](auto& o) { o.q9_depth_reg.mirror_virtual_depth_lod_coarse = 0.6f; }, "--q9-mirror-virtual-depth-lod-coarse must be 0 (coarse samples as themselves) or within (0, the share of --q9-mirror-virtual-depth-lod-share]: its cube must nest in the sample's entry cube"},
        ORow{"MV21", [](auto& o) { o.q9_depth_reg.mirror_virtual_depth_lod_reread = 2; }, "--q9-mirror-virtual-depth-lod-reread takes 0 or 1"},
        ORow{"MV22", [](auto& o) { o.q9_depth_reg.mirror_virtual_depth_lod_dense_cap = 2; }, "--q9-mirror-virtual-depth-lod-dense-cap takes 0 or 1"},
        ORow{"MV23", [](auto& o) { o.q9_depth_reg.mirror_virtual_depth_lod_order = 2; }, "--q9-mirror-virtual-depth-lod-order takes 0 or 1"},
        ORow{"MV24", [](auto& o) { o.q9_depth_reg.mirror_virtual_depth_lod_residency = 2; }, "--q9-mirror-virtual-depth-lod-residency takes 0 or 1"},
        ORow{"MV25", [](auto& o) { o.q9_depth_reg.mirror_virtual_depth_lod_raw = 2; }, "--q9-mirror-virtual-depth-lod-raw takes 0 or 1"},
        ORow{"MV26", [](auto& o) { o.q9_depth_reg.mirror_virtual_depth_export_parallel_views = 2; }, "--q9-mirror-virtual-depth-export-parallel-views takes 0 or 1 (1: the collect and output passes compose each view in its job; 0: on the merge thread, as build 7)"},
        ORow{"MV27", [](auto& o) { o.q9_depth_reg.mirror_virtual_depth_lod_merge_overlap = 2; }, "--q9-mirror-virtual-depth-lod-merge-overlap takes 0 or 1 (1: the level-of-detail merge puts on a writer thread while the next batch builds, few-tile batches in pieces; 0: build 7's merge)"},
        ORow{"MV28", [](auto& o) { o.q9_depth_reg.mirror_virtual_depth_anchor_views = 8; }, "build 5's scaling flags (--q9-mirror-virtual-depth-cloud-voxel, -seen-voxels, -anchor-views) work with --q9-mirror-virtual-depth-lod 0 only (build 6 replaces them: the level-of-detail verdict pass, the views-outer seen-through and anchor loops)"},
        ORow{"MV28_lod0_passes", [](auto& o) { lod0(o); o.q9_depth_reg.mirror_virtual_depth_anchor_views = 8; }, ""},
        ORow{"MV29", [](auto& o) { o.q9_depth_reg.mirror_virtual_depth_export_loop_order = 2; }, "--q9-mirror-virtual-depth-export-loop-order takes 0 or 1"},
        ORow{"MV30", [](auto& o) { o.q9_depth_reg.mirror_virtual_depth_anchor_budget = -1.0f; }, "--q9-mirror-virtual-depth-anchor-budget must be a finite number of pairs >= 0 (0 = every candidate view)"},
        ORow{"MV31", [](auto& o) { o.q9_depth_reg.mirror_virtual_depth_export_window = 65; }, "--q9-mirror-virtual-depth-export-window must be within [0, 64] (0 = auto)"},
        ORow{"MV32", [](auto& o) { o.q9_depth_reg.mirror_virtual_depth_export_test_drop_views = 1; }, "--q9-mirror-virtual-depth-export-test-drop-views takes 0 (off) or M >= 2"},
        ORow{"MV33", [](auto& o) { lod0(o); o.q9_depth_reg.mirror_virtual_depth_export_test_drop_views = 2; }, "--q9-mirror-virtual-depth-export-test-drop-views leaves views out of the level-of-detail store: it needs --q9-mirror-virtual-depth-lod 1"},
        ORow{"MV34", [](auto& o) { o.q9_depth_reg.mirror_virtual_depth_export_readers = 65; }, "--q9-mirror-virtual-depth-export-readers must be within [0, 64] (0 = build 7's reads: the path decoders, no limit)"},
        ORow{"MV35", [](auto& o) { o.q9_depth_reg.mirror_virtual_depth_export_map_grid = 2; }, "--q9-mirror-virtual-depth-export-map-grid takes 0 or 1"},
        ORow{"MV36", [](auto& o) { o.q9_depth_reg.mirror_virtual_depth_export_cache_tiers = 2; }, "--q9-mirror-virtual-depth-export-cache-tiers takes 0 or 1"},
        ORow{"MV37", [](auto& o) { o.q9_depth_reg.mirror_virtual_depth_export_stage = "Auto"; }, "--q9-mirror-virtual-depth-export-stage takes auto, on or off"},
        ORow{"MV38", [](auto& o) { o.q9_depth_reg.mirror_virtual_depth_export_stage_test_corrupt = -1; }, "--q9-mirror-virtual-depth-export-stage-test-corrupt must be >= 0 (0 = off)"},
        ORow{"MV39", [](auto& o) { o.q9_depth_reg.mirror_virtual_depth_unknown_glass = "X"; }, "--q9-mirror-virtual-depth-unknown-glass takes D or DC (got 'X')"},
        ORow{"MV40", [](auto& o) { o.q9_depth_reg.mirror_virtual_depth_unknown_glass = "D"; }, "--q9-mirror-virtual-depth-unknown-glass and --q9-mirror-virtual-depth-seam-keepout are rules of the export mode: they need --q9-mirror-virtual-depth-export"},
        ORow{"MV40_keepout", [](auto& o) { o.q9_depth_reg.mirror_virtual_depth_seam_keepout = true; }, "--q9-mirror-virtual-depth-unknown-glass and --q9-mirror-virtual-depth-seam-keepout are rules of the export mode: they need --q9-mirror-virtual-depth-export"},
        ORow{"MV41", [](auto& o) { o.q9_depth_reg.mirror_virtual_depth_metres_per_unit = 0.0f; }, "q9 mirror virtual depth metres per unit must be finite and positive"},
        ORow{"MV42", [](auto& o) { o.q9_depth_reg.mirror_virtual_depth_dump = "dump"; }, "q9 mirror virtual depth dump folder requires --q9-mirror-virtual-depth or --q9-mirror-virtual-depth-export"},
        ORow{"MV43", [](auto& o) { o.q9_depth_reg.mirror_virtual_depth_material = 1.5f; }, "q9 mirror virtual depth material threshold must be finite and within [0,1] (0 = off)"},
        ORow{"MV44", [](auto& o) { o.q9_depth_reg.mirror_virtual_depth_anchor = -0.5f; }, "q9 mirror virtual depth anchor threshold must be finite and within [0,1] (0 = off)"},
        ORow{"MV45", [](auto& o) { o.q9_depth_reg.mirror_virtual_depth_erode = 17; }, "q9 mirror virtual depth erode must be within [0,16] pixels (got 17)"},
        ORow{"MV45_negative", [](auto& o) { o.q9_depth_reg.mirror_virtual_depth_erode = -1; }, "q9 mirror virtual depth erode must be within [0,16] pixels (got -1)"},
        ORow{"MV46", [](auto& o) { o.q9_depth_reg.mirror_virtual_depth_refraction_veto = 2.0f; }, "q9 mirror virtual depth refraction veto must be finite and within [0,1] (0 = off)"},
        ORow{"MV47", [](auto& o) { o.q9_depth_reg.mirror_virtual_depth_up_facing = kNaN; }, "q9 mirror virtual depth up-facing cosine must be finite and within [0,1] (0 = off)"},
        ORow{"DF1", [](auto& o) { depth_reg(o); o.q9_depth_reg.space = "z"; }, "q9 depth space must be camera-z or ray-distance"},
        ORow{"DF2", [](auto& o) { depth_reg(o); o.q9_depth_reg.encoding = "log"; }, "q9 depth encoding must be metric, linear-normalized, or inverse-normalized"},
        ORow{"DF3", [](auto& o) { depth_reg(o); o.q9_depth_reg.far = 0.0f; }, "normalized q9 depth requires finite --q9-depth-far > --q9-depth-near >= 0"},
        ORow{"DF3_metric_ignores_range", [](auto& o) { depth_reg(o); o.q9_depth_reg.encoding = "metric"; o.q9_depth_reg.far = 0.0f; }, ""},
        ORow{"DF3_seeding_alone", [](auto& o) { seeding(o); o.q9_depth_reg.far = 0.0f; }, "normalized q9 depth requires finite --q9-depth-far > --q9-depth-near >= 0"},
        ORow{"DF4", [](auto& o) { depth_reg(o); o.q9_depth_reg.unit_scale = 0.0f; }, "q9 depth unit scale must be finite and positive"},
        ORow{"DF5", [](auto& o) { depth_reg(o); o.q9_depth_reg.has_invalid_value = true; o.q9_depth_reg.invalid_value = kNaN; }, "q9 raw invalid sentinel must be finite when enabled"},
        ORow{"DF_unused_unchecked", [](auto& o) { o.q9_depth_reg.space = "z"; }, ""},
        ORow{"R1", [](auto& o) { depth_reg(o); o.use_depth_loss = true; }, "q9 depth regularization and upstream use_depth_loss are mutually exclusive"},
        ORow{"R2", [](auto& o) { depth_reg(o); o.gut = true; }, "q9 depth regularization currently requires FastGS (disable --gut)"},
        ORow{"R3", [](auto& o) { depth_reg(o); o.undistort = true; }, "q9 depth regularization does not yet support --undistort; bilinear depth warping would corrupt first-hit discontinuities"},
        ORow{"R4", [](auto& o) { depth_reg(o); o.q9_depth_reg.front_weight = -1.0f; }, "q9 front weight must be finite and nonnegative"},
        ORow{"R5", [](auto& o) { depth_reg(o); o.q9_depth_reg.legacy_front_weight = kNaN; }, "q9 legacy front weight must be finite and nonnegative"},
        ORow{"R6", [](auto& o) { depth_reg(o); o.q9_depth_reg.front_visibility_floor = 2.0f; }, "q9 front visibility floor must be finite and within [0,1]"},
        ORow{"R7", [](auto& o) { depth_reg(o); o.q9_depth_reg.front_min_confidence = -1.0f; }, "q9 front minimum confidence must be finite and within [0,1]"},
        ORow{"R8", [](auto& o) { depth_reg(o); o.q9_depth_reg.front_proximal_step_fraction = 0.0f; }, "q9 front proximal step fraction must be finite and within (0,1]"},
        ORow{"R9", [](auto& o) { depth_reg(o); o.q9_depth_reg.front_proximal_safety_mode = "safe"; }, "q9 front proximal safety mode must be legacy or conservative"},
        ORow{"R10", [](auto& o) { depth_reg(o); o.q9_depth_reg.front_proximal_min_screen_std_pixels = 9.0f; }, "q9 front proximal minimum screen std pixels must be finite and within [0,8]"},
        ORow{"R11", [](auto& o) { depth_reg(o); o.q9_depth_reg.front_proximal_safety_radius = 5; }, "q9 front proximal safety radius must be within [0,4]"},
        ORow{"R12", [](auto& o) { depth_reg(o); o.q9_depth_reg.front_proximal_margin_rel = 1.0f; }, "q9 front proximal margins and relative/pixel caps must be finite, with positive caps/pixel margin and relative margin within [0,1)"},
        ORow{"R13", [](auto& o) { depth_reg(o); o.q9_depth_reg.front_proximal_decay_start_fraction = 1.0f; }, "q9 front proximal decay start fraction must be finite and within [0,1)"},
        ORow{"R14", [](auto& o) { depth_reg(o); o.q9_depth_reg.front_proximal_final_step_scale = 0.0f; }, "q9 front proximal final step scale must be finite and within (0,1]"},
        ORow{"R15", [](auto& o) { depth_reg(o); o.q9_depth_reg.front_stop_step = o.q9_depth_reg.start_step; }, "q9 V2 front stop step must be greater than the Q9 start step, or zero to use stop_refine"},
        ORow{"R16", [](auto& o) { depth_reg(o); o.q9_depth_reg.front_proximal_start_step = 800; o.q9_depth_reg.front_proximal_stop_step = 800; }, "q9 front proximal stop step must be greater than both shared depth and proximal start steps; zero uses the regular-training end"},
        ORow{"R17", [](auto& o) { depth_reg(o); o.q9_depth_reg.front_opacity_weight = -1.0f; }, "q9 front opacity weight must be finite and nonnegative"},
        ORow{"R18", [](auto& o) { depth_reg(o); o.q9_depth_reg.opacity_margin_rel = -1.0f; }, "q9 opacity margin must be finite and nonnegative"},
        ORow{"R19", [](auto& o) { depth_reg(o); o.q9_depth_reg.opacity_min_confidence = 2.0f; }, "q9 opacity confidence must be finite and within [0,1]"},
        ORow{"R20", [](auto& o) { depth_reg(o); o.q9_depth_reg.opacity_neighborhood_radius = 3; }, "q9 opacity neighborhood radius must be within [0,2]"},
        ORow{"R21", [](auto& o) { depth_reg(o); o.q9_depth_reg.opacity_safety_mode = "Legacy"; }, "q9 opacity safety mode must be legacy or conservative"},
        ORow{"R22", [](auto& o) { depth_reg(o); o.q9_depth_reg.opacity_min_screen_std_pixels = -1.0f; }, "q9 opacity minimum screen std pixels must be finite and within [0,8]"},
        ORow{"R23", [](auto& o) { depth_reg(o); o.q9_depth_reg.opacity_safety_radius = 5; }, "q9 opacity safety radius must be within [0,4]"},
        ORow{"R24", [](auto& o) { depth_reg(o); o.q9_depth_reg.opacity_finest_view_ratio = 0.5f; }, "q9 finest-view ratio must be 0 (off) or finite and within [1,1000]"},
        ORow{"R25", [](auto& o) { depth_reg(o); o.q9_depth_reg.finest_view_refresh_steps = 0; }, "q9 finest-view refresh steps must be within [1,100000]"},
        ORow{"R26", [](auto& o) { depth_reg(o); o.q9_depth_reg.safe_target = "edge"; }, "q9 safe target must be center or cross"},
        ORow{"R27", [](auto& o) { depth_reg(o); o.q9_depth_reg.final_front_scale = 2.0f; }, "q9 final front scale must be within [0,1]"},
        ORow{"R28", [](auto& o) { depth_reg(o); o.q9_depth_reg.front_margin_abs = -1.0f; }, "q9 front margins must be finite/nonnegative and the new front relative margin must be below 1"},
        ORow{"R29", [](auto& o) { depth_reg(o); o.q9_depth_reg.front_proximal = true; o.q9_depth_reg.front_proximal_margin_rel = 0.2f; o.q9_depth_reg.opacity_margin_rel = 0.2f; }, "q9 opacity margin must be greater than the active front margin so the close/medium correction band is non-empty"},
        ORow{"R29_pass", [](auto& o) { depth_reg(o); o.q9_depth_reg.front_proximal = true; o.q9_depth_reg.front_proximal_margin_rel = 0.2f; o.q9_depth_reg.opacity_margin_rel = 0.25f; }, ""},
        ORow{"R29_no_active_front", [](auto& o) { depth_reg(o); o.q9_depth_reg.front_weight = 0.0f; o.q9_depth_reg.front_margin_rel = 0.5f; o.q9_depth_reg.opacity_margin_rel = 0.1f; }, ""},
        ORow{"R29_gradient_front", [](auto& o) { depth_reg(o); o.q9_depth_reg.front_margin_rel = 0.05f; }, "q9 opacity margin must be greater than the active front margin so the close/medium correction band is non-empty"},
        ORow{"R30", [](auto& o) { depth_reg(o); o.q9_depth_reg.edge_rel = 0.0f; }, "q9 edge threshold must be positive and edge confidence floor within [0,1]"},
        ORow{"R31", [](auto& o) { depth_reg(o); o.q9_depth_reg.min_responsibility = -1.0f; }, "q9 numerical epsilon/alpha floor must be positive and min responsibility nonnegative"},
        ORow{"R32", [](auto& o) { depth_reg(o); o.q9_depth_reg.every = 0; }, "q9 depth cadence (--q9-depth-every) must be at least 1"},
        ORow{"R32_before_pruning", [](auto& o) { depth_reg(o); o.q9_depth_reg.every = 0; o.q9_depth_reg.prune_enabled = true; o.q9_depth_reg.prune_action = "x"; }, "q9 depth cadence (--q9-depth-every) must be at least 1"},
        ORow{"PR1", [](auto& o) { pruning(o); o.q9_depth_reg.prune_action = "delete"; }, "q9 depth prune action must be remove or fade"},
        ORow{"PR2", [](auto& o) { pruning(o); o.q9_depth_reg.prune_fade_factor = 1.0f; }, "q9 depth prune fade factor must be finite and within (0,1)"},
        ORow{"PR3", [](auto& o) { pruning(o); o.q9_depth_reg.prune_start_step = 100; }, "q9 depth prune start step must be at or after the Q9 guard start step"},
        ORow{"PR4_one_view", [](auto& o) { pruning(o); o.q9_depth_reg.prune_min_views = 1; }, "q9 depth prune sample/evaluation cadences and view counts must be within their valid ranges"},
        ORow{"PR4_many_views", [](auto& o) { pruning(o); o.q9_depth_reg.prune_min_views = 33; }, "q9 depth prune sample/evaluation cadences and view counts must be within their valid ranges"},
        ORow{"PR5", [](auto& o) { pruning(o); o.q9_depth_reg.prune_min_samples = 3; o.q9_depth_reg.prune_min_views = 4; }, "q9 depth prune minimum samples must be at least its minimum views"},
        ORow{"PR6", [](auto& o) { pruning(o); o.q9_depth_reg.prune_min_support = -1.0f; }, "q9 depth prune margins, confidence, support, and mean-front thresholds must be finite and within their valid ranges"},
        ORow{"PR7", [](auto& o) { pruning(o); o.q9_depth_reg.prune_initial_margin_rel = 0.005f; }, "q9 depth prune initial margin must be greater than or equal to the final margin"},
        ORow{"PR8", [](auto& o) { pruning(o); o.q9_depth_reg.prune_full_step = 1000; }, "q9 depth prune full step must be at or after its start step"},
        ORow{"PR9", [](auto& o) { pruning(o); o.q9_depth_reg.prune_severe_hit_ratio = 1.5f; }, "q9 depth prune consensus/severe hit ratios must be within [0,1]"},
        ORow{"PR10", [](auto& o) { pruning(o); o.q9_depth_reg.prune_max_fraction = 2.0f; }, "q9 depth prune maximum fraction must be within [0,1]"},
        ORow{"PR11", [](auto& o) { pruning(o); o.q9_depth_reg.prune_stop_step = 1500; }, "q9 depth prune stop step must be greater than its start step, or zero to use stop_refine"},
        ORow{"RL1", [](auto& o) { relocating(o); o.q9_depth_reg.relocate_start_step = 100; }, "q9 depth relocation start step must be at or after the Q9 guard start step"},
        ORow{"RL2", [](auto& o) { relocating(o); o.q9_depth_reg.relocate_full_step = 1000; }, "q9 depth relocation full step must be at or after its start step"},
        ORow{"RL3", [](auto& o) { relocating(o); o.q9_depth_reg.relocate_stop_step = 1500; }, "q9 depth relocation stop step must be greater than its start step, or zero to use stop_refine"},
        ORow{"RL4", [](auto& o) { relocating(o); o.q9_depth_reg.relocate_window_steps = 0; }, "q9 depth relocation cadences and minimum window sample count must be at least 1"},
        ORow{"RL5", [](auto& o) { relocating(o); o.q9_depth_reg.relocate_min_views = 33; }, "q9 depth relocation minimum views must be within [2,32]"},
        ORow{"RL6", [](auto& o) { relocating(o); o.q9_depth_reg.relocate_min_window_samples = 2; }, "q9 depth relocation minimum window samples must be at least its minimum views"},
        ORow{"RL7", [](auto& o) { relocating(o); o.q9_depth_reg.relocate_max_fraction = 0.0f; }, "q9 depth relocation confidence, ratios, movement, and cap must be within their documented [0,1] ranges"},
        ORow{"RL8", [](auto& o) { relocating(o); o.q9_depth_reg.relocate_min_support = -1.0f; }, "q9 depth relocation support, error, margins, and maximum move must be finite and nonnegative"},
        ORow{"RL9", [](auto& o) { relocating(o); o.q9_depth_reg.relocate_initial_margin_rel = 0.001f; }, "q9 depth relocation initial margin must be greater than or equal to its final margin"},
        ORow{"RL10", [](auto& o) { relocating(o); o.q9_depth_reg.relocate_arrival_margin_rel = 0.01f; }, "q9 depth relocation arrival margin must not exceed its final selection margin"},
        ORow{"DN1", [](auto& o) { depth_reg(o); o.q9_depth_reg.stable_support_low = 0.9f; }, "q9 stable support thresholds must satisfy 0 <= low < high <= 1"},
        ORow{"DN2", [](auto& o) { depth_reg(o); o.q9_depth_reg.depth_normal_weight = 2.0f; }, "q9 depth-normal weight must be finite and in [0,1]"},
        ORow{"DN3", [](auto& o) { depth_reg(o); o.q9_depth_reg.depth_normal_every = 0; }, "q9 depth-normal cadence must be at least 1"},
        ORow{"DN4", [](auto& o) { depth_reg(o); o.q9_depth_reg.depth_normal_max_rmse_rel = 0.0f; }, "q9 depth-normal max relative RMSE must be finite and positive"},
        ORow{"DN5", [](auto& o) { depth_reg(o); o.q9_depth_reg.depth_normal_min_support = 0.0f; }, "q9 depth-normal plane/slab values must be finite and nonnegative, and support must be positive"},
        ORow{"DN6", [](auto& o) { depth_reg(o); o.q9_depth_reg.depth_normal_min_coherence = 2.0f; }, "q9 depth-normal confidence, thickness, ratio, and conditioning values are outside their documented ranges"},
        ORow{"DN7", [](auto& o) { depth_reg(o); o.q9_depth_reg.depth_normal_min_scale_alignment = 1.0f; }, "q9 depth-normal correction limits must satisfy rotation [0,45], scale step [0,1], scale alignment [0.90,0.9999], and screen std [0,4]"},
        ORow{"DN7_pass", [](auto& o) { depth_reg(o); o.q9_depth_reg.depth_normal_min_scale_alignment = 0.95f; }, ""},
        ORow{"DN8", [](auto& o) { depth_reg(o); o.q9_depth_reg.depth_normal_envelope_sigma = 0.5f; }, "q9 depth-normal envelope sigma must be in [1,4] and behind extension must be in [0,8] pixels"},
        ORow{"DN_regulariser_off_unchecked", [](auto& o) { o.q9_depth_reg.depth_normal_envelope_sigma = 0.5f; o.q9_depth_reg.every = 0; }, ""}
),
    testing::row_name<OptimizationParameters>);

} // namespace
} // namespace vnh::core::param
