#pragma once

// Index-tensor helpers shared by the indexing operations.

#include <cstdint>

#include "core/tensor/tensor.hpp"

namespace vnh::core::detail {

[[nodiscard]] inline bool is_integer_index_dtype(DataType dtype) noexcept {
    return dtype == DataType::Int32 || dtype == DataType::Int64;
}

// Kernels and 32-bit host loops take Int32 indices; validation has proved Int64 values fit.
[[nodiscard]] inline Tensor int32_indices(const Tensor& on_device) {
    return on_device.dtype() == DataType::Int64 ? on_device.to(DataType::Int32) : on_device;
}

// A row-major shape seen around one dimension: [outer, size, inner].
struct Split {
    std::uint64_t outer = 1;
    std::uint64_t size = 0;
    std::uint64_t inner = 1;
};

[[nodiscard]] inline Split split_at(const TensorShape& shape, int dim) {
    Split split;
    for (std::size_t i = 0; i < shape.rank(); ++i) {
        if (static_cast<int>(i) < dim) split.outer *= shape[i];
        if (static_cast<int>(i) > dim) split.inner *= shape[i];
    }
    split.size = shape[static_cast<std::size_t>(dim)];
    return split;
}

// The shape with extent `dim` set to `extent`: the source or output shape of an index operation.
[[nodiscard]] inline TensorShape replaced_dim(const TensorShape& shape, int dim, std::uint64_t extent) {
    RankedDims dims = shape.dims();
    dims[static_cast<std::size_t>(dim)] = extent;
    return TensorShape(dims);
}

} // namespace vnh::core::detail
