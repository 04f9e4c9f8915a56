#pragma once

// What a reduction is before any element is touched: the checked axes, the output shape
// and the result type; the answer for inputs without elements; the output allocation on
// the input's stream. Also the element combiners the Float32 Max/Min folds use, the device
// scalar reducers and the eager scalar bodies that norm composes.

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/cuda/runtime/host_device.hpp"
#include "core/export.hpp"
#include "core/tensor/dtype.hpp"
#include "core/tensor/tensor.hpp"
#include "core/tensor/tensor_args.hpp"
#include "core/tensor/tensor_shape.hpp"

namespace vnh::core {

struct ReductionPlan {
    std::vector<int> axes;                 // reduced dimensions, ascending, unique, in [0, rank)
    std::vector<std::uint64_t> output_dims; // kept extents; 1 for a reduced one under keepdim
    DataType result_dtype = DataType::Float32;
    std::uint64_t reduce_count = 1;        // input elements folded into one output element
};

// Checks the axes against the rank and fixes the output shape and type.
[[nodiscard]] VNH_CORE_API ReductionPlan make_reduction_plan(const TensorShape& shape, DataType dtype, ReduceOp op,
                                                             const ReduceArgs& args);

// The result of a reduction whose input has no elements: 0 for Sum and Any, 1 for Prod and
// All, NaN for Mean, Std and Var; Max and Min have no identity and fail.
[[nodiscard]] VNH_CORE_API Tensor make_empty_reduction_result(const ReductionPlan& plan, Device device, ReduceOp op);

// An uninitialised output; on CUDA it is created on the stream the input is prepared for.
[[nodiscard]] VNH_CORE_API Tensor allocate_reduction_output(const TensorShape& shape, Device device, DataType dtype,
                                                            const Tensor& input);

// Lower-case name of a reduction ("sum", "count_nonzero", ...); "unknown" beyond Norm.
[[nodiscard]] VNH_CORE_API const char* reduce_op_name(ReduceOp op) noexcept;

// Max/Min fold of the Float32 reductions, `a` the running value: NaN wins, and of two
// zeros Max gives -0 only when both are -0, Min gives -0 when either is.
[[nodiscard]] VNH_HOST_DEVICE inline float reduce_max_combine(float a, float b) noexcept {
    if (a != a) return a;
    if (b != b) return b;
    if (a != 0.0f || b != 0.0f) return b > a ? b : a;
    return (std::signbit(a) && std::signbit(b)) ? -0.0f : 0.0f;
}

[[nodiscard]] VNH_HOST_DEVICE inline float reduce_min_combine(float a, float b) noexcept {
    if (a != a) return a;
    if (b != b) return b;
    if (a != 0.0f || b != 0.0f) return b < a ? b : a;
    return (std::signbit(a) || std::signbit(b)) ? -0.0f : 0.0f;
}

namespace tensor_ops {

// Whole-array Float32 reductions of device memory, read back to the host after the
// stream has finished. Zero elements give 0, 0, -inf and +inf.
[[nodiscard]] VNH_CORE_API float direct_sum_scalar(const float* data, std::uint64_t count, cuda::Stream stream);
[[nodiscard]] VNH_CORE_API float direct_mean_scalar(const float* data, std::uint64_t count, cuda::Stream stream);
[[nodiscard]] VNH_CORE_API float direct_max_scalar(const float* data, std::uint64_t count, cuda::Stream stream);
[[nodiscard]] VNH_CORE_API float direct_min_scalar(const float* data, std::uint64_t count, cuda::Stream stream);

// Whether any element is infinite (either sign) or NaN; false for zero elements.
[[nodiscard]] VNH_CORE_API bool has_inf_gpu(const float* data, std::uint64_t count, cuda::Stream stream);
[[nodiscard]] VNH_CORE_API bool has_nan_gpu(const float* data, std::uint64_t count, cuda::Stream stream);

// In-place running sum along `dim` of dense row-major data; Float32 and Int32 (wrapping),
// other types are left unchanged.
VNH_CORE_API void launch_cumsum(void* data, const std::uint64_t* dims, std::uint64_t rank, int dim, DataType dtype,
                                cuda::Stream stream);

} // namespace tensor_ops

namespace detail {

// Evaluated at once: a Bool tensor, 1 where the element differs from `value` (NaN differs).
[[nodiscard]] VNH_CORE_API Tensor eager_scalar_not_equal(const Tensor& operand, float value);
// Evaluated at once: Float32 x^p (x*x for p == 2), Int32 with the exponent truncated.
[[nodiscard]] VNH_CORE_API Tensor eager_scalar_pow(const Tensor& operand, float exponent);

} // namespace detail

} // namespace vnh::core
