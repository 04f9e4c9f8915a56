#pragma once

// Fused Float32 launchers beside the point-wise chain (launch_fused_pointwise_chain, declared
// with the lazy executor and defined here): the affine transform, and reductions over a
// chain's values (whole tensor or per segment) that never materialise the transformed tensor.
// Chain steps follow the device rules (DevicePointwiseRules of the lazy executor).

#include <cstdint>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/export.hpp"
#include "core/tensor/lazy/lazy_executor.hpp"
#include "core/tensor/tensor_args.hpp"

namespace vnh::core::tensor_ops {

// output[i] = fma(scale, input[i], shift); output may alias input. Not counted.
VNH_CORE_API void launch_fused_affine_transform(const float* input, float* output, std::uint64_t n, float scale,
                                                float shift, cuda::Stream stream);

// output[0] = fold of chain(input[i]) over all i (Sum, Mean, Max, Min, Prod; others fold as
// Sum). Counts 2 launches, 3 for Mean.
VNH_CORE_API void launch_fused_transform_reduce(const float* input, float* output, std::uint64_t n,
                                                const FusedPointwiseOpChain& chain, ReduceOp op,
                                                cuda::Stream stream);

// output[s] = fold of chain(input[s * segment_size + j]) over j. Counts 1 launch.
VNH_CORE_API void launch_fused_segmented_transform_reduce(const float* input, float* output, std::uint64_t segments,
                                                          std::uint64_t segment_size,
                                                          const FusedPointwiseOpChain& chain, ReduceOp op,
                                                          cuda::Stream stream);

} // namespace vnh::core::tensor_ops
