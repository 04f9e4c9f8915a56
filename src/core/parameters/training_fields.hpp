#pragma once

// Field tables of the run records (rows as in field_table.hpp). The JSON rules are those
// of the records' JSON objects: LoadingParams, DatasetConfig and ServerConfig as the
// configuration file and checkpoints store them; TrainingParameters as the checkpoint's
// parameter JSON carries its run-level members ("optimization" is handled apart, since a
// document without it is read as optimisation parameters).

#include "core/parameters/field_table.hpp"

// clang-format off
#define VNH_LOADING_PARAMS_FIELDS(X) \
    X(bool, use_cpu_memory, true, Always, kNone) \
    X(float, min_cpu_free_memory_ratio, 0.1f, Always, kNone) \
    X(float, min_cpu_free_GB, 1.0f, Always, kNone) \
    X(bool, print_cache_status, true, Always, kNone) \
    X(std::int32_t, print_status_freq_num, 500, Always, kNone) \
    X(bool, use_16bit_color, false, Always, kNone)

#define VNH_DATASET_CONFIG_FIELDS(X) \
    X(std::filesystem::path, data_path, {}, Required, kNone) \
    X(std::filesystem::path, output_folder, {}, Required, kNone) \
    X(bool, output_folder_explicit, false, None, kNone) \
    X(std::string, output_name, "", WhenNotDefault, kNone) \
    X(std::string, images, "images", Required, kNone) \
    X(std::filesystem::path, mask_folder, {}, WhenNotDefault, kNone) \
    X(std::int32_t, resize_factor, -1, Required, kNone) \
    X(std::int32_t, q9_train_pixel_stride, 1, Always, kNone) \
    X(std::int32_t, test_every, 8, Required, kNone) \
    X(std::vector<std::string>, timelapse_images, {}, Always, kNone) \
    X(std::int32_t, timelapse_every, 50, Always, kNone) \
    X(std::int32_t, max_width, 3840, Required, kNone) \
    X(std::int32_t, min_track_length, 0, Always, kNone) \
    X(LoadingParams, loading_params, {}, Always, kNone) \
    X(bool, invert_masks, false, Always, kNone) \
    X(float, mask_threshold, 0.5f, Always, kNone) \
    X(bool, q9_assume_non_jpeg_alpha, false, Always, kNone) \
    X(bool, q9_premultiply_rgb_by_mask, false, Always, kNone) \
    X(bool, q9_trust_image_metadata, false, Always, kNone) \
    X(std::string, centralize_dataset, "off", None, kNone) \
    X(bool, norm_input, false, Always, kNone) \
    X(bool, q9_skip_init_normalization, false, Always, kNone)

#define VNH_SERVER_CONFIG_FIELDS(X) \
    X(std::int32_t, tcp_server_connection_port, -1, Always, kNone) \
    X(std::int32_t, tcp_broadcast_connection_port, -1, Always, kNone) \
    X(bool, tcp_connection, false, Always, kNone)

#define VNH_RENDER_PATH_CONFIG_FIELDS(X) \
    X(std::filesystem::path, camera_path, {}, None, kNone) \
    X(std::filesystem::path, scene_path, {}, None, kNone) \
    X(std::filesystem::path, output_path, {}, None, kNone) \
    X(std::int32_t, width, 1920, None, kNone) \
    X(std::int32_t, height, 1080, None, kNone) \
    X(std::int32_t, fps, 30, None, kNone) \
    X(std::int32_t, crf, 18, None, kNone) \
    X(bool, embed_provenance, true, None, kNone)

#define VNH_SSOG_LOD_SETTINGS_FIELDS(X) \
    X(std::int32_t, sog_iterations, 10, None, kNone) \
    X(std::int32_t, lod_levels, 4, None, kNone) \
    X(float, lod_ratio, 0.5f, None, kNone) \
    X(std::int32_t, lod_chunk_count, 512, None, kNone) \
    X(float, lod_chunk_extent, 16.0f, None, kNone) \
    X(std::int32_t, lod_chunk_min, 8, None, kNone)

#define VNH_TRAINING_PARAMETERS_FIELDS(X) \
    X(DatasetConfig, dataset, {}, Always, kNone) \
    X(OptimizationParameters, optimization, {}, None, kNone) \
    X(ServerConfig, server, {}, ReadOnly, kNone) \
    X(bool, safe_mode, false, None, kNone) \
    X(bool, no_download, false, None, kNone) \
    X(bool, reset_preferences, false, None, kNone) \
    X(bool, reset_layout, false, None, kNone) \
    X(bool, reset_all_settings, false, None, kNone) \
    X(std::optional<std::int32_t>, mcp_port, {}, None, kNone) \
    X(bool, q9_viewer_show_skybox, false, None, kNone) \
    X(std::string, q9_depth_front_mode, "", None, kNone) \
    X(std::vector<std::filesystem::path>, view_paths, {}, WhenNotDefault, kNone) \
    X(std::optional<std::filesystem::path>, import_cameras_path, {}, WhenNotDefault, kNone) \
    X(std::optional<std::string>, init_path, {}, WhenNotDefault, kNone) \
    X(std::vector<std::filesystem::path>, add_splat_paths, {}, WhenNotDefault, kNone) \
    X(std::vector<bool>, add_splat_freeze, {}, WhenNotDefault, kNone) \
    X(float, freeze_lr_scale, 0.0f, WhenNotDefault, kNone) \
    X(bool, exclude_frozen_add_splats_from_export, false, WhenNotDefault, kNone) \
    X(bool, embed_provenance, true, None, kNone) \
    X(std::optional<std::filesystem::path>, resume_checkpoint_path, {}, None, kNone) \
    X(std::optional<std::filesystem::path>, project_path, {}, None, kNone) \
    X(std::optional<std::filesystem::path>, resume_project_path, {}, None, kNone) \
    X(std::optional<std::filesystem::path>, data_project_path, {}, None, kNone) \
    X(std::optional<std::uint64_t>, save_project_at_iter, {}, None, kNone) \
    X(std::filesystem::path, save_project_path, {}, None, kNone) \
    X(std::optional<RenderPathConfig>, render_path, {}, None, kNone) \
    X(std::vector<std::filesystem::path>, python_scripts, {}, None, kNone) \
    X(std::optional<std::filesystem::path>, q9_custom_root_dir, {}, None, kNone) \
    X(std::optional<std::string>, q9_run_cache_mode, {}, None, kNone) \
    X(std::vector<ExportFormat>, export_formats, {}, None, kNone) \
    X(SsogLodSettings, ssog_lod, {}, None, kNone) \
    X(bool, q9_max_init_pc_explicit, false, None, kNone) \
    X(bool, iterations_explicit, false, None, kNone) \
    X(bool, bg_color_explicit, false, None, kNone) \
    X(ExplicitTrainingOverrides, explicit_overrides, {}, None, kNone) \
    X(std::vector<std::int32_t>, disabled_camera_uids, {}, WhenNotDefault, kNone)
// clang-format on
