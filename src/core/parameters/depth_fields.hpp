#pragma once

// Field tables of the two nested depth records of OptimizationParameters (rows as in
// field_table.hpp). "q9_depth_reg" keys are read by "front_semantics_version": the
// traits kFrontV2, kFrontV3 and kFrontV3Strict gate the front-guard keys. Step rules
// mark the nominal step counts; start_step, warmup_steps, every, stats_every and
// finest_view_refresh_steps count actual iterations and are never scaled.

#include "core/parameters/field_table.hpp"

// clang-format off
#define VNH_Q9_DEPTH_REG_FIELDS(X) \
    /* depth input */ \
    X(bool, enabled, false, Always, kNone) \
    X(std::string, space, "camera-z", Always, kNone) \
    X(std::string, encoding, "linear-normalized", Always, kNone) \
    X(std::string, channel, "auto", Always, kNone) \
    X(std::string, folder, "", Always, kNone) \
    X(std::string, light_share_folder, "", Always, kNone) \
    /* mirror virtual depth */ \
    X(bool, mirror_virtual_depth, false, Always, kNone) \
    X(float, mirror_virtual_depth_metres_per_unit, 1.0f, Always, kNone) \
    X(std::string, mirror_virtual_depth_dump, "", Always, kNone) \
    X(float, mirror_virtual_depth_material, 0.6f, Always, kNone) \
    X(float, mirror_virtual_depth_anchor, 0.15f, Always, kNone) \
    X(bool, mirror_virtual_depth_sharp_cells, false, Always, kNone) \
    X(std::int32_t, mirror_virtual_depth_erode, 2, Always, kNone) \
    X(float, mirror_virtual_depth_refraction_veto, 0.05f, Always, kNone) \
    X(float, mirror_virtual_depth_up_facing, 0.0f, Always, kNone) \
    X(bool, mirror_virtual_depth_export, false, None, kNone) \
    X(std::string, mirror_virtual_depth_export_root, "", None, kNone) \
    X(std::int32_t, mirror_virtual_depth_export_test_cap_host_mb, 0, None, kNone) \
    X(std::int32_t, mirror_virtual_depth_export_test_cap_device_mb, 0, None, kNone) \
    X(std::int32_t, mirror_virtual_depth_export_max_minutes, 60, None, kNone) \
    X(float, mirror_virtual_depth_export_test_free_gb, 0.0f, None, kNone) \
    X(float, mirror_virtual_depth_cloud_voxel, 0.0f, None, kNone) \
    X(std::uint32_t, mirror_virtual_depth_cloud_voxel_adapt, 1, None, kNone) \
    X(float, mirror_virtual_depth_grazing_limit, 0.0f, None, kNone) \
    X(std::uint32_t, mirror_virtual_depth_seen_voxels, 0, None, kNone) \
    X(std::uint32_t, mirror_virtual_depth_anchor_views, 0, None, kNone) \
    X(float, mirror_virtual_depth_reflection_level, 0.3333f, None, kNone) \
    X(std::uint32_t, mirror_virtual_depth_sky_seen, 1, None, kNone) \
    X(std::int32_t, mirror_virtual_depth_lod, 1, None, kNone) \
    X(float, mirror_virtual_depth_lod_exact_work, 1e7f, None, kNone) \
    X(std::uint32_t, mirror_virtual_depth_lod_dense, 1, None, kNone) \
    X(float, mirror_virtual_depth_lod_exact_store, 32.0f, None, kNone) \
    X(float, mirror_virtual_depth_lod_share, 0.5f, None, kNone) \
    X(float, mirror_virtual_depth_lod_coarse, 0.125f, None, kNone) \
    X(std::uint32_t, mirror_virtual_depth_lod_reread, 1, None, kNone) \
    X(std::uint32_t, mirror_virtual_depth_lod_dense_cap, 1, None, kNone) \
    X(std::uint32_t, mirror_virtual_depth_lod_order, 1, None, kNone) \
    X(std::uint32_t, mirror_virtual_depth_lod_residency, 1, None, kNone) \
    X(std::uint32_t, mirror_virtual_depth_lod_raw, 1, None, kNone) \
    X(std::uint32_t, mirror_virtual_depth_export_parallel_views, 1, None, kNone) \
    X(std::uint32_t, mirror_virtual_depth_lod_merge_overlap, 1, None, kNone) \
    X(std::uint32_t, mirror_virtual_depth_export_loop_order, 1, None, kNone) \
    X(float, mirror_virtual_depth_anchor_budget, 4e6f, None, kNone) \
    X(std::uint32_t, mirror_virtual_depth_export_window, 0, None, kNone) \
    X(std::int32_t, mirror_virtual_depth_export_test_drop_views, 0, None, kNone) \
    X(std::uint32_t, mirror_virtual_depth_export_readers, 4, None, kNone) \
    X(std::uint32_t, mirror_virtual_depth_export_map_grid, 1, None, kNone) \
    X(std::uint32_t, mirror_virtual_depth_export_cache_tiers, 1, None, kNone) \
    X(std::string, mirror_virtual_depth_export_stage, "auto", None, kNone) \
    X(std::int32_t, mirror_virtual_depth_export_stage_test_corrupt, 0, None, kNone) \
    X(std::string, mirror_virtual_depth_unknown_glass, "", None, kNone) \
    X(bool, mirror_virtual_depth_seam_keepout, false, None, kNone) \
    /* depth decoding */ \
    X(float, near, 0.0f, Always, kNone) \
    X(float, far, 0.0f, Always, kNone) \
    X(float, unit_scale, 1.0f, Always, kNone) \
    X(float, invalid_value, 0.0f, Always, kNone) \
    X(bool, has_invalid_value, false, Always, kNone) \
    X(bool, ignore_max_depth, true, Always, kNone) \
    /* front guard: centre-owned gradient and proximal controller */ \
    X(float, front_weight, 1.5f, Always, kFrontV2) \
    X(float, front_margin_rel, 0.005f, Always, kFrontV2) \
    X(float, front_visibility_floor, 0.05f, Always, kNone) \
    X(float, front_min_confidence, 0.85f, Always, kNone) \
    X(bool, front_proximal, false, Always, kFrontV3) \
    X(std::uint32_t, front_proximal_start_step, 0, Always, kFrontV3Strict) \
    X(std::uint32_t, front_proximal_warmup_steps, 0, Always, kFrontV3Strict) \
    X(std::string, front_proximal_safety_mode, "conservative", Always, kFrontV3) \
    X(float, front_proximal_min_screen_std_pixels, 1.0f, Always, kFrontV3) \
    X(std::uint32_t, front_proximal_safety_radius, 0, Always, kFrontV3) \
    X(float, front_proximal_step_fraction, 0.5f, Always, kFrontV3) \
    X(float, front_proximal_max_step_rel, 0.002f, Always, kFrontV3) \
    X(float, front_proximal_max_step_pixels, 1.5f, Always, kFrontV3) \
    X(float, front_proximal_margin_rel, 0.0025f, Always, kFrontV3) \
    X(float, front_proximal_margin_pixels, 1.0f, Always, kFrontV3) \
    X(float, front_proximal_decay_start_fraction, 0.6f, Always, kFrontV3) \
    X(float, front_proximal_final_step_scale, 0.25f, Always, kFrontV3) \
    X(std::uint32_t, front_stop_step, 0, Always, kUSatKeepZero) \
    X(std::uint32_t, front_fade_steps, 1000, Always, kUSatKeepZero) \
    X(std::uint32_t, front_proximal_stop_step, 0, Always, kFrontV3Strict) \
    X(float, legacy_front_weight, 0.0f, Always, kFrontV2) \
    X(float, legacy_front_margin_rel, 0.0025f, Always, kFrontV2) \
    X(float, front_opacity_weight, 0.0f, Always, kNone) \
    X(std::string, safe_target, "cross", Always, kNone) \
    /* opacity suppression */ \
    X(float, opacity_margin_rel, 0.05f, Always, kNone) \
    X(float, opacity_min_confidence, 0.95f, Always, kNone) \
    X(std::uint32_t, opacity_neighborhood_radius, 2, Always, kNone) \
    X(std::string, opacity_safety_mode, "legacy", Always, kNone) \
    X(float, opacity_min_screen_std_pixels, 1.0f, Always, kNone) \
    X(std::uint32_t, opacity_safety_radius, 0, Always, kNone) \
    X(float, front_finest_view_ratio, 0.0f, Always, kNone) \
    X(float, opacity_finest_view_ratio, 0.0f, Always, kNone) \
    X(std::uint32_t, finest_view_refresh_steps, 200, Always, kNone) \
    /* shared schedule, numerics and statistics */ \
    X(std::uint32_t, start_step, 500, Always, kNone) \
    X(std::uint32_t, warmup_steps, 0, Always, kNone) \
    X(float, final_front_scale, 1.0f, Always, kNone) \
    X(std::uint32_t, every, 1, Always, kNone) \
    X(float, front_margin_abs, 0.0f, Always, kNone) \
    X(float, charbonnier_eps, 1e-6f, Always, kNone) \
    X(float, responsibility_alpha_floor, 1e-6f, Always, kNone) \
    X(float, min_responsibility, 1e-4f, Always, kNone) \
    X(float, edge_rel, 0.03f, Always, kNone) \
    X(float, edge_confidence_floor, 0.05f, Always, kNone) \
    X(float, stable_support_low, 0.33f, Always, kNone) \
    X(float, stable_support_high, 0.9f, Always, kNone) \
    X(std::uint32_t, stats_every, 0, Always, kNone) \
    /* depth pruning of front floaters */ \
    X(bool, prune_enabled, false, Always, kNone) \
    X(std::string, prune_action, "remove", Always, kNone) \
    X(float, prune_fade_factor, 0.5f, Always, kNone) \
    X(std::uint32_t, prune_start_step, 1500, Always, kUSat) \
    X(std::uint32_t, prune_stop_step, 0, Always, kUSatKeepZero) \
    X(std::uint32_t, prune_full_step, 7000, Always, kUSat) \
    X(std::uint32_t, prune_sample_every, 1, Always, kUSatMin1) \
    X(std::uint32_t, prune_every, 100, Always, kUSatMin1) \
    X(std::uint32_t, prune_min_samples, 32, Always, kNone) \
    X(float, prune_min_confidence, 0.5f, Always, kNone) \
    X(std::uint32_t, prune_min_views, 3, Always, kNone) \
    X(bool, prune_flush_before_refine, true, Always, kNone) \
    X(float, prune_initial_margin_rel, 0.04f, Always, kNone) \
    X(float, prune_extra_margin_rel, 0.01f, Always, kNone) \
    X(float, prune_min_support, 1.0f, Always, kNone) \
    X(float, prune_hit_ratio, 0.7f, Always, kNone) \
    X(float, prune_mean_front_rel, 0.02f, Always, kNone) \
    X(float, prune_severe_hit_ratio, 0.5f, Always, kNone) \
    X(float, prune_severe_mean_front_rel, 0.06f, Always, kNone) \
    X(float, prune_max_fraction, 0.02f, Always, kNone) \
    X(bool, prune_dry_run, false, Always, kNone) \
    /* depth relocation of front floaters */ \
    X(bool, relocate_enabled, false, Always, kNone) \
    X(bool, relocate_dry_run, false, Always, kNone) \
    X(std::uint32_t, relocate_start_step, 1500, Always, kUSat) \
    X(std::uint32_t, relocate_stop_step, 0, Always, kUSatKeepZero) \
    X(std::uint32_t, relocate_full_step, 7000, Always, kUSat) \
    X(std::uint32_t, relocate_sample_every, 2, Always, kUSatMin1) \
    X(std::uint32_t, relocate_window_steps, 100, Always, kUSatMin1) \
    X(std::uint32_t, relocate_min_window_samples, 16, Always, kNone) \
    X(std::uint32_t, relocate_min_views, 3, Always, kNone) \
    X(float, relocate_min_confidence, 0.5f, Always, kNone) \
    X(float, relocate_min_support, 2.0f, Always, kNone) \
    X(float, relocate_min_front_ratio, 0.75f, Always, kNone) \
    X(float, relocate_min_front_error_rel, 0.01f, Always, kNone) \
    X(float, relocate_min_coherence, 0.7f, Always, kNone) \
    X(float, relocate_initial_margin_rel, 0.02f, Always, kNone) \
    X(float, relocate_final_margin_rel, 0.005f, Always, kNone) \
    X(float, relocate_arrival_margin_rel, 0.0025f, Always, kNone) \
    X(float, relocate_max_move_rel, 0.15f, Always, kNone) \
    X(float, relocate_move_fraction, 0.5f, Always, kNone) \
    X(float, relocate_max_fraction, 0.0025f, Always, kNone) \
    X(std::uint32_t, relocate_max_vram_mb, 0, Always, kNone) \
    /* depth-normal covariance alignment */ \
    X(bool, depth_normal_enabled, false, Always, kNone) \
    X(float, depth_normal_weight, 0.7f, Always, kNone) \
    X(std::uint32_t, depth_normal_start_step, 0, Always, kUSatKeepZero) \
    X(std::uint32_t, depth_normal_warmup_steps, 1000, Always, kUSatKeepZero) \
    X(std::uint32_t, depth_normal_every, 4, Always, kUSatMin1) \
    X(float, depth_normal_edge_rel, 0.02f, Always, kNone) \
    X(float, depth_normal_max_rmse_rel, 0.01f, Always, kNone) \
    X(float, depth_normal_min_confidence, 0.15f, Always, kNone) \
    X(float, depth_normal_slab_rel, 0.005f, Always, kNone) \
    X(float, depth_normal_slab_abs, 0.0f, Always, kNone) \
    X(float, depth_normal_slab_pixels, 1.0f, Always, kNone) \
    X(float, depth_normal_min_support, 0.15f, Always, kNone) \
    X(float, depth_normal_min_coherence, 0.8f, Always, kNone) \
    X(float, depth_normal_thickness_pixels, 0.5f, Always, kNone) \
    X(float, depth_normal_thickness_abs, 1e-4f, Always, kNone) \
    X(float, depth_normal_min_thickness_ratio, 0.05f, Always, kNone) \
    X(float, depth_normal_max_rotation_degrees, 3.5f, Always, kNone) \
    X(float, depth_normal_max_scale_step, 0.02f, Always, kNone) \
    X(float, depth_normal_min_scale_alignment, 0.995f, Always, kNone) \
    X(float, depth_normal_min_screen_std_pixels, 0.35f, Always, kNone) \
    X(bool, depth_normal_front_envelope, false, Always, kNone) \
    X(float, depth_normal_envelope_sigma, 2.5f, Always, kNone) \
    X(float, depth_normal_envelope_behind_pixels, 1.5f, Always, kNone)

#define VNH_Q9_DEPTH_SEED_FIELDS(X) \
    X(bool, enabled, false, Always, kNone) \
    X(std::uint32_t, max_orig_points, 0, Always, kNone) \
    X(std::uint32_t, max_seed_points, 0, Always, kNone) \
    X(std::uint32_t, candidates_per_image, 0, Always, kNone) \
    X(bool, use_rgb_features, false, Always, kNone) \
    X(std::string, color_mode, "nearest", Always, kNone) \
    X(float, source_color_radius_px, 1.5f, Always, kNone) \
    X(std::uint32_t, load_workers, 2, Always, kNone) \
    X(std::string, rgb_load_mode, "parallel", Always, kNone) \
    X(float, feature_fraction, 0.8f, Always, kNone) \
    X(std::uint32_t, tile_size_px, 8, Always, kNone) \
    X(std::uint32_t, min_views, 2, Always, kNone) \
    X(float, match_radius_px, 1.5f, Always, kNone) \
    X(float, existing_radius_px, 1.0f, Always, kNone) \
    X(float, sigma_px, 0.5f, Always, kNone) \
    X(float, opacity, 0.1f, Always, kNone) \
    X(std::uint32_t, image_stride, 1, Always, kNone) \
    X(bool, existing_depth_aware, false, Always, kNone) \
    X(float, existing_depth_tolerance_px, 1.0f, Always, kNone) \
    X(bool, source_free_space_attenuate, false, Always, kNone) \
    X(float, source_free_space_opacity, 0.01f, Always, kNone) \
    X(float, source_free_space_max_fraction, 0.05f, Always, kNone) \
    X(bool, solid, false, Always, kNone) \
    X(float, solid_opacity_max, 0.55f, Always, kNone) \
    X(float, solid_min_score, 0.7f, Always, kNone) \
    X(float, solid_rgb_tolerance, 0.15f, Always, kNone) \
    X(bool, surface_align, false, Always, kNone) \
    X(float, surface_tangent_sigma_px, 2.0f, Always, kNone) \
    X(float, surface_normal_ratio, 0.1f, Always, kNone) \
    X(float, surface_min_confidence, 0.75f, Always, kNone) \
    X(std::uint32_t, surface_cache_max_mb, 4096, Always, kNone) \
    X(bool, light_mask, false, Always, kNone) \
    X(float, light_mask_refl, 0.9f, Always, kNone) \
    X(float, light_mask_refr, 2.0f, Always, kNone) \
    X(float, light_mask_planar_rel, 0.002f, Always, kNone) \
    X(std::string, light_mask_mode, "vote", Always, kNone) \
    X(std::string, light_mask_refraction, "through", Always, kNone)
// clang-format on
