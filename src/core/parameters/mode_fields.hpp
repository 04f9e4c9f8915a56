#pragma once

// Field tables of the batch-mode records (rows as in field_table.hpp). None of them has a
// JSON form: the command line fills them and the mode drivers read them.

#include "core/parameters/field_table.hpp"

// clang-format off
#define VNH_MESH2SPLAT_OPTIONS_FIELDS(X) \
    X(std::int32_t, resolution, 1024, None, kNone) \
    X(float, sigma, 0.65f, None, kNone) \
    X(float, extra0, 0.0f, None, kNone) \
    X(float, extra1, 0.0f, None, kNone) \
    X(float, extra2, 1.0f, None, kNone) \
    X(float, extra3, 0.7f, None, kNone) \
    X(float, extra4, 0.4f, None, kNone)

#define VNH_CONVERT_PARAMETERS_FIELDS(X) \
    X(std::filesystem::path, input_path, {}, None, kNone) \
    X(std::filesystem::path, output_path, {}, None, kNone) \
    X(ExportFormat, format, ExportFormat::Ply, None, kNone) \
    X(std::int32_t, sh_degree, 3, None, kNone) \
    X(SsogLodSettings, ssog_lod, {}, None, kNone) \
    X(std::int32_t, spz_version, 4, None, kNone) \
    X(std::int32_t, tiles_x, 1, None, kNone) \
    X(std::int32_t, tiles_y, 1, None, kNone) \
    X(RadLodBuilder, lod_builder, RadLodBuilder::Bhatt, None, kNone) \
    X(RadChunkLayout, rad_chunk_layout, RadChunkLayout::Streamable, None, kNone) \
    X(bool, overwrite, false, None, kNone) \
    X(bool, embed_provenance, true, None, kNone) \
    X(bool, flip_yz, false, None, kNone)

#define VNH_MESH2SPLAT_PARAMETERS_FIELDS(X) \
    X(std::filesystem::path, input_path, {}, None, kNone) \
    X(std::filesystem::path, output_path, {}, None, kNone) \
    X(ExportFormat, format, ExportFormat::Ply, None, kNone) \
    X(std::vector<ExportFormat>, formats, {ExportFormat::Ply}, None, kNone) \
    X(Mesh2SplatOptions, options, {}, None, kNone) \
    X(SsogLodSettings, ssog_lod, {}, None, kNone) \
    X(std::int32_t, spz_version, 4, None, kNone) \
    X(bool, overwrite, false, None, kNone) \
    X(bool, embed_provenance, true, None, kNone)

#define VNH_PREPROCESS_PARAMETERS_FIELDS(X) \
    X(std::filesystem::path, dataset_path, {}, None, kNone) \
    X(std::string, images, "images", None, kNone) \
    X(std::filesystem::path, model_path, {}, None, kNone) \
    X(PreprocessOutputMode, mode, PreprocessOutputMode::Both, None, kNone) \
    X(InferenceBackend, inference_backend, InferenceBackend::Native, None, kNone) \
    X(std::int32_t, max_side, 518, None, kNone) \
    X(std::int64_t, num_tokens, 1800, None, kNone) \
    X(std::int32_t, threads, 0, None, kNone) \
    X(std::int32_t, png_compression, 1, None, kNone) \
    X(std::int32_t, bit_depth, 16, None, kNone) \
    X(bool, overwrite, false, None, kNone) \
    X(bool, no_download, false, None, kNone) \
    X(bool, download_only, false, None, kNone) \
    X(std::vector<std::filesystem::path>, image_paths, {}, None, kNone) \
    X(std::string, normals_folder, "normals", None, kNone)

#define VNH_PROVENANCE_STAMP_FIELDS(X) \
    X(std::string, export_id, "", None, kNone) \
    X(std::int32_t, iteration, -1, None, kNone) \
    X(std::string, strategy, "", None, kNone) \
    X(std::string, app_version, "", None, kNone) \
    X(std::string, build_commit, "", None, kNone) \
    X(std::string, exported_at, "", None, kNone) \
    X(std::string, project, "", None, kNone) \
    X(std::string, commit, "", None, kNone) \
    X(std::string, node, "", None, kNone) \
    X(std::string, dataset, "", None, kNone)
// clang-format on
