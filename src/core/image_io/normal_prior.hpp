#pragma once

// In-place conversions of normal-map priors held on the host as [3, H, W] planes with
// values in [-1, 1] (channel-major: all x, then all y, then all z).

#include <array>
#include <cstddef>

#include "core/export.hpp"

namespace vnh::core {

// Undoes the sRGB encoding that image editors apply to normal maps: each value v is taken
// to [0, 1] (v * 0.5 + 0.5), decoded (x / 12.92 up to 0.04045, ((x + 0.055) / 1.055)^2.4
// above) and returned to [-1, 1] (2x - 1). `count` is the number of floats.
VNH_CORE_API void srgb_normal_prior_to_linear_chw(float* data, std::size_t count);

// Negates the y and z planes (OpenGL-style camera axes to OpenCV-style, and back).
VNH_CORE_API void flip_normal_prior_yz_chw(float* data, std::size_t pixel_count);

// Replaces every normal n by M * n, M given row-major.
VNH_CORE_API void transform_normal_prior_world_to_camera_chw(float* data, std::size_t pixel_count,
                                                             const std::array<float, 9>& matrix);

} // namespace vnh::core
