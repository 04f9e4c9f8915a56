#pragma once

// The training parameters as a checkpoint stores them: one compact JSON object with
// "optimization", "dataset" and the run-level members that are set.

#include <string>
#include <string_view>

#include "core/export.hpp"
#include "core/parameters/training_parameters.hpp"

namespace vnh::core {

// The compact parameter JSON of a checkpoint: "optimization" and "dataset" always; the
// run-level members (init file, add-splat lists and freeze flags, frozen learning-rate
// scale, disabled cameras, view paths, camera import) only when set.
[[nodiscard]] VNH_CORE_API std::string write_checkpoint_params_json(const param::TrainingParameters& params);

// `base` overlaid with the parameter JSON. An object with "optimization" sets that member
// from it and then "dataset", "server" and the run-level members that are present; any
// other document is read as optimisation parameters alone. Throws the JSON library's parse
// and type errors, the optimisation reader's exceptions, and std::runtime_error when the
// add-splat freeze flags do not match the add-splat paths.
[[nodiscard]] VNH_CORE_API param::TrainingParameters parse_checkpoint_params_json(std::string_view text,
                                                                                  param::TrainingParameters base);

} // namespace vnh::core
