#pragma once

// The one element-copy routine of the tensor library: gathers the logical elements of a
// strided source into a row-major destination, converting the element type on the way
// when the two types differ. CPU copies run on the host thread pool, CUDA copies as a
// kernel on the given stream. Not for use outside src/core/tensor.

#include <cstdint>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/cuda/runtime/host_device.hpp"
#include "core/tensor/dtype.hpp"
#include "core/tensor/tensor_shape.hpp"

namespace vnh::core::detail {

// Storage position, in elements, of the logical (row-major) element `linear`.
struct StridedIndex {
    std::uint64_t rank = 0;
    std::uint64_t extents[MAX_TENSOR_RANK] = {};
    std::uint64_t strides[MAX_TENSOR_RANK] = {};
    std::uint64_t offset = 0;

    VNH_HOST_DEVICE std::uint64_t operator()(std::uint64_t linear) const noexcept {
        std::uint64_t position = offset;
        for (std::uint64_t k = rank; k-- > 0;) {
            const std::uint64_t extent = extents[k];
            position += (linear % extent) * strides[k];
            linear /= extent;
        }
        return position;
    }
};

inline StridedIndex strided_index_of(const TensorShape& shape, const RankedDims& strides, std::uint64_t offset) {
    StridedIndex index;
    index.offset = offset;
    if (strides == shape.strides()) {
        // Row-major: one linear walk, no per-dimension arithmetic.
        index.rank = 1;
        index.extents[0] = shape.elements() == 0 ? 1 : shape.elements();
        index.strides[0] = 1;
        return index;
    }
    index.rank = shape.rank();
    for (std::uint64_t k = 0; k < index.rank; ++k) {
        index.extents[k] = shape.dims()[k];
        index.strides[k] = strides[k];
    }
    return index;
}

// `source` points at the source's first element (offset applied); `source_strides` has
// one stride per dimension of `shape`. Same-type copies move bit patterns.
void gather_strided(Device device, cuda::Stream stream, DataType from, DataType to, const void* source,
                    const TensorShape& shape, const RankedDims& source_strides, void* destination);

} // namespace vnh::core::detail
