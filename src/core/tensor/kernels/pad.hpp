#pragma once

// Padding: copies a Float32 source (any strided view) into a larger dense row-major
// destination, shifted in every dimension by that dimension's leading pad width. Only the
// interior is written; the caller fills the destination with the pad value beforehand.
// The trailing widths are implied: dst_shape = src_shape + before + after.

#include <cstdint>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/cuda/runtime/host_device.hpp"
#include "core/export.hpp"
#include "core/tensor/tensor_shape.hpp"

namespace vnh::core::tensor_ops {

// Kernel argument; entries at and beyond `rank` stay zero.
struct PadParams {
    std::uint64_t src_shape[MAX_TENSOR_RANK];
    std::uint64_t src_strides[MAX_TENSOR_RANK];
    std::uint64_t dst_strides[MAX_TENSOR_RANK];
    std::uint64_t pad_before[MAX_TENSOR_RANK];
    std::uint64_t src_index_strides[MAX_TENSOR_RANK];
    std::int32_t rank;
    std::uint64_t total;
};

// One source element per index t: its row-major coordinates, then the strided source
// offset and the shifted destination offset.
VNH_HOST_DEVICE inline void pad_element(const float* src, float* dst, const PadParams& p, std::uint64_t t) noexcept {
    std::uint64_t rem = t;
    std::uint64_t src_off = 0;
    std::uint64_t dst_off = 0;
    for (std::int32_t d = 0; d < p.rank; ++d) {
        const std::uint64_t c = rem / p.src_index_strides[d];
        rem %= p.src_index_strides[d];
        src_off += c * p.src_strides[d];
        dst_off += (c + p.pad_before[d]) * p.dst_strides[d];
    }
    dst[dst_off] = src[src_off];
}

// Arrays hold `rank` entries; n is the number of source elements. n = 0 returns before
// any check; a rank above MAX_TENSOR_RANK fails the boundary contract. Enqueues on
// `stream` without synchronising.
VNH_CORE_API void launch_pad(const float* src, float* dst, const std::uint64_t* src_shape,
                             const std::uint64_t* src_strides, const std::uint64_t* dst_shape,
                             const std::uint64_t* pad_before, std::uint64_t rank, std::uint64_t n,
                             cuda::Stream stream);

} // namespace vnh::core::tensor_ops
