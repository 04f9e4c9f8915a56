#pragma once

// Device launchers that materialise a broadcast: a dense row-major destination filled by
// repeating a smaller source along the dimensions where the source has extent 1 or is
// missing (shapes right-aligned). Float32 and one-byte elements (UInt8, Bool).
//
// launch_broadcast / launch_broadcast_bool read a dense row-major source; the strided
// forms read a source with explicit element strides (any view). Shapes, strides and
// offsets are 64-bit, so sources and destinations past 2^31 elements address correctly.
// n is the destination's element count; n = 0 returns before any check. Each call
// enqueues one launch on `stream` and returns without synchronising.
//
// Failures: a rank above MAX_TENSOR_RANK, a source that does not broadcast to the
// destination, or an n that is not the destination's element count fail the contract
// before anything is launched. The dense forms throw std::system_error "parallel_for
// failed" when the launch fails; the strided forms report through the CUDA launch
// check under "tensor.broadcast.strided".

#include <cstddef>
#include <cstdint>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/cuda/runtime/host_device.hpp"
#include "core/export.hpp"
#include "core/tensor/tensor_shape.hpp"

namespace vnh::core::tensor_ops {

// The source offset of destination element t: its coordinates along the destination's
// contiguous strides, each weighted by the source stride it lines up with, none where the
// source repeats (extent 1 or missing).
VNH_HOST_DEVICE inline std::uint64_t broadcast_source_offset(std::uint64_t t, std::int32_t src_rank,
                                                             std::int32_t dst_rank, const std::uint64_t* src_shape,
                                                             const std::uint64_t* src_strides,
                                                             const std::uint64_t* dst_strides) noexcept {
    std::uint64_t remainder = t;
    std::uint64_t offset = 0;
    const std::int32_t lead = dst_rank - src_rank;
    for (std::int32_t d = 0; d < dst_rank; ++d) {
        const std::uint64_t coordinate = remainder / dst_strides[d];
        remainder %= dst_strides[d];
        if (d >= lead && src_shape[d - lead] != 1) {
            offset += coordinate * src_strides[d - lead];
        }
    }
    return offset;
}

// The source offset of every destination element of a dense broadcast: contiguous
// strides of both shapes.
template <std::size_t MaxRank = MAX_TENSOR_RANK> struct broadcast_index_functor {
    std::int32_t src_rank = 0;
    std::int32_t dst_rank = 0;
    std::uint64_t src_shape[MaxRank] = {};
    std::uint64_t dst_shape[MaxRank] = {};
    std::uint64_t src_strides[MaxRank] = {};
    std::uint64_t dst_strides[MaxRank] = {};

    VNH_HOST_DEVICE std::uint64_t operator()(std::uint64_t t) const noexcept {
        return broadcast_source_offset(t, src_rank, dst_rank, src_shape, src_strides, dst_strides);
    }
};

// The by-value argument of broadcast_strided_kernel: the source's shape and element
// strides as given, the destination's contiguous strides.
struct BroadcastStridedParams {
    std::uint64_t src_shape[MAX_TENSOR_RANK] = {};
    std::uint64_t src_strides[MAX_TENSOR_RANK] = {};
    std::uint64_t dst_strides[MAX_TENSOR_RANK] = {};
    std::int32_t src_rank = 0;
    std::int32_t dst_rank = 0;
    std::uint64_t total = 0;
};

// dst[t] = src[offset(t)] for t < total, through the caller's source strides.
template <class T> struct broadcast_strided_kernel {
    const T* src;
    T* dst;
    BroadcastStridedParams params;

    VNH_HOST_DEVICE void operator()(std::uint64_t t) const noexcept {
        if (t >= params.total) {
            return;
        }
        dst[t] = src[broadcast_source_offset(t, params.src_rank, params.dst_rank, params.src_shape,
                                             params.src_strides, params.dst_strides)];
    }
};

VNH_CORE_API void launch_broadcast(const float* src, float* dst, const std::uint64_t* src_shape,
                                   const std::uint64_t* dst_shape, std::size_t src_rank, std::size_t dst_rank,
                                   std::uint64_t n, cuda::Stream stream);

VNH_CORE_API void launch_broadcast_bool(const unsigned char* src, unsigned char* dst, const std::uint64_t* src_shape,
                                        const std::uint64_t* dst_shape, std::size_t src_rank, std::size_t dst_rank,
                                        std::uint64_t n, cuda::Stream stream);

VNH_CORE_API void launch_broadcast_strided(const float* src, float* dst, const std::uint64_t* src_shape,
                                           const std::uint64_t* src_strides, const std::uint64_t* dst_shape,
                                           std::size_t src_rank, std::size_t dst_rank, std::uint64_t n,
                                           cuda::Stream stream);

VNH_CORE_API void launch_broadcast_strided_bool(const unsigned char* src, unsigned char* dst,
                                                const std::uint64_t* src_shape, const std::uint64_t* src_strides,
                                                const std::uint64_t* dst_shape, std::size_t src_rank,
                                                std::size_t dst_rank, std::uint64_t n, cuda::Stream stream);

} // namespace vnh::core::tensor_ops
