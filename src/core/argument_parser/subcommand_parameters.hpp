#pragma once

// The settings records of the convert, mesh2splat and preprocess subcommands, and the
// output-format names shared by them and the training parser's --export list.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/export.hpp"
#include "core/parameters/export_format.hpp"

namespace vnh::core::args {

using OutputFormat = ExportFormat;

enum class RadLodBuilder : std::int32_t { Bhatt = 0, Octree = 1 };
enum class RadChunkMode : std::int32_t { Stream = 0, Native = 1 };

struct ConvertParameters {
    std::filesystem::path input_path;
    std::filesystem::path output_path;
    OutputFormat format = OutputFormat::Ply;
    std::int32_t sh_degree = 3; // -1 keeps the input's degree
    std::int32_t sog_iterations = 10;
    std::int32_t lod_levels = 4;
    float lod_ratio = 0.5f;
    std::int32_t lod_chunk_count = 512;
    float lod_chunk_extent = 16.0f;
    std::int32_t lod_chunk_min = 8;
    std::int32_t spz_version = 4;
    std::int32_t tiles_x = 1;
    std::int32_t tiles_y = 1;
    RadLodBuilder lod_builder = RadLodBuilder::Bhatt;
    RadChunkMode rad_chunks = RadChunkMode::Stream;
    bool overwrite = false;
    bool embed_provenance = true;
    bool flip_yz = false;

    bool operator==(const ConvertParameters&) const = default;
};

struct Mesh2SplatOptions {
    std::int32_t resolution_target = 1024;
    float sigma = 0.65f;
    float reserved_a = 0.0f;
    float reserved_b = 0.0f;
    float reserved_c = 1.0f;
    float reserved_d = 0.7f;
    float reserved_e = 0.4f;

    bool operator==(const Mesh2SplatOptions&) const = default;
};

struct Mesh2SplatParameters {
    std::filesystem::path input_path;
    std::filesystem::path output_path;
    OutputFormat format = OutputFormat::Ply; // the first of `formats`
    std::vector<OutputFormat> formats{OutputFormat::Ply};
    Mesh2SplatOptions options;
    std::int32_t sog_iterations = 10;
    std::int32_t lod_levels = 4;
    float lod_ratio = 0.5f;
    std::int32_t lod_chunk_count = 512;
    float lod_chunk_extent = 16.0f;
    std::int32_t lod_chunk_min = 8;
    std::int32_t spz_version = 4;
    bool overwrite = false;
    bool embed_provenance = true;

    bool operator==(const Mesh2SplatParameters&) const = default;
};

enum class PreprocessOutput : std::int32_t { Depth = 0, Normals = 1, Both = 2 };
enum class InferenceBackend : std::int32_t { Native = 0 };

struct PreprocessParameters {
    std::filesystem::path dataset_path;
    std::string images_folder = "images";
    std::filesystem::path model_path;
    PreprocessOutput mode = PreprocessOutput::Both;
    InferenceBackend inference_backend = InferenceBackend::Native;
    std::int32_t max_side = 518; // 0: no resize
    std::int64_t num_tokens = 1800;
    std::int32_t threads = 0; // 0: every core
    std::int32_t png_compression = 1;
    std::int32_t bit_depth = 16;
    bool overwrite = false;
    bool no_download = false;
    bool download_only = false;
    std::vector<std::string> extra_models;
    std::string normals_folder = "normals";

    bool operator==(const PreprocessParameters&) const = default;
};

// "ply" or ".ply" and likewise sog, ssog, spz, html, usd, usda, usdc, rad; exact.
[[nodiscard]] VNH_CORE_API std::optional<OutputFormat> parse_output_format(std::string_view text);

// A comma-separated list (empty pieces skipped, pieces trimmed of blanks and tabs, first
// mention kept). Errors: "Invalid format '{}'. Use: ply, sog, ssog, spz, html, usd, usda,
// usdc, rad" and "No output formats specified".
[[nodiscard]] VNH_CORE_API std::expected<std::vector<OutputFormat>, std::string>
parse_output_format_list(std::string_view text);

} // namespace vnh::core::args
