#pragma once

// Batched matrix product of dense row-major Float32 operands:
//   out[b, i, j] = sum over p of left[b, i, p] * right[b, p, j],
// summed in single precision with p ascending, one output element per index.

#include <cstdint>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/cuda/runtime/host_device.hpp"
#include "core/export.hpp"

namespace vnh::core {

struct MatmulShape {
    std::uint64_t batch = 0;
    std::uint64_t rows = 0;   // n
    std::uint64_t inner = 0;  // k
    std::uint64_t cols = 0;   // m

    [[nodiscard]] VNH_HOST_DEVICE constexpr std::uint64_t outputs() const noexcept { return batch * rows * cols; }
};

VNH_HOST_DEVICE inline void matmul_kernel(const MatmulShape& s, const float* left, const float* right, float* out,
                                          std::uint64_t index) noexcept {
    if (index >= s.outputs()) return;
    const std::uint64_t j = index % s.cols;
    const std::uint64_t i = (index / s.cols) % s.rows;
    const std::uint64_t b = index / (s.cols * s.rows);
    const float* row = left + (b * s.rows + i) * s.inner;
    const float* column = right + b * s.inner * s.cols + j;
    float sum = 0.0f;
    for (std::uint64_t p = 0; p < s.inner; ++p) sum += row[p] * column[p * s.cols];
    out[index] = sum;
}

namespace tensor_ops {

// On `stream` over every output element, then the launch check ("tensor.matmul").
VNH_CORE_API void launch_matmul(const float* left, const float* right, float* out, const MatmulShape& shape,
                                cuda::Stream stream);
// The same on host memory, in parallel.
VNH_CORE_API void host_matmul(const float* left, const float* right, float* out, const MatmulShape& shape);

} // namespace tensor_ops
} // namespace vnh::core
