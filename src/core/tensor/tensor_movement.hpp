#pragma once

// The movement operations that allocate: zero padding, flipping and concatenation along
// the first dimension. Reached through `Tensor::movement`; they validate their own
// arguments and never return a partial result.

#include <utility>
#include <vector>

#include "core/tensor/tensor.hpp"

namespace vnh::core::detail {

// Float32 only; entry i pads dimension i with (before, after) zeros.
[[nodiscard]] Tensor movement_pad(const Tensor& source, const std::vector<std::pair<int, int>>& padding);
// CPU Float32 only; axes are applied in order, so an axis listed twice cancels out.
[[nodiscard]] Tensor movement_flip(const Tensor& source, const std::vector<int>& axes);
// `first` followed by `*second` along dimension `dim`, which must resolve to 0.
[[nodiscard]] Tensor movement_cat(const Tensor& first, const Tensor* second, int dim);

} // namespace vnh::core::detail
