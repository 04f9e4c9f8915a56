#pragma once

// The one element-copy routine of the tensor library: gathers the logical elements of a
// strided source into a row-major destination, converting the element type on the way
// when the two types differ. CPU copies run on the host thread pool, CUDA copies as a
// kernel on the given stream. Not for use outside src/core/tensor.

#include <cstdint>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/tensor/dtype.hpp"
#include "core/tensor/tensor_shape.hpp"

namespace vnh::core::detail {

// `source` points at the source's first element (offset applied); `source_strides` has
// one stride per dimension of `shape`. Same-type copies move bit patterns.
void gather_strided(Device device, cuda::Stream stream, DataType from, DataType to, const void* source,
                    const TensorShape& shape, const RankedDims& source_strides, void* destination);

} // namespace vnh::core::detail
