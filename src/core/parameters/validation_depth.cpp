// The extended depth rules: switches that need the depth regulariser, depth seeding and
// its light mask, mirror virtual depth and its export, the depth image format, and while
// the regulariser is on its front, opacity, pruning, relocation and depth-normal settings.

#include <algorithm>
#include <string>

#include "core/parameters/validation.hpp"
#include "core/parameters/validation_rules.hpp"

namespace vnh::core::param::rules {

namespace {

bool zero_or_one(std::uint32_t v) noexcept { return v <= 1; }
bool zero_or_one(std::int32_t v) noexcept { return static_cast<std::uint32_t>(v) <= 1; }

std::string depth_switches(const OptimizationParameters& o) {
    const Q9DepthRegParams& d = o.q9_depth_reg;
    VNH_FAIL_IF(d.prune_enabled && !d.enabled, "q9 depth prune requires q9 depth regularization enabled");
    VNH_FAIL_IF(d.relocate_enabled && !d.enabled, "q9 depth relocation requires q9 depth regularization enabled");
    VNH_FAIL_IF(d.relocate_enabled && d.prune_enabled,
                "q9 depth relocation and q9 depth pruning are mutually exclusive");
    VNH_FAIL_IF(d.depth_normal_enabled && !d.enabled, "q9 depth normal requires q9 depth regularization enabled");
    return {};
}

std::string depth_seeding(const OptimizationParameters& o) {
    const Q9DepthSeedParams& s = o.q9_depth_seed;
    if (!s.enabled) {
        return {};
    }
    VNH_FAIL_IF(o.random, "q9 depth seeding requires point-cloud initialization (disable --random)");
    VNH_FAIL_IF(o.undistort,
                "q9 depth seeding does not support --undistort; seeds must use the same pixel/depth geometry");
    VNH_FAIL_IF(!closed(s.feature_fraction, 0.0f, 1.0f),
                "q9 depth seed feature fraction must be finite and within [0,1]");
    VNH_FAIL_IF(s.tile_size_px != 4 && s.tile_size_px != 8 && s.tile_size_px != 16 && s.tile_size_px != 32,
                "q9 depth seed tile size must be one of 4, 8, 16, or 32");
    VNH_FAIL_IF(s.color_mode != "nearest" && s.color_mode != "gray" && s.color_mode != "rgb",
                "q9 depth seed color mode must be nearest, gray, or rgb");
    VNH_FAIL_IF(!at_least(s.source_color_radius_px, 0.0f),
                "q9 depth seed source color radius must be finite and nonnegative");
    VNH_FAIL_IF(s.load_workers < 1 || s.load_workers > 16, "q9 depth seed load workers must be within [1,16]");
    VNH_FAIL_IF(s.rgb_load_mode != "parallel" && s.rgb_load_mode != "serial",
                "q9 depth seed RGB load mode must be parallel or serial");
    VNH_FAIL_IF(s.min_views < 1, "q9 depth seed min views must be at least 1");
    VNH_FAIL_IF(s.image_stride < 1, "q9 depth seed view stride must be at least 1");
    VNH_FAIL_IF(!above(s.match_radius_px, 0.0f) || !above(s.existing_radius_px, 0.0f) || !above(s.sigma_px, 0.0f),
                "q9 depth seed pixel radii and scale must be finite and positive");
    VNH_FAIL_IF(!open(s.opacity, 0.0f, 1.0f), "q9 depth seed opacity must be finite and within (0,1)");
    VNH_FAIL_IF((s.existing_depth_aware || s.source_free_space_attenuate) &&
                    !above(s.existing_depth_tolerance_px, 0.0f),
                "q9 depth seed depth-aware tolerance must be finite and positive");
    VNH_FAIL_IF(s.source_free_space_attenuate && !s.existing_depth_aware,
                "q9 depth seed source free-space attenuation requires depth-aware existing-source matching");
    if (s.source_free_space_attenuate) {
        VNH_FAIL_IF(!open(s.source_free_space_opacity, 0.0f, 1.0f),
                    "q9 depth seed free-space opacity must be finite and within (0,1)");
        VNH_FAIL_IF(!open_closed(s.source_free_space_max_fraction, 0.0f, 1.0f),
                    "q9 depth seed free-space maximum fraction must be finite and within (0,1]");
    }
    if (s.solid) {
        VNH_FAIL_IF(!open(s.solid_opacity_max, 0.0f, 1.0f) || s.solid_opacity_max < s.opacity,
                    "q9 depth seed solid maximum opacity must be finite, within (0,1), and at least base opacity");
        VNH_FAIL_IF(!closed(s.solid_min_score, 0.0f, 1.0f),
                    "q9 depth seed solid minimum score must be finite and within [0,1]");
        VNH_FAIL_IF(!open_closed(s.solid_rgb_tolerance, 0.0f, 1.0f),
                    "q9 depth seed solid RGB tolerance must be finite and within (0,1]");
    }
    VNH_FAIL_IF(s.surface_align &&
                    !(above(s.surface_tangent_sigma_px, 0.0f) && open_closed(s.surface_normal_ratio, 0.0f, 1.0f) &&
                      closed(s.surface_min_confidence, 0.0f, 1.0f)),
                "q9 depth seed surface alignment parameters must be finite; tangent sigma positive and "
                "ratio/confidence within (0,1] / [0,1]");
    VNH_FAIL_IF(s.surface_cache_max_mb > 4096, "q9 depth seed surface cache maximum must be within [0,4096] MiB");
    return {};
}

std::string light_mask(const OptimizationParameters& o) {
    const Q9DepthSeedParams& s = o.q9_depth_seed;
    if (s.light_mask) {
        VNH_FAIL_IF(!s.enabled, "q9 depth seed light mask requires --q9-depth-seed");
        VNH_FAIL_IF(o.q9_depth_reg.light_share_folder.empty(),
                    "q9 depth seed light mask requires --q9-light-share-folder");
        VNH_FAIL_IF(!open_closed(s.light_mask_refl, 0.0f, 2.0f) || !open_closed(s.light_mask_refr, 0.0f, 2.0f),
                    "q9 depth seed light mask shares (REFL, REFR) must be finite and within (0,2] (> 1 disables a "
                    "channel)");
        VNH_FAIL_IF(!open_closed(s.light_mask_planar_rel, 0.0f, 1.0f),
                    "q9 depth seed light mask planarity residual (PLANAR) must be finite and within (0,1]");
    }
    VNH_FAIL_IF(s.light_mask_mode != "vote" && s.light_mask_mode != "pixel",
                "q9 depth seed light mask mode must be vote or pixel (got '{}')", s.light_mask_mode);
    VNH_FAIL_IF(s.light_mask_refraction != "through" && s.light_mask_refraction != "plain",
                "q9 depth seed light mask refraction must be through or plain (got '{}')", s.light_mask_refraction);
    return {};
}

std::string mirror_virtual_depth(const OptimizationParameters& o) {
    const Q9DepthRegParams& d = o.q9_depth_reg;
    const bool consumer = d.enabled || o.q9_depth_seed.enabled;
    const bool exporting = d.mirror_virtual_depth_export;
    if (d.mirror_virtual_depth) {
        VNH_FAIL_IF(d.light_share_folder.empty(), "q9 mirror virtual depth requires --q9-light-share-folder");
        VNH_FAIL_IF(!consumer, "q9 mirror virtual depth requires a depth consumer (--q9-depth-reg or --q9-depth-seed)");
    }
    if (exporting) {
        VNH_FAIL_IF(d.light_share_folder.empty(), "q9 mirror virtual depth export requires --q9-light-share-folder");
        VNH_FAIL_IF(!consumer, "q9 mirror virtual depth export requires the training's depth flags (--q9-depth-reg or "
                               "--q9-depth-seed)");
    }
    VNH_FAIL_IF(d.mirror_virtual_depth_export_test_cap_host_mb < 0 ||
                    d.mirror_virtual_depth_export_test_cap_device_mb < 0,
                "q9 mirror virtual depth export test caps must be positive");
    VNH_FAIL_IF(d.mirror_virtual_depth_export_max_minutes < 0,
                "--q9-mirror-virtual-depth-export-max-minutes must be >= 0 (0 = no wall-time budget)");
    VNH_FAIL_IF(!at_least(d.mirror_virtual_depth_export_test_free_gb, 0.0f),
                "--q9-mirror-virtual-depth-export-test-free-gb must be a finite number of GB >= 0 (0 = the volume's "
                "free space)");
    VNH_FAIL_IF(!closed(d.mirror_virtual_depth_cloud_voxel, 0.0f, 1.0f) ||
                    (d.mirror_virtual_depth_cloud_voxel != 0.0f && d.mirror_virtual_depth_cloud_voxel < 1.0f / 128.0f),
                "--q9-mirror-virtual-depth-cloud-voxel must be 0 (build 4's per-sample cloud) or within [1/128, 1]");
    VNH_FAIL_IF(!zero_or_one(d.mirror_virtual_depth_cloud_voxel_adapt),
                "--q9-mirror-virtual-depth-cloud-voxel-adapt takes 0 or 1");
    VNH_FAIL_IF(!closed_open(d.mirror_virtual_depth_grazing_limit, 0.0f, 90.0f),
                "--q9-mirror-virtual-depth-grazing-limit must be within [0, 90) degrees (0 = off)");
    VNH_FAIL_IF(!zero_or_one(d.mirror_virtual_depth_seen_voxels), "--q9-mirror-virtual-depth-seen-voxels takes 0 or 1");
    VNH_FAIL_IF(d.mirror_virtual_depth_anchor_views > 65536,
                "--q9-mirror-virtual-depth-anchor-views must be within [0, 65536] (0 = every candidate view)");
    VNH_FAIL_IF(!closed(d.mirror_virtual_depth_reflection_level, 0.0f, 1.0f),
                "--q9-mirror-virtual-depth-reflection-level must be within [0, 1] (0 = off)");
    VNH_FAIL_IF(!zero_or_one(d.mirror_virtual_depth_sky_seen), "--q9-mirror-virtual-depth-sky-seen takes 0 or 1");
    VNH_FAIL_IF(!zero_or_one(d.mirror_virtual_depth_lod), "--q9-mirror-virtual-depth-lod takes 0 or 1");
    VNH_FAIL_IF(!at_least(d.mirror_virtual_depth_lod_exact_work, 0.0f),
                "--q9-mirror-virtual-depth-lod-exact-work must be a finite number of records >= 0 (0 = every region "
                "level of detail)");
    VNH_FAIL_IF(!zero_or_one(d.mirror_virtual_depth_lod_dense), "--q9-mirror-virtual-depth-lod-dense takes 0 or 1");
    VNH_FAIL_IF(!at_least(d.mirror_virtual_depth_lod_exact_store, 0.0f),
                "--q9-mirror-virtual-depth-lod-exact-store must be a finite number of GB >= 0 (0 = no Tier X)");
    VNH_FAIL_IF(!closed(d.mirror_virtual_depth_lod_share, 1.0f / 16.0f, 1.0f),
                "--q9-mirror-virtual-depth-lod-share must be within [1/16, 1]");
    VNH_FAIL_IF(!at_least(d.mirror_virtual_depth_lod_coarse, 0.0f) ||
                    d.mirror_virtual_depth_lod_coarse > d.mirror_virtual_depth_lod_share,
                "--q9-mirror-virtual-depth-lod-coarse must be 0 (coarse samples as themselves) or within (0, the "
                "share of --q9-mirror-virtual-depth-lod-share]: its cube must nest in the sample's entry cube");
    VNH_FAIL_IF(!zero_or_one(d.mirror_virtual_depth_lod_reread), "--q9-mirror-virtual-depth-lod-reread takes 0 or 1");
    VNH_FAIL_IF(!zero_or_one(d.mirror_virtual_depth_lod_dense_cap),
                "--q9-mirror-virtual-depth-lod-dense-cap takes 0 or 1");
    VNH_FAIL_IF(!zero_or_one(d.mirror_virtual_depth_lod_order), "--q9-mirror-virtual-depth-lod-order takes 0 or 1");
    VNH_FAIL_IF(!zero_or_one(d.mirror_virtual_depth_lod_residency),
                "--q9-mirror-virtual-depth-lod-residency takes 0 or 1");
    VNH_FAIL_IF(!zero_or_one(d.mirror_virtual_depth_lod_raw), "--q9-mirror-virtual-depth-lod-raw takes 0 or 1");
    VNH_FAIL_IF(!zero_or_one(d.mirror_virtual_depth_export_parallel_views),
                "--q9-mirror-virtual-depth-export-parallel-views takes 0 or 1 (1: the collect and output passes "
                "compose each view in its job; 0: on the merge thread, as build 7)");
    VNH_FAIL_IF(!zero_or_one(d.mirror_virtual_depth_lod_merge_overlap),
                "--q9-mirror-virtual-depth-lod-merge-overlap takes 0 or 1 (1: the level-of-detail merge puts on a "
                "writer thread while the next batch builds, few-tile batches in pieces; 0: build 7's merge)");
    VNH_FAIL_IF(d.mirror_virtual_depth_lod == 1 &&
                    (d.mirror_virtual_depth_cloud_voxel > 0.0f || d.mirror_virtual_depth_seen_voxels != 0 ||
                     d.mirror_virtual_depth_anchor_views >= 1),
                "build 5's scaling flags (--q9-mirror-virtual-depth-cloud-voxel, -seen-voxels, -anchor-views) work "
                "with --q9-mirror-virtual-depth-lod 0 only (build 6 replaces them: the level-of-detail verdict pass, "
                "the views-outer seen-through and anchor loops)");
    VNH_FAIL_IF(!zero_or_one(d.mirror_virtual_depth_export_loop_order),
                "--q9-mirror-virtual-depth-export-loop-order takes 0 or 1");
    VNH_FAIL_IF(!at_least(d.mirror_virtual_depth_anchor_budget, 0.0f),
                "--q9-mirror-virtual-depth-anchor-budget must be a finite number of pairs >= 0 (0 = every candidate "
                "view)");
    VNH_FAIL_IF(d.mirror_virtual_depth_export_window > 64,
                "--q9-mirror-virtual-depth-export-window must be within [0, 64] (0 = auto)");
    VNH_FAIL_IF(d.mirror_virtual_depth_export_test_drop_views != 0 && d.mirror_virtual_depth_export_test_drop_views < 2,
                "--q9-mirror-virtual-depth-export-test-drop-views takes 0 (off) or M >= 2");
    VNH_FAIL_IF(d.mirror_virtual_depth_export_test_drop_views > 0 && d.mirror_virtual_depth_lod != 1,
                "--q9-mirror-virtual-depth-export-test-drop-views leaves views out of the level-of-detail store: it "
                "needs --q9-mirror-virtual-depth-lod 1");
    VNH_FAIL_IF(d.mirror_virtual_depth_export_readers > 64,
                "--q9-mirror-virtual-depth-export-readers must be within [0, 64] (0 = build 7's reads: the path "
                "decoders, no limit)");
    VNH_FAIL_IF(!zero_or_one(d.mirror_virtual_depth_export_map_grid),
                "--q9-mirror-virtual-depth-export-map-grid takes 0 or 1");
    VNH_FAIL_IF(!zero_or_one(d.mirror_virtual_depth_export_cache_tiers),
                "--q9-mirror-virtual-depth-export-cache-tiers takes 0 or 1");
    VNH_FAIL_IF(d.mirror_virtual_depth_export_stage != "auto" && d.mirror_virtual_depth_export_stage != "on" &&
                    d.mirror_virtual_depth_export_stage != "off",
                "--q9-mirror-virtual-depth-export-stage takes auto, on or off");
    VNH_FAIL_IF(d.mirror_virtual_depth_export_stage_test_corrupt < 0,
                "--q9-mirror-virtual-depth-export-stage-test-corrupt must be >= 0 (0 = off)");
    VNH_FAIL_IF(!d.mirror_virtual_depth_unknown_glass.empty() && d.mirror_virtual_depth_unknown_glass != "D" &&
                    d.mirror_virtual_depth_unknown_glass != "DC",
                "--q9-mirror-virtual-depth-unknown-glass takes D or DC (got '{}')",
                d.mirror_virtual_depth_unknown_glass);
    VNH_FAIL_IF((!d.mirror_virtual_depth_unknown_glass.empty() || d.mirror_virtual_depth_seam_keepout) && !exporting,
                "--q9-mirror-virtual-depth-unknown-glass and --q9-mirror-virtual-depth-seam-keepout are rules of the "
                "export mode: they need --q9-mirror-virtual-depth-export");
    VNH_FAIL_IF(!above(d.mirror_virtual_depth_metres_per_unit, 0.0f),
                "q9 mirror virtual depth metres per unit must be finite and positive");
    VNH_FAIL_IF(!d.mirror_virtual_depth_dump.empty() && !d.mirror_virtual_depth && !exporting,
                "q9 mirror virtual depth dump folder requires --q9-mirror-virtual-depth or "
                "--q9-mirror-virtual-depth-export");
    VNH_FAIL_IF(!closed(d.mirror_virtual_depth_material, 0.0f, 1.0f),
                "q9 mirror virtual depth material threshold must be finite and within [0,1] (0 = off)");
    VNH_FAIL_IF(!closed(d.mirror_virtual_depth_anchor, 0.0f, 1.0f),
                "q9 mirror virtual depth anchor threshold must be finite and within [0,1] (0 = off)");
    VNH_FAIL_IF(static_cast<std::uint32_t>(d.mirror_virtual_depth_erode) > 16,
                "q9 mirror virtual depth erode must be within [0,16] pixels (got {})", d.mirror_virtual_depth_erode);
    VNH_FAIL_IF(!closed(d.mirror_virtual_depth_refraction_veto, 0.0f, 1.0f),
                "q9 mirror virtual depth refraction veto must be finite and within [0,1] (0 = off)");
    VNH_FAIL_IF(!closed(d.mirror_virtual_depth_up_facing, 0.0f, 1.0f),
                "q9 mirror virtual depth up-facing cosine must be finite and within [0,1] (0 = off)");
    return {};
}

std::string depth_format(const OptimizationParameters& o) {
    const Q9DepthRegParams& d = o.q9_depth_reg;
    if (!d.enabled && !o.q9_depth_seed.enabled) {
        return {};
    }
    VNH_FAIL_IF(d.space != "camera-z" && d.space != "ray-distance", "q9 depth space must be camera-z or ray-distance");
    VNH_FAIL_IF(d.encoding != "metric" && d.encoding != "linear-normalized" && d.encoding != "inverse-normalized",
                "q9 depth encoding must be metric, linear-normalized, or inverse-normalized");
    VNH_FAIL_IF(d.encoding != "metric" && !(finite(d.near) && finite(d.far) && d.near >= 0.0f && d.near < d.far),
                "normalized q9 depth requires finite --q9-depth-far > --q9-depth-near >= 0");
    VNH_FAIL_IF(!above(d.unit_scale, 0.0f), "q9 depth unit scale must be finite and positive");
    VNH_FAIL_IF(d.has_invalid_value && !finite(d.invalid_value), "q9 raw invalid sentinel must be finite when enabled");
    return {};
}

bool finest_view_ratio_ok(float v) noexcept { return zero_or(v, 1.0f, 1000.0f); }

std::string regulariser_front_opacity(const OptimizationParameters& o) {
    const Q9DepthRegParams& d = o.q9_depth_reg;
    VNH_FAIL_IF(o.use_depth_loss, "q9 depth regularization and upstream use_depth_loss are mutually exclusive");
    VNH_FAIL_IF(o.gut, "q9 depth regularization currently requires FastGS (disable --gut)");
    VNH_FAIL_IF(o.undistort,
                "q9 depth regularization does not yet support --undistort; bilinear depth warping would corrupt "
                "first-hit discontinuities");
    VNH_FAIL_IF(!at_least(d.front_weight, 0.0f), "q9 front weight must be finite and nonnegative");
    VNH_FAIL_IF(!at_least(d.legacy_front_weight, 0.0f), "q9 legacy front weight must be finite and nonnegative");
    VNH_FAIL_IF(!closed(d.front_visibility_floor, 0.0f, 1.0f),
                "q9 front visibility floor must be finite and within [0,1]");
    VNH_FAIL_IF(!closed(d.front_min_confidence, 0.0f, 1.0f),
                "q9 front minimum confidence must be finite and within [0,1]");
    VNH_FAIL_IF(!open_closed(d.front_proximal_step_fraction, 0.0f, 1.0f),
                "q9 front proximal step fraction must be finite and within (0,1]");
    VNH_FAIL_IF(d.front_proximal_safety_mode != "legacy" && d.front_proximal_safety_mode != "conservative",
                "q9 front proximal safety mode must be legacy or conservative");
    VNH_FAIL_IF(!closed(d.front_proximal_min_screen_std_pixels, 0.0f, 8.0f),
                "q9 front proximal minimum screen std pixels must be finite and within [0,8]");
    VNH_FAIL_IF(d.front_proximal_safety_radius > 4, "q9 front proximal safety radius must be within [0,4]");
    VNH_FAIL_IF(!(above(d.front_proximal_max_step_rel, 0.0f) && above(d.front_proximal_max_step_pixels, 0.0f) &&
                  closed_open(d.front_proximal_margin_rel, 0.0f, 1.0f) && above(d.front_proximal_margin_pixels, 0.0f)),
                "q9 front proximal margins and relative/pixel caps must be finite, with positive caps/pixel margin and "
                "relative margin within [0,1)");
    VNH_FAIL_IF(!closed_open(d.front_proximal_decay_start_fraction, 0.0f, 1.0f),
                "q9 front proximal decay start fraction must be finite and within [0,1)");
    VNH_FAIL_IF(!open_closed(d.front_proximal_final_step_scale, 0.0f, 1.0f),
                "q9 front proximal final step scale must be finite and within (0,1]");
    VNH_FAIL_IF(d.front_stop_step != 0 && d.front_stop_step <= d.start_step,
                "q9 V2 front stop step must be greater than the Q9 start step, or zero to use stop_refine");
    VNH_FAIL_IF(d.front_proximal_stop_step != 0 &&
                    d.front_proximal_stop_step <= std::max(d.start_step, d.front_proximal_start_step),
                "q9 front proximal stop step must be greater than both shared depth and proximal start steps; zero "
                "uses the regular-training end");
    VNH_FAIL_IF(!at_least(d.front_opacity_weight, 0.0f), "q9 front opacity weight must be finite and nonnegative");
    VNH_FAIL_IF(!at_least(d.opacity_margin_rel, 0.0f), "q9 opacity margin must be finite and nonnegative");
    VNH_FAIL_IF(!closed(d.opacity_min_confidence, 0.0f, 1.0f), "q9 opacity confidence must be finite and within [0,1]");
    VNH_FAIL_IF(d.opacity_neighborhood_radius > 2, "q9 opacity neighborhood radius must be within [0,2]");
    VNH_FAIL_IF(d.opacity_safety_mode != "legacy" && d.opacity_safety_mode != "conservative",
                "q9 opacity safety mode must be legacy or conservative");
    VNH_FAIL_IF(!closed(d.opacity_min_screen_std_pixels, 0.0f, 8.0f),
                "q9 opacity minimum screen std pixels must be finite and within [0,8]");
    VNH_FAIL_IF(d.opacity_safety_radius > 4, "q9 opacity safety radius must be within [0,4]");
    VNH_FAIL_IF(!finest_view_ratio_ok(d.front_finest_view_ratio) || !finest_view_ratio_ok(d.opacity_finest_view_ratio),
                "q9 finest-view ratio must be 0 (off) or finite and within [1,1000]");
    VNH_FAIL_IF(d.finest_view_refresh_steps < 1 || d.finest_view_refresh_steps > 100000,
                "q9 finest-view refresh steps must be within [1,100000]");
    VNH_FAIL_IF(d.safe_target != "center" && d.safe_target != "cross", "q9 safe target must be center or cross");
    VNH_FAIL_IF(!closed(d.final_front_scale, 0.0f, 1.0f), "q9 final front scale must be within [0,1]");
    VNH_FAIL_IF(!(closed_open(d.front_margin_rel, 0.0f, 1.0f) && at_least(d.legacy_front_margin_rel, 0.0f) &&
                  at_least(d.front_margin_abs, 0.0f)),
                "q9 front margins must be finite/nonnegative and the new front relative margin must be below 1");
    // The active front margin: the proximal controller's, else the gradient front's when
    // that front has weight; with neither the rule does not apply.
    const bool gradient_front = on(d.front_weight);
    if (d.front_proximal || gradient_front) {
        const float active = d.front_proximal ? d.front_proximal_margin_rel : d.front_margin_rel;
        VNH_FAIL_IF(active >= d.opacity_margin_rel,
                    "q9 opacity margin must be greater than the active front margin so the close/medium correction "
                    "band is non-empty");
    }
    VNH_FAIL_IF(!(above(d.edge_rel, 0.0f) && closed(d.edge_confidence_floor, 0.0f, 1.0f)),
                "q9 edge threshold must be positive and edge confidence floor within [0,1]");
    VNH_FAIL_IF(!(above(d.charbonnier_eps, 0.0f) && above(d.responsibility_alpha_floor, 0.0f) &&
                  at_least(d.min_responsibility, 0.0f)),
                "q9 numerical epsilon/alpha floor must be positive and min responsibility nonnegative");
    VNH_FAIL_IF(d.every < 1, "q9 depth cadence (--q9-depth-every) must be at least 1");
    return {};
}

std::string depth_pruning(const Q9DepthRegParams& d) {
    if (!d.prune_enabled) {
        return {};
    }
    VNH_FAIL_IF(d.prune_action != "remove" && d.prune_action != "fade", "q9 depth prune action must be remove or fade");
    VNH_FAIL_IF(!open(d.prune_fade_factor, 0.0f, 1.0f), "q9 depth prune fade factor must be finite and within (0,1)");
    VNH_FAIL_IF(d.prune_start_step < d.start_step,
                "q9 depth prune start step must be at or after the Q9 guard start step");
    VNH_FAIL_IF(d.prune_sample_every < 1 || d.prune_every < 1 || d.prune_min_samples < 1 || d.prune_min_views < 2 ||
                    d.prune_min_views > 32,
                "q9 depth prune sample/evaluation cadences and view counts must be within their valid ranges");
    VNH_FAIL_IF(d.prune_min_samples < d.prune_min_views,
                "q9 depth prune minimum samples must be at least its minimum views");
    VNH_FAIL_IF(!(at_least(d.prune_initial_margin_rel, 0.0f) && at_least(d.prune_extra_margin_rel, 0.0f) &&
                  closed(d.prune_min_confidence, 0.0f, 1.0f) && at_least(d.prune_min_support, 0.0f) &&
                  at_least(d.prune_mean_front_rel, 0.0f) && at_least(d.prune_severe_mean_front_rel, 0.0f)),
                "q9 depth prune margins, confidence, support, and mean-front thresholds must be finite and within "
                "their valid ranges");
    VNH_FAIL_IF(d.prune_initial_margin_rel < d.prune_extra_margin_rel,
                "q9 depth prune initial margin must be greater than or equal to the final margin");
    VNH_FAIL_IF(d.prune_full_step < d.prune_start_step, "q9 depth prune full step must be at or after its start step");
    VNH_FAIL_IF(!closed(d.prune_hit_ratio, 0.0f, 1.0f) || !closed(d.prune_severe_hit_ratio, 0.0f, 1.0f),
                "q9 depth prune consensus/severe hit ratios must be within [0,1]");
    VNH_FAIL_IF(!closed(d.prune_max_fraction, 0.0f, 1.0f), "q9 depth prune maximum fraction must be within [0,1]");
    VNH_FAIL_IF(d.prune_stop_step != 0 && d.prune_stop_step <= d.prune_start_step,
                "q9 depth prune stop step must be greater than its start step, or zero to use stop_refine");
    return {};
}

std::string depth_relocation(const Q9DepthRegParams& d) {
    if (!d.relocate_enabled) {
        return {};
    }
    VNH_FAIL_IF(d.relocate_start_step < d.start_step,
                "q9 depth relocation start step must be at or after the Q9 guard start step");
    VNH_FAIL_IF(d.relocate_full_step < d.relocate_start_step,
                "q9 depth relocation full step must be at or after its start step");
    VNH_FAIL_IF(d.relocate_stop_step != 0 && d.relocate_stop_step <= d.relocate_start_step,
                "q9 depth relocation stop step must be greater than its start step, or zero to use stop_refine");
    VNH_FAIL_IF(d.relocate_sample_every < 1 || d.relocate_window_steps < 1 || d.relocate_min_window_samples < 1,
                "q9 depth relocation cadences and minimum window sample count must be at least 1");
    VNH_FAIL_IF(d.relocate_min_views < 2 || d.relocate_min_views > 32,
                "q9 depth relocation minimum views must be within [2,32]");
    VNH_FAIL_IF(d.relocate_min_window_samples < d.relocate_min_views,
                "q9 depth relocation minimum window samples must be at least its minimum views");
    VNH_FAIL_IF(
        !(is_finite_unit_interval(d.relocate_min_confidence) && is_finite_unit_interval(d.relocate_min_front_ratio) &&
          is_finite_unit_interval(d.relocate_min_coherence) && open_closed(d.relocate_move_fraction, 0.0f, 1.0f) &&
          open_closed(d.relocate_max_move_rel, 0.0f, 1.0f) && open_closed(d.relocate_max_fraction, 0.0f, 1.0f)),
        "q9 depth relocation confidence, ratios, movement, and cap must be within their documented [0,1] "
        "ranges");
    VNH_FAIL_IF(!(at_least(d.relocate_min_support, 0.0f) && at_least(d.relocate_min_front_error_rel, 0.0f) &&
                  at_least(d.relocate_initial_margin_rel, 0.0f) && at_least(d.relocate_final_margin_rel, 0.0f) &&
                  at_least(d.relocate_arrival_margin_rel, 0.0f)),
                "q9 depth relocation support, error, margins, and maximum move must be finite and nonnegative");
    VNH_FAIL_IF(d.relocate_initial_margin_rel < d.relocate_final_margin_rel,
                "q9 depth relocation initial margin must be greater than or equal to its final margin");
    VNH_FAIL_IF(d.relocate_arrival_margin_rel > d.relocate_final_margin_rel,
                "q9 depth relocation arrival margin must not exceed its final selection margin");
    return {};
}

std::string stable_support_depth_normal(const Q9DepthRegParams& d) {
    VNH_FAIL_IF(!(finite(d.stable_support_low) && finite(d.stable_support_high) && d.stable_support_low >= 0.0f &&
                  d.stable_support_low < d.stable_support_high && d.stable_support_high <= 1.0f),
                "q9 stable support thresholds must satisfy 0 <= low < high <= 1");
    VNH_FAIL_IF(!closed(d.depth_normal_weight, 0.0f, 1.0f), "q9 depth-normal weight must be finite and in [0,1]");
    VNH_FAIL_IF(d.depth_normal_every < 1, "q9 depth-normal cadence must be at least 1");
    VNH_FAIL_IF(!above(d.depth_normal_max_rmse_rel, 0.0f),
                "q9 depth-normal max relative RMSE must be finite and positive");
    VNH_FAIL_IF(!(above(d.depth_normal_edge_rel, 0.0f) && at_least(d.depth_normal_slab_rel, 0.0f) &&
                  at_least(d.depth_normal_slab_abs, 0.0f) && at_least(d.depth_normal_slab_pixels, 0.0f) &&
                  above(d.depth_normal_min_support, 0.0f)),
                "q9 depth-normal plane/slab values must be finite and nonnegative, and support must be positive");
    VNH_FAIL_IF(!(closed(d.depth_normal_min_confidence, 0.0f, 1.0f) &&
                  at_least(d.depth_normal_thickness_pixels, 0.0f) && at_least(d.depth_normal_thickness_abs, 0.0f) &&
                  closed(d.depth_normal_min_thickness_ratio, 0.0f, 1.0f) &&
                  closed(d.depth_normal_min_coherence, 0.0f, 1.0f)),
                "q9 depth-normal confidence, thickness, ratio, and conditioning values are outside their documented "
                "ranges");
    VNH_FAIL_IF(!(closed(d.depth_normal_max_rotation_degrees, 0.0f, 45.0f) &&
                  closed(d.depth_normal_max_scale_step, 0.0f, 1.0f) &&
                  closed(d.depth_normal_min_scale_alignment, 0.9f, 0.9999f) &&
                  closed(d.depth_normal_min_screen_std_pixels, 0.0f, 4.0f)),
                "q9 depth-normal correction limits must satisfy rotation [0,45], scale step [0,1], scale alignment "
                "[0.90,0.9999], and screen std [0,4]");
    VNH_FAIL_IF(!(closed(d.depth_normal_envelope_sigma, 1.0f, 4.0f) &&
                  closed(d.depth_normal_envelope_behind_pixels, 0.0f, 8.0f)),
                "q9 depth-normal envelope sigma must be in [1,4] and behind extension must be in [0,8] pixels");
    return {};
}

} // namespace

std::string extended_depth(const OptimizationParameters& o) {
    VNH_RETURN_IF_SET(depth_switches(o));
    VNH_RETURN_IF_SET(depth_seeding(o));
    VNH_RETURN_IF_SET(light_mask(o));
    VNH_RETURN_IF_SET(mirror_virtual_depth(o));
    VNH_RETURN_IF_SET(depth_format(o));
    if (!o.q9_depth_reg.enabled) {
        return {};
    }
    VNH_RETURN_IF_SET(regulariser_front_opacity(o));
    VNH_RETURN_IF_SET(depth_pruning(o.q9_depth_reg));
    VNH_RETURN_IF_SET(depth_relocation(o.q9_depth_reg));
    return stable_support_depth_normal(o.q9_depth_reg);
}

} // namespace vnh::core::param::rules
