#pragma once

// Element-wise steps that turn decoded image planes into the mask, depth and normal maps
// of a camera. All keep the input's device.

#include "core/tensor/tensor.hpp"

namespace vnh::core::camera_maps {

// UInt8 samples become Float32 / 255, other non-float types plain Float32; Float32 stays.
[[nodiscard]] Tensor to_unit_float(const Tensor& tensor);

// (channel 0 + channel 1 + channel 2) / 3 of a [C >= 3, H, W] tensor: [H, W].
[[nodiscard]] Tensor mean_of_rgb(const Tensor& tensor);

// tensor * scale + offset.
[[nodiscard]] Tensor affine(const Tensor& tensor, float scale, float offset);

// 1 - tensor.
[[nodiscard]] Tensor one_minus(const Tensor& tensor);

// 1 where tensor >= threshold, else 0, as `dtype`.
[[nodiscard]] Tensor at_least(const Tensor& tensor, float threshold, DataType dtype);

} // namespace vnh::core::camera_maps
