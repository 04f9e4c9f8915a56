#pragma once

// Device launchers moving elements between a strided view and a dense row-major buffer.
//
// Copy (gather) reads the strided view and writes `n` elements densely; scatter reads the
// dense buffer and writes the strided view. Sizes and strides count elements, dimension 0
// outermost; the strided pointer already points at the view's first element. Elements
// move bit for bit (only the width of the data type matters).
//
// The metadata forms take shape and stride arrays for any rank above 0 (the kernel reads
// them; the scatter reads them on the host at rank 2). The immediate forms take host
// vectors of rank 2 to 4 and pass them by value. Every launcher enqueues on `stream` and
// returns without synchronising; n = 0 returns before any check. A scatter destination
// in which two logical indices share an offset is not allowed and not detected.

#include <cstdint>
#include <vector>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/export.hpp"
#include "core/tensor/dtype.hpp"

namespace vnh::core::tensor_ops {

VNH_CORE_API void launch_strided_copy(const void* input, void* output, const std::uint64_t* shape,
                                      const std::uint64_t* strides, std::uint64_t rank, std::uint64_t n,
                                      DataType dtype, cuda::Stream stream);

VNH_CORE_API void launch_strided_scatter(const void* input, void* output, const std::uint64_t* shape,
                                         const std::uint64_t* strides, std::uint64_t rank, std::uint64_t n,
                                         DataType dtype, cuda::Stream stream);

VNH_CORE_API void launch_strided_copy_immediate(const void* input, void* output,
                                                const std::vector<std::uint64_t>& shape,
                                                const std::vector<std::uint64_t>& strides, std::uint64_t n,
                                                DataType dtype, cuda::Stream stream);

VNH_CORE_API void launch_strided_scatter_immediate(const void* input, void* output,
                                                   const std::vector<std::uint64_t>& shape,
                                                   const std::vector<std::uint64_t>& strides, std::uint64_t n,
                                                   DataType dtype, cuda::Stream stream);

// Rank 2 only (any other rank does nothing): dense Int32 values, rounded to nearest even,
// land in a strided Float32 view. Shape and strides are read on the host.
VNH_CORE_API void launch_strided_scatter_int32_to_float32(const std::int32_t* input, float* output,
                                                          const std::uint64_t* shape, const std::uint64_t* strides,
                                                          std::uint64_t rank, std::uint64_t n, cuda::Stream stream);

} // namespace vnh::core::tensor_ops
