#pragma once

// The records of the batch modes (convert, mesh to splat, preprocess), the provenance
// stamp that exports embed, and the value side of the SSOG level-of-detail options.
// Members and defaults come from mode_fields.hpp; the records are plain values.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/export.hpp"
#include "core/parameters/export_format.hpp"
#include "core/parameters/mode_fields.hpp"
#include "core/parameters/training_parameters.hpp"

namespace vnh::core {

// Options of the mesh-to-splat converter, carried unchanged to it. `resolution` is the
// raster resolution target (at least 16), `sigma` the Gaussian scale (positive); the
// last five values belong to the converter.
struct VNH_CORE_API Mesh2SplatOptions {
    VNH_MESH2SPLAT_OPTIONS_FIELDS(VNH_PARAM_DECLARE_MEMBER)

    bool operator==(const Mesh2SplatOptions&) const = default;
};

// Where an exported file came from. iteration -1 means none to report.
struct VNH_CORE_API ProvenanceStamp {
    VNH_PROVENANCE_STAMP_FIELDS(VNH_PARAM_DECLARE_MEMBER)

    ProvenanceStamp();
    ProvenanceStamp(const ProvenanceStamp&);
    ProvenanceStamp(ProvenanceStamp&&) noexcept;
    ProvenanceStamp& operator=(const ProvenanceStamp&);
    ProvenanceStamp& operator=(ProvenanceStamp&&) noexcept;
    ~ProvenanceStamp();
    bool operator==(const ProvenanceStamp&) const = default;
};

// The format words of the command line: "ply", "sog", "ssog", "spz", "html", "usd",
// "usda", "usdc", "rad", each also with a leading dot. Case-sensitive.
[[nodiscard]] VNH_CORE_API std::optional<ExportFormat> export_format_from_text(std::string_view word) noexcept;
// The word of a format ("ply", ...).
[[nodiscard]] VNH_CORE_API std::string_view export_format_name(ExportFormat format) noexcept;

} // namespace vnh::core

namespace vnh::core::param {

enum class PreprocessOutputMode : std::int32_t { Depth = 0, Normals = 1, Both = 2 };
enum class InferenceBackend : std::int32_t { Native = 0 };
enum class RadLodBuilder : std::int32_t { Bhatt = 0, Octree = 1 };
enum class RadChunkLayout : std::int32_t { Streamable = 0, Native = 1 };

// "depth"; "normal" and "normals"; "both".
[[nodiscard]] VNH_CORE_API std::optional<PreprocessOutputMode> preprocess_output_mode_from_text(std::string_view word) noexcept;
// "native", and "auto" as its alias.
[[nodiscard]] VNH_CORE_API std::optional<InferenceBackend> inference_backend_from_text(std::string_view word) noexcept;
// "bhatt", "octree".
[[nodiscard]] VNH_CORE_API std::optional<RadLodBuilder> rad_lod_builder_from_text(std::string_view word) noexcept;

using vnh::core::ExportFormat;
using vnh::core::Mesh2SplatOptions;

// One convert job. sh_degree -1 keeps the input's degree.
struct VNH_CORE_API ConvertParameters {
    VNH_CONVERT_PARAMETERS_FIELDS(VNH_PARAM_DECLARE_MEMBER)

    ConvertParameters();
    ConvertParameters(const ConvertParameters&);
    ConvertParameters(ConvertParameters&&) noexcept;
    ConvertParameters& operator=(const ConvertParameters&);
    ConvertParameters& operator=(ConvertParameters&&) noexcept;
    ~ConvertParameters();
    bool operator==(const ConvertParameters&) const = default;
};

// One mesh-to-splat job; `format` is the first of `formats`.
struct VNH_CORE_API Mesh2SplatParameters {
    VNH_MESH2SPLAT_PARAMETERS_FIELDS(VNH_PARAM_DECLARE_MEMBER)

    Mesh2SplatParameters();
    Mesh2SplatParameters(const Mesh2SplatParameters&);
    Mesh2SplatParameters(Mesh2SplatParameters&&) noexcept;
    Mesh2SplatParameters& operator=(const Mesh2SplatParameters&);
    Mesh2SplatParameters& operator=(Mesh2SplatParameters&&) noexcept;
    ~Mesh2SplatParameters();
    bool operator==(const Mesh2SplatParameters&) const = default;
};

// Depth and normal map generation for one dataset.
struct VNH_CORE_API PreprocessParameters {
    VNH_PREPROCESS_PARAMETERS_FIELDS(VNH_PARAM_DECLARE_MEMBER)

    PreprocessParameters();
    PreprocessParameters(const PreprocessParameters&);
    PreprocessParameters(PreprocessParameters&&) noexcept;
    PreprocessParameters& operator=(const PreprocessParameters&);
    PreprocessParameters& operator=(PreprocessParameters&&) noexcept;
    ~PreprocessParameters();
    bool operator==(const PreprocessParameters&) const = default;
};

// The six SSOG level-of-detail values as the command line gave them: an absent value
// leaves the target's setting alone. The option parser fills one of these; the option
// objects themselves belong to the parser.
struct SsogLodOverrides {
    std::optional<std::int32_t> sog_iterations{};
    std::optional<std::int32_t> lod_levels{};
    std::optional<float> lod_ratio{};
    std::optional<std::int32_t> lod_chunk_count{};
    std::optional<float> lod_chunk_extent{};
    std::optional<std::int32_t> lod_chunk_min{};
};

// 1 <= lod_levels <= 8, 0 < lod_ratio < 1 (finite), lod_chunk_count > 0,
// lod_chunk_min >= 0, lod_chunk_extent finite and > 0, sog_iterations >= 1.
[[nodiscard]] VNH_CORE_API bool ssog_lod_valid(const SsogLodSettings& settings) noexcept;

// Copies the given values into `target`, then checks it. The copies stay made when it
// returns false; the caller reports "Invalid SSOG LOD options".
VNH_CORE_API bool apply_ssog_lod(const SsogLodOverrides& given, SsogLodSettings& target) noexcept;
VNH_CORE_API bool apply_ssog_lod(const SsogLodOverrides& given, ConvertParameters& target) noexcept;
VNH_CORE_API bool apply_ssog_lod(const SsogLodOverrides& given, Mesh2SplatParameters& target) noexcept;
VNH_CORE_API bool apply_ssog_lod(const SsogLodOverrides& given, TrainingParameters& target) noexcept;

} // namespace vnh::core::param
