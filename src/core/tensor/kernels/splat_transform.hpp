#pragma once

// Per-Gaussian geometry under a general linear map A (non-uniform scale, shear,
// reflection). A Gaussian's covariance R·S²·Rᵀ becomes A·R·S²·Rᵀ·Aᵀ; the kernel finds the
// rotation and log-scales of that covariance again, in double precision. Means, opacities
// and colour coefficients are the caller's business.
//
// Layouts: log-scales float32 [n, 3] (natural logarithms of the axis extents, written in
// descending order), quaternions float32 [n, 4] as (w, x, y, z), not necessarily unit on
// input and unit with w >= 0 on output. All four buffers are contiguous device memory;
// the outputs must not overlap the inputs.

#include <cstdint>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/export.hpp"

namespace vnh::core {

namespace splat_transform {

// The 3 × 3 linear part of a transform, row-major: element (r, c) at index 3r + c.
struct LinearTransform {
    float matrix[9] = {1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f};
};

}  // namespace splat_transform

namespace cuda {
// Code in vnh::core that writes `cuda::Stream` and includes this header still reaches the
// device runtime's names through here.
using namespace ::vnh::cuda;

// Enqueues one thread per Gaussian on `stream` (256 per block) and checks the launch;
// returns at once for n = 0 and does not synchronise. A failed launch is reported and
// thrown as the CUDA check does.
VNH_CORE_API void transform_splat_geometry(const splat_transform::LinearTransform& transform,
                                           const float* log_scales_in, const float* rotations_in,
                                           float* log_scales_out, float* rotations_out, std::uint64_t n,
                                           ::vnh::cuda::Stream stream);

}  // namespace cuda
}  // namespace vnh::core
