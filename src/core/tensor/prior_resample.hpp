#pragma once

// Resampling of depth and normal priors to the size at which a camera's images are used.

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/export.hpp"
#include "core/tensor/tensor.hpp"

namespace vnh::core {

// Lanczos-3 resampling (see kernels/prior_resample.hpp) of a contiguous CUDA Float32
// depth map [H, W] or normal map [3, H, W] to height x width, on `stream`, which is
// synchronised before the result is returned. Anything else fails with
// std::invalid_argument "Prior resize requires contiguous CUDA float depth [H,W] or
// normals [3,H,W]"; a target side below 1 fails with std::invalid_argument too. When the
// size already matches, `input` itself is returned.
[[nodiscard]] VNH_CORE_API Tensor resize_prior(const Tensor& input, int height, int width, cuda::Stream stream);

} // namespace vnh::core
