#pragma once

// The training configuration file ("training_config.json") and reading optimisation
// parameters from such a file or from a bare optimisation document.

#include <expected>
#include <filesystem>
#include <string>

#include "core/export.hpp"
#include "core/parameters/training_parameters.hpp"

namespace vnh::core::param {

inline constexpr const char* kTrainingConfigFileName = "training_config.json";

// Writes {"dataset", "optimization", "server", "timestamp"} indented by four spaces, with
// the step counts unscaled (steps_scaler itself is kept). The file is `path` when its
// extension is exactly ".json", else "training_config.json" inside `path` (folders are
// not created). It is written to a temporary sibling and moved into place, so a failed
// call leaves any previous file as it was. Errors: "Cannot write: {target}" and
// "Error saving training parameters: {what}".
[[nodiscard]] VNH_CORE_API std::expected<void, std::string> save_training_parameters_to_json(
    const TrainingParameters& params, const std::filesystem::path& path);

// The optimisation parameters of a configuration file (its "optimization" member, or the
// whole document when it has none), validated with the proximal step counts scaled as
// training will scale them. On success `overrides` receives the compact texts of the
// optimisation document and of a non-empty "dataset" object; on failure it is unchanged.
// Errors: those of read_json_file, "Invalid optimization parameters: {message}" and
// "Error parsing optimization parameters: {what}".
[[nodiscard]] VNH_CORE_API std::expected<OptimizationParameters, std::string> read_optim_params_from_json(
    const std::filesystem::path& path, ExplicitTrainingOverrides& overrides);
[[nodiscard]] VNH_CORE_API std::expected<OptimizationParameters, std::string> read_optim_params_from_json(
    const std::filesystem::path& path);

} // namespace vnh::core::param
