#pragma once

// Separable Lanczos-3 resampling of depth and normal priors, one plane at a time.
//
// Pixel convention as in the undistortion kernels: pixel i has its centre at i + 0.5, so
// output pixel x samples the source around (x + 0.5) * in / out - 0.5. When shrinking,
// the kernel is widened by the shrink factor so that it also low-passes. Taps outside
// the source repeat the edge pixel; the weights are renormalised to sum to 1, so a
// constant map stays constant (up to float rounding).

#include <cmath>
#include <cstdint>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/cuda/runtime/host_device.hpp"
#include "core/export.hpp"

namespace vnh::core {

inline constexpr float prior_lanczos_lobes = 3.0f;

VNH_HOST_DEVICE inline float prior_lanczos_weight(float x) noexcept {
    const float ax = std::fabs(x);
    if (ax < 1e-6f) return 1.0f;
    if (ax >= prior_lanczos_lobes) return 0.0f;
    constexpr float pi = 3.14159265358979323846f;
    const float px = pi * x;
    return prior_lanczos_lobes * std::sin(px) * std::sin(px / prior_lanczos_lobes) / (px * px);
}

// One output sample along a line of `in_extent` source samples read with `in_stride`
// (elements) from `line`.
VNH_HOST_DEVICE inline float prior_lanczos_sample(const float* line, std::int64_t in_stride, std::int32_t in_extent,
                                                  std::int32_t out_extent, std::int32_t out_index) noexcept {
    const float scale = static_cast<float>(in_extent) / static_cast<float>(out_extent);
    const float widen = scale > 1.0f ? scale : 1.0f;
    const float centre = (static_cast<float>(out_index) + 0.5f) * scale - 0.5f;
    const float support = prior_lanczos_lobes * widen;
    const auto first = static_cast<std::int64_t>(std::floor(centre - support)) + 1;
    const auto last = static_cast<std::int64_t>(std::ceil(centre + support)) - 1;
    float sum = 0.0f;
    float weights = 0.0f;
    for (std::int64_t k = first; k <= last; ++k) {
        const float w = prior_lanczos_weight((static_cast<float>(k) - centre) / widen);
        if (w == 0.0f) continue;
        const std::int64_t clamped = k < 0 ? 0 : (k >= in_extent ? in_extent - 1 : k);
        sum += w * line[clamped * in_stride];
        weights += w;
    }
    return weights != 0.0f ? sum / weights : 0.0f;
}

// Shape of one pass: `planes` planes of in_height x in_width become planes of
// out_height x out_width, resampled along one axis (the other extents are equal).
struct PriorResamplePass {
    std::uint64_t planes = 0;
    std::int32_t in_width = 0;
    std::int32_t in_height = 0;
    std::int32_t out_width = 0;
    std::int32_t out_height = 0;
    bool horizontal = true;
};

VNH_HOST_DEVICE inline void prior_resample_kernel(const PriorResamplePass& pass, const float* src, float* dst,
                                                  std::uint64_t index) noexcept {
    const auto out_w = static_cast<std::uint64_t>(pass.out_width);
    const auto out_h = static_cast<std::uint64_t>(pass.out_height);
    if (index >= pass.planes * out_w * out_h) return;
    const std::uint64_t x = index % out_w;
    const std::uint64_t y = (index / out_w) % out_h;
    const std::uint64_t plane = index / (out_w * out_h);
    const std::uint64_t in_plane = static_cast<std::uint64_t>(pass.in_width) * static_cast<std::uint64_t>(pass.in_height);
    const float* source = src + plane * in_plane;
    if (pass.horizontal) {
        dst[index] = prior_lanczos_sample(source + y * static_cast<std::uint64_t>(pass.in_width), 1, pass.in_width,
                                          pass.out_width, static_cast<std::int32_t>(x));
    } else {
        dst[index] = prior_lanczos_sample(source + x, pass.in_width, pass.in_height, pass.out_height,
                                          static_cast<std::int32_t>(y));
    }
}

namespace tensor_ops {

// Runs one pass on `stream` over every output element, then the launch check (throws on
// a failed launch).
VNH_CORE_API void launch_prior_resample(const float* src, float* dst, const PriorResamplePass& pass,
                                        cuda::Stream stream);

} // namespace tensor_ops
} // namespace vnh::core
