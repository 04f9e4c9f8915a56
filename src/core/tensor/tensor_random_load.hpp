#pragma once

// The random branches of Tensor::load (Uniform, Normal, Randint, Bernoulli, Multinomial).
// Internal to the tensor library: Tensor::load calls it after its entry checks.

#include "core/tensor/tensor.hpp"

namespace vnh::core::detail {

[[nodiscard]] Tensor load_random(LoadOp op, const LoadArgs& args);

} // namespace vnh::core::detail
