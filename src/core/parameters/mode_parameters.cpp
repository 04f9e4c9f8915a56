#include "core/parameters/mode_parameters.hpp"
#include "core/parameters/special_members.hpp"

#include <array>
#include <cmath>
#include <utility>

namespace vnh::core {

ProvenanceStamp::ProvenanceStamp() = default;
ProvenanceStamp::ProvenanceStamp(const ProvenanceStamp&) = default;
ProvenanceStamp::ProvenanceStamp(ProvenanceStamp&&) noexcept = default;
ProvenanceStamp& ProvenanceStamp::operator=(const ProvenanceStamp&) = default;
ProvenanceStamp& ProvenanceStamp::operator=(ProvenanceStamp&&) noexcept = default;
ProvenanceStamp::~ProvenanceStamp() = default;

namespace {

constexpr std::array<std::pair<std::string_view, ExportFormat>, 9> export_format_words{{
    {"ply", ExportFormat::Ply},
    {"sog", ExportFormat::Sog},
    {"spz", ExportFormat::Spz},
    {"html", ExportFormat::Html},
    {"usd", ExportFormat::Usd},
    {"usda", ExportFormat::Usda},
    {"usdc", ExportFormat::Usdc},
    {"rad", ExportFormat::Rad},
    {"ssog", ExportFormat::Ssog},
}};

} // namespace

std::optional<ExportFormat> export_format_from_text(std::string_view word) noexcept {
    if (word.starts_with('.')) {
        word.remove_prefix(1); // a file extension names its format
    }
    for (const auto& [name, format] : export_format_words) {
        if (name == word) {
            return format;
        }
    }
    return std::nullopt;
}

std::string_view export_format_name(ExportFormat format) noexcept {
    for (const auto& [name, value] : export_format_words) {
        if (value == format) {
            return name;
        }
    }
    return {};
}

} // namespace vnh::core

namespace vnh::core::param {

VNH_PARAM_SPECIAL_MEMBERS(ConvertParameters)
VNH_PARAM_SPECIAL_MEMBERS(Mesh2SplatParameters)
VNH_PARAM_SPECIAL_MEMBERS(PreprocessParameters)

std::optional<PreprocessOutputMode> preprocess_output_mode_from_text(std::string_view word) noexcept {
    if (word == "depth") {
        return PreprocessOutputMode::Depth;
    }
    if (word == "normal" || word == "normals") {
        return PreprocessOutputMode::Normals;
    }
    if (word == "both") {
        return PreprocessOutputMode::Both;
    }
    return std::nullopt;
}

std::optional<InferenceBackend> inference_backend_from_text(std::string_view word) noexcept {
    if (word == "native" || word == "auto") {
        return InferenceBackend::Native;
    }
    return std::nullopt;
}

std::optional<RadLodBuilder> rad_lod_builder_from_text(std::string_view word) noexcept {
    if (word == "bhatt") {
        return RadLodBuilder::Bhatt;
    }
    if (word == "octree") {
        return RadLodBuilder::Octree;
    }
    return std::nullopt;
}

bool ssog_lod_valid(const SsogLodSettings& s) noexcept {
    return s.lod_levels >= 1 && s.lod_levels <= 8 && std::isfinite(s.lod_ratio) && s.lod_ratio > 0.0f &&
           s.lod_ratio < 1.0f && s.lod_chunk_count > 0 && s.lod_chunk_min >= 0 && std::isfinite(s.lod_chunk_extent) &&
           s.lod_chunk_extent > 0.0f && s.sog_iterations >= 1;
}

bool apply_ssog_lod(const SsogLodOverrides& given, SsogLodSettings& target) noexcept {
    const auto copy = [](const auto& value, auto& field) {
        if (value) {
            field = *value;
        }
    };
    copy(given.sog_iterations, target.sog_iterations);
    copy(given.lod_levels, target.lod_levels);
    copy(given.lod_ratio, target.lod_ratio);
    copy(given.lod_chunk_count, target.lod_chunk_count);
    copy(given.lod_chunk_extent, target.lod_chunk_extent);
    copy(given.lod_chunk_min, target.lod_chunk_min);
    return ssog_lod_valid(target);
}

bool apply_ssog_lod(const SsogLodOverrides& given, ConvertParameters& target) noexcept {
    return apply_ssog_lod(given, target.ssog_lod);
}

bool apply_ssog_lod(const SsogLodOverrides& given, Mesh2SplatParameters& target) noexcept {
    return apply_ssog_lod(given, target.ssog_lod);
}

bool apply_ssog_lod(const SsogLodOverrides& given, TrainingParameters& target) noexcept {
    return apply_ssog_lod(given, target.ssog_lod);
}

} // namespace vnh::core::param
