#pragma once

// Validation of the parameter records. The three entry points are members of the
// records, declared with them:
//
//     std::string DatasetConfig::validate() const;
//     std::string OptimizationParameters::validate() const;
//     std::string TrainingParameters::validate() const;
//
// Each returns the empty text for a valid record, otherwise the message of the first
// rule the record breaks, in a fixed rule order. They never change the record and never
// log; callers add their own prefix ("Invalid training parameters: ", "Invalid
// optimization parameters: "). TrainingParameters::validate also reads the file system
// (folders, the depth folder's "manifest.json", add-splat files, the PPISP sidecar).
//
// This header gathers the records and the helper checks the rules share.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/export.hpp"
#include "core/parameters/training_parameters.hpp"

namespace vnh::core::param {

// "{name} must be finite and nonnegative (got {value})" when `value` is not finite or
// below 0 (a negative zero passes), else empty.
[[nodiscard]] VNH_CORE_API std::string check_finite_nonnegative(std::string_view name, float value);

// "{name} must be finite and within [0, 1] (got {value})" when `value` is not finite or
// outside [0, 1], else empty.
[[nodiscard]] VNH_CORE_API std::string check_finite_unit_interval(std::string_view name, float value);

// True when `value` is finite and within [0, 1].
[[nodiscard]] VNH_CORE_API bool is_finite_unit_interval(float value) noexcept;

// The lexically normalised join of the dataset's output_folder and `name`, with ".ply"
// appended to `name` first when it has no extension.
[[nodiscard]] VNH_CORE_API std::filesystem::path managed_artifact_path(const TrainingParameters& params,
                                                                       std::string_view name);

// Empty when the ASCII-lower-cased extension of `name` is empty, ".ply" or ".q9c";
// otherwise "{label} must end with .ply or .q9c".
[[nodiscard]] VNH_CORE_API std::string check_artifact_extension(std::string_view name, std::string_view label);

} // namespace vnh::core::param
