#pragma once

// Options given explicitly on this command line (or in a configuration file) win over the
// parameters restored from a checkpoint or a project. The loaders call, in this order,
// apply_explicit_training_overrides on the loaded parameters, q9_carry_cli_only_training
// from the command-line record into the loaded one, and q9_apply_save_every_policy.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/export.hpp"
#include "core/parameters/training_parameters.hpp"

namespace vnh::core::param {

// Lays the explicit optimisation and dataset keys over `params`, then applies its
// q9_depth_front_mode to the depth settings. Explicit step counts are nominal and get
// multiplied by the resulting steps_scaler; stored counts stay as stored. Throws the JSON
// library's parse and type errors and std::invalid_argument for a bad front mode; what
// was changed before the error stays changed.
VNH_CORE_API void apply_explicit_training_overrides(TrainingParameters& params,
                                                    const ExplicitTrainingOverrides& overrides);

// Sets each top-level member of the overlay object in the target object text, replacing
// whole values (no deep merge), and stores the target compactly. An empty overlay or one
// without members leaves the target byte for byte as it is.
VNH_CORE_API void merge_explicit_json_overlay(std::string& target, std::string_view overlay);

// Copies the settings only the command line sets (those marked cli_carry in the field
// table) from `source` to `target`.
VNH_CORE_API void q9_carry_cli_only_training(const OptimizationParameters& source, OptimizationParameters& target);

// Whether the JSON object text has a top-level member `key`; false for empty texts and
// non-objects.
[[nodiscard]] VNH_CORE_API bool json_text_has_key(std::string_view text, std::string_view key);

// The text as a JSON object: empty text and non-object values give an empty object;
// malformed JSON throws the library's parse error.
[[nodiscard]] VNH_CORE_API nlohmann::json parse_json_object(std::string_view text);

// The JSON document of a file, or "Config file not found: {}", "Cannot open config: {}" or
// "JSON parse error in {}: {}". Only a file-system error of the existence check throws.
[[nodiscard]] VNH_CORE_API std::expected<nlohmann::json, std::string> read_json_file(
    const std::filesystem::path& path);

} // namespace vnh::core::param
