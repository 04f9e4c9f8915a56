#pragma once

// The run of experimental training settings that sits inside OptimizationParameters
// between the ktvl growth settings and the initialisation settings (rows as in
// field_table.hpp). None has a JSON key or a property: the command line sets them and
// every one is carried into parameters reloaded from a checkpoint.

#include "core/parameters/field_table.hpp"

// clang-format off
#define VNH_Q9_CLI_TRAINING_FIELDS(X) \
    /* far-field growth and solid surface */ \
    X(float, q9_far_growth_cap, 0.3f, None, kCarry) \
    X(float, q9_far_decay_scale, 0.25f, None, kCarry) \
    X(float, q9_solid_weight, 0.0f, None, kCarry) \
    X(float, q9_solid_band_rel, 0.01f, None, kCarry) \
    X(float, q9_solid_color_tol, 0.06f, None, kCarry) \
    X(float, q9_solid_scale_gate, 1.0f, None, kCarry) \
    X(float, q9_solid_finest_view_ratio, 0.0f, None, kCarry) \
    X(std::int32_t, q9_solid_neighbors, 16, None, kCarry) \
    X(bool, q9_solid_fill, false, None, kCarry) \
    X(float, q9_solid_highlight_veto, 0.0f, None, kCarry) \
    X(float, q9_solid_range_veto, 0.0f, None, kCarry) \
    X(std::int32_t, q9_solid_range_drop, 1, None, kCarry) \
    X(float, q9_solid_veto_scale, 0.0f, None, kCarry) \
    X(bool, q9_solid_coherent, false, None, kCarry) \
    X(std::int32_t, q9_solid_veto_spread, 0, None, kCarry) \
    X(float, q9_solid_veto_spread_share, 0.5f, None, kCarry) \
    X(float, q9_solid_veto_spread_mild, 0.0f, None, kCarry) \
    X(bool, q9_solid_veto_bilinear, false, None, kCarry) \
    X(bool, q9_solid_veto_footprint, false, None, kCarry) \
    X(float, q9_solid_veto_blur, 0.0f, None, kCarry) \
    X(bool, q9_solid_veto_facing, false, None, kCarry) \
    X(float, q9_solid_veto_cos, 0.0f, None, kCarry) \
    X(float, q9_solid_veto_edge, 0.05f, None, kCarry) \
    X(float, q9_solid_veto_spread_plane, 0.02f, None, kCarry) \
    X(float, q9_solid_veto_sd, 0.0f, None, kCarry) \
    X(float, q9_solid_band_back, 1.0f, None, kCarry) \
    X(float, q9_solid_band_finest_px, 0.0f, None, kCarry) \
    X(bool, q9_solid_push_barrier, false, None, kCarry) \
    X(float, q9_solid_growth_credit, 0.0f, None, kCarry) \
    X(float, q9_solid_opacity_floor, 0.0f, None, kCarry) \
    X(float, q9_solid_opacity_floor_gate, 0.3f, None, kCarry) \
    X(float, q9_solid_needle_ratio, 0.0f, None, kCarry) \
    X(float, q9_solid_flatten, 0.0f, None, kCarry) \
    X(float, q9_solid_consensus, 0.0f, None, kCarry) \
    X(float, q9_solid_veto_soft_tau, 0.0f, None, kCarry) \
    X(std::int32_t, q9_solid_veto_soft_m, 0, None, kCarry) \
    X(std::int32_t, q9_solid_veto_coherent, 0, None, kCarry) \
    X(float, q9_solid_region_veto, 0.0f, None, kCarry) \
    X(std::int32_t, q9_solid_region_min_cells, 64, None, kCarry) \
    X(float, q9_solid_spread_licence_t, 0.0f, None, kCarry) \
    X(std::int32_t, q9_solid_spread_licence_n, 1, None, kCarry) \
    X(std::int32_t, q9_solid_spread_licence_r, 36, None, kCarry) \
    X(float, q9_solid_veto_sh, 0.0f, None, kCarry) \
    X(float, q9_solid_veto_sh_seed, 0.0f, None, kCarry) \
    X(float, q9_solid_region_sh, 0.0f, None, kCarry) \
    X(std::int32_t, q9_solid_region_sh_min_cells, 64, None, kCarry) \
    X(float, q9_solid_sh_consensus, 0.0f, None, kCarry) \
    X(bool, q9_solid_region_and, false, None, kCarry) \
    X(std::string, q9_solid_protect_folder, "", None, kCarry) \
    /* noise cut */ \
    X(std::string, q9_noise_cut_folder, "", None, kCarry) \
    X(std::int32_t, q9_noise_cut_start, 500, None, kCarry) \
    X(bool, q9_noise_cut_budget, false, None, kCarry) \
    X(bool, q9_noise_cut_auto, false, None, kCarry) \
    X(float, q9_noise_cut_allowance, 0.05f, None, kCarry) \
    X(float, q9_noise_cut_auto_k, 8.0f, None, kCarry) \
    X(float, q9_noise_cut_auto_s0, 0.0075f, None, kCarry) \
    X(float, q9_noise_cut_auto_kz, 3.0f, None, kCarry) \
    X(std::int32_t, q9_noise_cut_auto_min_views, 12, None, kCarry) \
    X(std::string, q9_noise_cut_auto_regions, "reflective", None, kCarry) \
    X(bool, q9_noise_cut_auto_shfree, false, None, kCarry) \
    X(std::int32_t, q9_noise_cut_auto_coherence, 1, None, kCarry) \
    X(float, q9_noise_cut_auto_coh_tau, 0.1f, None, kCarry) \
    X(std::int32_t, q9_noise_cut_auto_coh_env, 1, None, kCarry) \
    X(bool, q9_noise_cut_auto_coh_exact, false, None, kCarry) \
    X(std::string, q9_noise_cut_auto_dump, "", None, kCarry) \
    /* occlusion gate, occluder hide and paint guard */ \
    X(float, q9_occlusion_gate, 0.0f, None, kCarry) \
    X(float, q9_occlusion_edge_px, 0.0f, None, kCarry) \
    X(bool, q9_occlusion_stateless, false, None, kCarry) \
    X(float, q9_occlusion_veto, 0.0f, None, kCarry) \
    X(float, q9_occlusion_rough, 0.0f, None, kCarry) \
    X(float, q9_occlusion_rough_fill, 0.5f, None, kCarry) \
    X(float, q9_occlusion_confirm_center, 0.0f, None, kCarry) \
    X(float, q9_occlusion_confirm_weight, 0.05f, None, kCarry) \
    X(std::int32_t, q9_occlusion_byte_dump, 0, None, kCarry) \
    X(std::string, q9_lineage_dump, "", None, kCarry) \
    X(float, q9_occlusion_coarse_ratio, 0.0f, None, kCarry) \
    X(bool, q9_occlusion_confirm_map, false, None, kCarry) \
    X(bool, q9_occlusion_planar_map, false, None, kCarry) \
    X(bool, q9_occlusion_slope_near, false, None, kCarry) \
    X(float, q9_occluder_hide, 0.0f, None, kCarry) \
    X(float, q9_occluder_hide_abs, 0.1f, None, kCarry) \
    X(bool, q9_occluder_hide_ring, false, None, kCarry) \
    X(std::int32_t, q9_occluder_hide_radius, 1, None, kCarry) \
    X(std::int32_t, q9_occluder_hide_ring_radius, 0, None, kCarry) \
    X(bool, q9_occluder_hide_ring_observed, false, None, kCarry) \
    X(std::int32_t, q9_occluder_hide_credit, 0, None, kCarry) \
    X(float, q9_hidden_sh_pull, 0.0f, None, kCarry) \
    X(float, q9_occlusion_slope_cap, 0.0f, None, kCarry) \
    X(float, q9_behind_fade, 0.0f, None, kCarry) \
    X(float, q9_hidden_bg_pull, 0.0f, None, kCarry) \
    X(float, q9_hidden_bg_band, 0.0f, None, kCarry) \
    X(float, q9_occluder_hide_colour, 0.0f, None, kCarry) \
    X(std::int32_t, q9_occluder_hide_colour_radius, 3, None, kCarry) \
    X(bool, q9_occlusion_paint_hide_near, false, None, kCarry) \
    X(float, q9_occlusion_far, 0.0f, None, kCarry) \
    X(float, q9_occlusion_paint, 0.0f, None, kCarry) \
    X(std::string, q9_occlusion_paint_block, "hidden", None, kCarry) \
    X(float, q9_occlusion_paint_hide, 0.5f, None, kCarry) \
    X(float, q9_occlusion_paint_min, 0.0f, None, kCarry) \
    X(std::int32_t, q9_bwd_min_blocks, 4, None, kCarry) \
    X(float, q9_lens_prune, 0.0f, None, kCarry) \
    /* sort jitter and sort consistency */ \
    X(float, q9_sort_jitter, 0.0f, None, kCarry) \
    X(float, q9_sort_jitter_start, 0.0f, None, kCarry) \
    X(bool, q9_sort_consistency, false, None, kCarry) \
    X(float, q9_sort_consistency_lambda, 0.0f, None, kCarry) \
    X(std::int32_t, q9_sort_consistency_every, 1, None, kCarry) \
    X(std::string, q9_sort_consistency_scope, "cut", None, kCarry) \
    X(bool, q9_sort_consistency_colour_only, false, None, kCarry) \
    X(float, q9_sort_consistency_eps, 1.0f / 255.0f, None, kCarry) \
    X(float, q9_sort_jitter_warp, 0.0f, None, kCarry) \
    X(std::string, q9_sort_jitter_scope, "all", None, kCarry) \
    /* depth input handling and hidden-layer colour */ \
    X(bool, q9_depth_unknown_nan, false, None, kCarry) \
    X(std::string, q9_depth_aa, "filtered", None, kCarry) \
    X(float, q9_depth_aa_min_depth, 0.5f, None, kCarry) \
    X(float, q9_depth_aa_floor_jump, 0.0f, None, kCarry) \
    X(std::string, q9_occlusion_paint_unconfirmed, "", None, kCarry) \
    X(float, q9_occlusion_paint_unconfirmed_margin, 0.2f, None, kCarry) \
    X(bool, q9_depth_aa_ring_observed, false, None, kCarry) \
    X(std::int32_t, q9_depth_aa_reach_cells, 0, None, kCarry) \
    X(float, q9_hidden_colour, 0.0f, None, kCarry) \
    X(float, q9_hidden_colour_band, 0.02f, None, kCarry) \
    X(float, q9_hidden_colour_min_depth, 0.0f, None, kCarry) \
    X(std::string, q9_hidden_colour_where, "solid", None, kCarry) \
    /* occluder seed and texture seed */ \
    X(std::int32_t, q9_occluder_seed_dose, 0, None, kCarry) \
    X(float, q9_occluder_seed_min_error, 0.15f, None, kCarry) \
    X(float, q9_occluder_seed_ratio, 1.5f, None, kCarry) \
    X(bool, q9_occluder_seed_last, false, None, kCarry) \
    X(bool, q9_occluder_seed_ridge, false, None, kCarry) \
    X(float, q9_occluder_seed_verify_ratio, 0.0f, None, kCarry) \
    X(std::int32_t, q9_occluder_seed_verify_max_age, 10, None, kCarry) \
    X(float, q9_occluder_seed_verify_parallax, 0.0f, None, kCarry) \
    X(float, q9_occluder_seed_verify_agree, 0.03f, None, kCarry) \
    X(float, q9_occluder_seed_mixed_agree, 0.0f, None, kCarry) \
    X(float, q9_occluder_seed_mixed_edge, 0.02f, None, kCarry) \
    X(float, q9_occluder_seed_mixed_cluster, 0.01f, None, kCarry) \
    X(std::int32_t, q9_occluder_seed_mixed_near_min, 2, None, kCarry) \
    X(float, q9_occluder_seed_anchor, 0.0f, None, kCarry) \
    X(std::int32_t, q9_noise_cut_texture_seed_dose, 0, None, kCarry) \
    X(float, q9_noise_cut_texture_seed_min_deficit, 0.02f, None, kCarry) \
    X(float, q9_noise_cut_texture_seed_agree, 0.05f, None, kCarry) \
    X(float, q9_noise_cut_texture_seed_share, 0.5f, None, kCarry) \
    X(float, q9_noise_cut_texture_seed_window_start, 0.3f, None, kCarry) \
    X(float, q9_noise_cut_texture_seed_window_stop, 0.8f, None, kCarry) \
    /* mixed-pixel depth target */ \
    X(std::int32_t, q9_depth_mixed_target_radius, 0, None, kCarry) \
    X(float, q9_depth_mixed_target_mix_max, 0.25f, None, kCarry) \
    X(std::uint32_t, q9_depth_mixed_target_near_min, 2, None, kCarry) \
    X(float, q9_depth_mixed_target_edge, 0.02f, None, kCarry) \
    X(float, q9_depth_mixed_target_cluster, 0.01f, None, kCarry) \
    X(std::uint32_t, q9_depth_mixed_target_keep_width, 0, None, kCarry) \
    X(bool, q9_depth_mixed_target_relief, false, None, kCarry) \
    X(bool, q9_depth_mixed_target_fgwin, false, None, kCarry) \
    /* multi-view free-space audit */ \
    X(float, q9_free_audit_margin, 0.0f, None, kCarry) \
    X(float, q9_free_audit_share, 0.3f, None, kCarry) \
    X(float, q9_free_audit_ratio, 2.0f, None, kCarry) \
    X(float, q9_free_audit_min_votes, 6.0f, None, kCarry) \
    X(float, q9_free_audit_fade, 0.5f, None, kCarry) \
    X(float, q9_free_audit_decay, 0.75f, None, kCarry) \
    X(std::int32_t, q9_free_audit_start, 2000, None, kCarry | kAuditStart) \
    X(float, q9_free_audit_max_px, 0.0f, None, kCarry) \
    X(float, q9_free_audit_solid, 0.5f, None, kCarry) \
    X(float, q9_free_audit_gate_px, 0.0f, None, kCarry) \
    X(float, q9_free_audit_nearmiss_tol, 0.0f, None, kCarry) \
    X(float, q9_free_audit_nearmiss_band, 0.03f, None, kCarry) \
    X(float, q9_free_audit_nearmiss_share, 0.5f, None, kCarry) \
    X(float, q9_free_audit_nearmiss_support, 0.25f, None, kCarry) \
    X(float, q9_free_audit_nearmiss_min_votes, 2.0f, None, kCarry) \
    X(float, q9_free_audit_nearmiss_max_px, 0.0f, None, kCarry) \
    X(float, q9_free_audit_nearmiss_fade, 0.0f, None, kCarry) \
    X(float, q9_free_audit_nearmiss_two, 0.2f, None, kCarry) \
    X(std::int32_t, q9_free_audit_nearmiss_start, -1, None, kCarry | kAuditStartPositive) \
    X(float, q9_free_audit_nearmiss_hug_front, 0.0f, None, kCarry) \
    X(float, q9_free_audit_nearmiss_hug_hidden, 0.2f, None, kCarry) \
    X(float, q9_free_audit_mixed_tol, 0.0f, None, kCarry) \
    X(float, q9_free_audit_mixed_support, 0.3f, None, kCarry) \
    X(float, q9_free_audit_mixed_off, 0.5f, None, kCarry) \
    X(float, q9_free_audit_mixed_two, 0.2f, None, kCarry) \
    X(float, q9_free_audit_mixed_min_votes, 2.0f, None, kCarry) \
    X(float, q9_free_audit_mixed_max_px, 0.0f, None, kCarry) \
    X(float, q9_free_audit_mixed_mid_px, 0.0f, None, kCarry) \
    X(float, q9_free_audit_mixed_far, 0.0f, None, kCarry) \
    X(float, q9_free_audit_mixed_fade, 0.0f, None, kCarry) \
    X(std::int32_t, q9_free_audit_mixed_start, -1, None, kCarry | kAuditStartPositive) \
    X(float, q9_free_audit_mixed_edge, 0.02f, None, kCarry) \
    X(float, q9_free_audit_mixed_cluster, 0.01f, None, kCarry) \
    X(float, q9_free_audit_mixed_front, 0.0f, None, kCarry) \
    /* further switches */ \
    X(bool, q9_depth_near_clip_mask, false, None, kCarry) \
    X(float, q9_scale_floor_min_px, 0.0f, None, kCarry) \
    X(float, q9_scale_floor_mid_px, 0.0f, None, kCarry) \
    X(float, q9_opacity_unsupported_std_px, 0.0f, None, kCarry) \
    X(std::int32_t, q9_opacity_unsupported_radius, 0, None, kCarry) \
    X(float, q9_depth_normal_slab_planar, 0.0f, None, kCarry) \
    X(std::int32_t, q9_depth_normal_slab_planar_gate, 0, None, kCarry) \
    X(std::uint64_t, q9_ktvl_seed, 0, None, kCarry) \
    X(float, q9_opacity_reg_rendered, 0.0f, None, kCarry) \
    X(bool, q9_growth_plus_replace, false, None, kCarry) \
    /* export and command-line bookkeeping */ \
    X(bool, export_ply_flip_yz, false, None, kCarry) \
    X(bool, steps_scaler_given, false, None, kCarry) \
    /* mirror virtual-depth export pass (0 caps: the export's fixed caps) */ \
    X(bool, q9_mirror_virtual_depth_export, false, None, kCarry) \
    X(std::string, q9_mirror_virtual_depth_export_root, "", None, kCarry) \
    X(std::int32_t, q9_mirror_virtual_depth_export_test_host_mb, 0, None, kCarry) \
    X(std::int32_t, q9_mirror_virtual_depth_export_test_device_mb, 0, None, kCarry) \
    X(std::int32_t, q9_mirror_virtual_depth_export_max_minutes, 60, None, kCarry) \
    X(float, q9_mirror_virtual_depth_export_test_free_gb, 0.0f, None, kCarry) \
    X(float, q9_mirror_virtual_depth_cloud_voxel, 0.0f, None, kCarry) \
    X(std::int32_t, q9_mirror_virtual_depth_cloud_voxel_adapt, 1, None, kCarry) \
    X(float, q9_mirror_virtual_depth_grazing_limit, 0.0f, None, kCarry) \
    X(std::int32_t, q9_mirror_virtual_depth_seen_voxels, 0, None, kCarry) \
    X(std::int32_t, q9_mirror_virtual_depth_anchor_views, 0, None, kCarry) \
    X(float, q9_mirror_virtual_depth_reflection_level, 0.3333f, None, kCarry) \
    X(std::int32_t, q9_mirror_virtual_depth_sky_seen, 1, None, kCarry) \
    X(std::int32_t, q9_mirror_virtual_depth_lod, 1, None, kCarry) \
    X(float, q9_mirror_virtual_depth_lod_exact_work, 1e7f, None, kCarry) \
    X(std::int32_t, q9_mirror_virtual_depth_lod_dense, 1, None, kCarry) \
    X(float, q9_mirror_virtual_depth_lod_exact_store, 32.0f, None, kCarry) \
    X(float, q9_mirror_virtual_depth_lod_share, 0.5f, None, kCarry) \
    X(float, q9_mirror_virtual_depth_lod_coarse, 0.125f, None, kCarry) \
    X(std::int32_t, q9_mirror_virtual_depth_lod_reread, 1, None, kCarry) \
    X(std::int32_t, q9_mirror_virtual_depth_lod_dense_cap, 1, None, kCarry) \
    X(std::int32_t, q9_mirror_virtual_depth_lod_order, 1, None, kCarry) \
    X(std::int32_t, q9_mirror_virtual_depth_lod_residency, 1, None, kCarry) \
    X(std::int32_t, q9_mirror_virtual_depth_lod_raw, 1, None, kCarry) \
    X(std::int32_t, q9_mirror_virtual_depth_export_parallel_views, 1, None, kCarry) \
    X(std::int32_t, q9_mirror_virtual_depth_lod_merge_overlap, 1, None, kCarry) \
    X(std::int32_t, q9_mirror_virtual_depth_export_loop_order, 1, None, kCarry) \
    X(float, q9_mirror_virtual_depth_anchor_budget, 4e6f, None, kCarry) \
    X(std::int32_t, q9_mirror_virtual_depth_export_window, 0, None, kCarry) \
    X(std::int32_t, q9_mirror_virtual_depth_export_test_drop_views, 0, None, kCarry) \
    X(std::int32_t, q9_mirror_virtual_depth_export_readers, 4, None, kCarry) \
    X(bool, q9_mirror_virtual_depth_export_readers_given, false, None, kCarry) \
    X(std::int32_t, q9_mirror_virtual_depth_export_map_grid, 1, None, kCarry) \
    X(std::int32_t, q9_mirror_virtual_depth_export_cache_tiers, 1, None, kCarry) \
    X(std::string, q9_mirror_virtual_depth_export_stage, "auto", None, kCarry) \
    X(std::int32_t, q9_mirror_virtual_depth_export_stage_test_corrupt, 0, None, kCarry) \
    X(std::string, q9_mirror_virtual_depth_unknown_glass, "", None, kCarry) \
    X(bool, q9_mirror_virtual_depth_seam_keepout, false, None, kCarry)
// clang-format on
