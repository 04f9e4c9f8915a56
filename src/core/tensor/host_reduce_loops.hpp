#pragma once

// Host reduction loops: every reduction of a host tensor runs here (Float32, Int32 and Bool),
// given a reduction plan and an output already allocated with the plan's shape and result
// type. A reduction is full when every dimension is reduced. The work is spread over the
// pool in runs fixed by the shape alone and joined in run order, so the bits of a result
// never depend on the number of threads.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/export.hpp"
#include "core/tensor/reduction_plan.hpp"
#include "core/tensor/tensor_args.hpp"
#include "core/tensor/tensor_shape.hpp"

namespace vnh::core {

// Int32 sums and products write Int64, maxima and minima Int32; `strides` are the input's
// element strides, one per dimension.
VNH_CORE_API void reduce_int32_cpu(const std::int32_t* input, void* output, const TensorShape& shape,
                                   const std::vector<std::size_t>& strides, const ReductionPlan& plan, ReduceOp op,
                                   std::size_t output_elements);

// Float32 Sum and Mean accumulate in double; Max and Min propagate NaN; output is Float32.
VNH_CORE_API void reduce_float32_cpu(const float* input, float* output, const TensorShape& shape,
                                     const ReductionPlan& plan, ReduceOp op, std::size_t output_elements);

// Bool bytes (nonzero is true): Sum and Prod write Int64, Any and All write Bool.
VNH_CORE_API void reduce_bool_cpu(const std::uint8_t* input, void* output, const TensorShape& shape,
                                  const ReductionPlan& plan, ReduceOp op, std::size_t output_elements);

} // namespace vnh::core
