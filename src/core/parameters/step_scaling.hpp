#pragma once

// Step scaling helpers beside the OptimizationParameters members (apply_step_scaling,
// remove_step_scaling, scale_steps and the derived step values live in the record).

#include "core/export.hpp"
#include "core/parameters/training_parameters.hpp"

namespace vnh::core::param {

// The proximal controller's step counts of `depth` times `factor`: a count of 0, a factor
// at or below 0 or exactly 1 leave a count as it is; otherwise round(factor x count) in
// double precision, halves away from zero, clamped to [1, 4294967295]. Throws
// std::invalid_argument "Q9 proximal step scaler must be finite" for a factor that is
// not finite when a count is nonzero.
VNH_CORE_API void scale_proximal_steps(Q9DepthRegParams& depth, float factor);

// Recovery snapshots (q9_save_every not 0) replace the fixed save steps.
VNH_CORE_API void q9_apply_save_every_policy(TrainingParameters& params);

} // namespace vnh::core::param
