#pragma once

// Broadcast select: result[t] = condition ? x : y, with the three operands broadcast against
// the result (aligned on their last dimension, a size-1 dimension repeated). Operands are
// dense and row-major; shapes travel by value in the kernel, so no device copies are made.

#include <cstddef>
#include <cstdint>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/cuda/runtime/host_device.hpp"
#include "core/export.hpp"
#include "core/tensor/tensor_shape.hpp"

namespace vnh::core::tensor_ops {

// Condition, x, y and result shapes, zero beyond each rank.
struct TernaryBroadcastShapes {
    std::size_t condition[MAX_TENSOR_RANK];
    std::size_t x[MAX_TENSOR_RANK];
    std::size_t y[MAX_TENSOR_RANK];
    std::size_t result[MAX_TENSOR_RANK];
};

// One result element of the broadcast select; only the chosen operand is read.
template <class T>
struct where_kernel {
    const unsigned char* condition;
    const T* x;
    const T* y;
    T* result;
    TernaryBroadcastShapes shapes;
    std::size_t condition_rank;
    std::size_t x_rank;
    std::size_t y_rank;
    std::size_t result_rank;

    VNH_HOST_DEVICE void operator()(std::uint64_t t) const noexcept {
        std::uint64_t stride = 1;
        std::uint64_t condition_offset = 0;
        std::uint64_t x_offset = 0;
        std::uint64_t y_offset = 0;
        std::uint64_t condition_stride = 1;
        std::uint64_t x_stride = 1;
        std::uint64_t y_stride = 1;
        for (std::size_t d = result_rank; d-- > 0;) {
            const std::uint64_t extent = shapes.result[d];
            const std::uint64_t coordinate = (t / stride) % extent;
            stride *= extent;
            add(coordinate, d, shapes.condition, condition_rank, condition_stride, condition_offset);
            add(coordinate, d, shapes.x, x_rank, x_stride, x_offset);
            add(coordinate, d, shapes.y, y_rank, y_stride, y_offset);
        }
        result[t] = condition[condition_offset] != 0 ? x[x_offset] : y[y_offset];
    }

    // Adds the operand's share of result dimension d, when the operand has that dimension,
    // and advances its running stride.
    VNH_HOST_DEVICE void add(std::uint64_t coordinate, std::size_t d, const std::size_t* shape, std::size_t rank,
                             std::uint64_t& stride, std::uint64_t& offset) const noexcept {
        const std::size_t lead = result_rank - rank;
        if (d < lead) return;
        const std::uint64_t extent = shape[d - lead];
        if (extent != 1) offset += coordinate * stride;
        stride *= extent;
    }
};

// Ranks above MAX_TENSOR_RANK fail the contract before any launch; rank 0 (a scalar
// operand) is allowed. A zero total launches nothing. Does not wait.
VNH_CORE_API void launch_where(const unsigned char* condition, const float* x, const float* y, float* result,
                               const std::size_t* condition_shape, const std::size_t* x_shape,
                               const std::size_t* y_shape, const std::size_t* result_shape, std::size_t condition_rank,
                               std::size_t x_rank, std::size_t y_rank, std::size_t result_rank, std::size_t total,
                               cuda::Stream stream);

} // namespace vnh::core::tensor_ops
