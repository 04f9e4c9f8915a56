#pragma once

// Device reductions beneath Tensor::reduce: the single-axis column and strided routes, the
// warp-style segmented/strided/full reductions, dot products and non-zero counts, and the
// typed reduction dispatch with its Float32 paths (device-wide reduce, warp kernels,
// segmented reduce, permute-then-reduce, generic multi-axis kernel). Every kernel splits
// work by shape only and combines partial results in a fixed order, so results are the
// same bits on every run. Accumulators follow each kernel family: float, except the
// double sums of tiny and large segments, strided walks and the fast strided kernel.

#include <cstdint>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/cuda/runtime/host_device.hpp"
#include "core/export.hpp"
#include "core/tensor/dtype.hpp"
#include "core/tensor/reduction_plan.hpp"
#include "core/tensor/tensor_args.hpp"
#include "core/tensor/tensor_shape.hpp"

namespace vnh::core::ops {

// Float folds of the reductions (see reduce_max_combine, reduce_min_combine).
struct max_reduce_op {
    VNH_HOST_DEVICE float operator()(float a, float b) const noexcept { return reduce_max_combine(a, b); }
};
struct min_reduce_op {
    VNH_HOST_DEVICE float operator()(float a, float b) const noexcept { return reduce_min_combine(a, b); }
};

} // namespace vnh::core::ops

namespace vnh::core::tensor_ops {

// Widening loads of the integer reductions.
struct Int32ToInt64Op {
    VNH_HOST_DEVICE std::int64_t operator()(std::int32_t x) const noexcept { return x; }
};
struct BoolToInt64Op {
    VNH_HOST_DEVICE std::int64_t operator()(std::uint8_t x) const noexcept { return x != 0 ? 1 : 0; }
};
struct IntegerMaximumOp {
    template <class T> VNH_HOST_DEVICE T operator()(T a, T b) const noexcept { return b > a ? b : a; }
};
struct IntegerMinimumOp {
    template <class T> VNH_HOST_DEVICE T operator()(T a, T b) const noexcept { return b < a ? b : a; }
};

// Geometry of a permuted copy: output dimension d reads input axis perm[d]. Entries
// beyond `rank` are zero.
struct PermuteGeom {
    std::uint64_t in_strides[MAX_TENSOR_RANK] = {};
    std::uint64_t out_strides[MAX_TENSOR_RANK] = {};
    std::int32_t perm[MAX_TENSOR_RANK] = {};
    std::uint64_t rank = 0;
};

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

// Workers of launch_reduce_op, by input type (same arguments; the typed ones take the output
// type before the stream).
VNH_CORE_API void launch_reduce_op_float32(const float* input, float* output, const std::uint64_t* shape,
                                           std::uint64_t rank, const int* axes, std::uint64_t num_axes, bool keepdim,
                                           ReduceOp op, cuda::Stream stream);
VNH_CORE_API void launch_reduce_op_float16(const void* input, void* output, const std::uint64_t* shape,
                                           std::uint64_t rank, const int* axes, std::uint64_t num_axes, bool keepdim,
                                           ReduceOp op, DataType output_dtype, cuda::Stream stream);
VNH_CORE_API void launch_reduce_op_int32(const std::int32_t* input, void* output, const std::uint64_t* shape,
                                         std::uint64_t rank, const int* axes, std::uint64_t num_axes, bool keepdim,
                                         ReduceOp op, DataType output_dtype, cuda::Stream stream);
VNH_CORE_API void launch_reduce_op_bool(const std::uint8_t* input, void* output, const std::uint64_t* shape,
                                        std::uint64_t rank, const int* axes, std::uint64_t num_axes, bool keepdim,
                                        ReduceOp op, DataType output_dtype, cuda::Stream stream);

// One output per kept index; folds the reduced coordinates (flags[d] != 0) in row-major
// order from `identity`. `shape` and `flags` are device arrays of `rank` entries (1..8).
VNH_CORE_API void launch_multi_axis_reduce(const float* input, float* output, const std::uint64_t* shape,
                                           const bool* flags, std::uint64_t rank, std::uint64_t output_count,
                                           float identity, ReduceOp op, cuda::Stream stream);
// Reduces the last axis of an [outer, reduce] layout of n elements.
VNH_CORE_API void launch_trailing_multi_axis_reduce(const float* input, float* output, std::uint64_t outer,
                                                    std::uint64_t reduce, std::uint64_t n, ReduceOp op,
                                                    cuda::Stream stream);
// output[o*inner + i] = fold over r of input[(o*reduce + r)*inner + i] from `identity`,
// for the float folds add_op, max_reduce_op, min_reduce_op and mul_op.
template <class T, class Functor>
VNH_CORE_API void launch_segmented_reduce(const T* input, T* output, std::uint64_t outer, std::uint64_t reduce,
                                          std::uint64_t inner, T identity, Functor functor, cuda::Stream stream);
// data[i] *= factor for i < n; data must be 16-byte aligned.
VNH_CORE_API void launch_scale_inplace(float* data, float factor, std::uint64_t n, cuda::Stream stream);
VNH_CORE_API void launch_permute_copy(const float* input, float* output, const PermuteGeom& geom, std::uint64_t n,
                                      cuda::Stream stream);
// Writes one value with a one-thread kernel.
VNH_CORE_API void init_scalar_gpu(std::int64_t* ptr, std::int64_t value, cuda::Stream stream);

} // namespace vnh::core::tensor_ops
