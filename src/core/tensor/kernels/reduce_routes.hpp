#pragma once

// Device reductions beneath Tensor::reduce: the single-axis column and strided routes, the
// warp-style segmented/strided/full reductions, dot products and non-zero counts, and the
// typed reduction dispatch. Every kernel splits work by shape only and combines partial
// results in a fixed order, so results are the same bits on every run.

#include <cstdint>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/export.hpp"
#include "core/tensor/dtype.hpp"
#include "core/tensor/tensor_args.hpp"

namespace vnh::core::tensor_ops {

// Special single-axis routes of Tensor::reduce, for tests to steer and observe.
enum class ReducePathForTesting : std::uint8_t { None = 0, Strided = 1, Transpose = 2, Column = 3 };

// Per-thread; both start at None.
VNH_CORE_API void set_reduce_path_override_for_testing(ReducePathForTesting path) noexcept;
[[nodiscard]] VNH_CORE_API ReducePathForTesting reduce_path_override_for_testing() noexcept;
VNH_CORE_API void set_reduce_last_path_for_testing(ReducePathForTesting path) noexcept;
[[nodiscard]] VNH_CORE_API ReducePathForTesting reduce_last_path_for_testing() noexcept;

// Whether the strided kernel beats reducing a transposed contiguous copy.
[[nodiscard]] VNH_CORE_API bool should_prefer_strided_over_transpose(std::uint64_t outer, std::uint64_t reduce,
                                                                     std::uint64_t inner) noexcept;
// Whether the warp kernels suit `n` elements reduced into `m` outputs.
[[nodiscard]] VNH_CORE_API bool should_use_warp_reduce(std::uint64_t n, std::uint64_t m) noexcept;

// output[o*inner + i] = fold over r of input[(o*reduce + r)*inner + i]. Sum, Mean, Max, Min;
// other operations go to launch_warp_strided_reduce.
VNH_CORE_API void launch_strided_reduce_fast(const float* input, float* output, std::uint64_t outer,
                                             std::uint64_t reduce, std::uint64_t inner, ReduceOp op,
                                             cuda::Stream stream);
// output[c] = fold over r of input[r*cols + c]; Sum, Mean, Max, Min.
VNH_CORE_API void launch_column_reduce(const float* input, float* output, std::uint64_t rows, std::uint64_t cols,
                                       ReduceOp op, cuda::Stream stream);

// Reduces n elements into output[0], which must hold the operation's identity; Mean
// leaves the sum for the caller to scale.
VNH_CORE_API void launch_warp_reduce_full(const float* input, float* output, std::uint64_t n, ReduceOp op,
                                          cuda::Stream stream);
VNH_CORE_API void launch_warp_segmented_reduce(const float* input, float* output, std::uint64_t segments,
                                               std::uint64_t segment_size, ReduceOp op, cuda::Stream stream);
VNH_CORE_API void launch_warp_strided_reduce(const float* input, float* output, std::uint64_t outer,
                                             std::uint64_t reduce, std::uint64_t inner, ReduceOp op,
                                             cuda::Stream stream);
VNH_CORE_API void launch_warp_multi_axis_reduce(const float* input, float* output, std::uint64_t outer,
                                                std::uint64_t reduce, std::uint64_t inner, ReduceOp op,
                                                cuda::Stream stream);

// result[0] = sum of a[i]*b[i] (float).
VNH_CORE_API void launch_dot_product(const float* a, const float* b, float* result, std::uint64_t n,
                                     cuda::Stream stream);
// result[0] = exact count of elements != 0 (NaN counts, +-0 do not); counted in integers.
VNH_CORE_API void launch_count_nonzero_scalar_float(const float* input, std::uint64_t* result, std::uint64_t n,
                                                    cuda::Stream stream);
VNH_CORE_API void launch_count_nonzero_scalar_bool(const std::uint8_t* input, std::uint64_t* result,
                                                   std::uint64_t n, cuda::Stream stream);

// The typed reduction entry: dense row-major input, host `axes` (none, or all, is a full
// reduction), output allocated by the caller for `output_dtype`.
VNH_CORE_API void launch_reduce_op(const void* input, void* output, const std::uint64_t* shape, std::uint64_t rank,
                                   const int* axes, std::uint64_t num_axes, bool keepdim, ReduceOp op,
                                   DataType input_dtype, DataType output_dtype, cuda::Stream stream);

} // namespace vnh::core::tensor_ops
