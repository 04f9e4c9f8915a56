#pragma once

// Stable sorting of Float32 data together with the position each value had before
// sorting. NaN ranks above every number and equals every other NaN; -0 equals +0.
// The sort is a least-significant-digit radix sort over an order-preserving integer
// image of the floats, so equal keys keep their input order.

#include <cstdint>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/cuda/runtime/host_device.hpp"
#include "core/export.hpp"

namespace vnh::core::ops {

VNH_HOST_DEVICE inline bool sort_is_nan(float x) noexcept { return x != x; }

// Ascending order with every NaN after every number.
struct sort_less_op {
    VNH_HOST_DEVICE bool operator()(float a, float b) const noexcept {
        const bool a_nan = sort_is_nan(a);
        const bool b_nan = sort_is_nan(b);
        return (!a_nan && b_nan) || (!a_nan && !b_nan && a < b);
    }
};

// Descending order with every NaN before every number.
struct sort_greater_op {
    VNH_HOST_DEVICE bool operator()(float a, float b) const noexcept {
        const bool a_nan = sort_is_nan(a);
        const bool b_nan = sort_is_nan(b);
        return (a_nan && !b_nan) || (!a_nan && !b_nan && a > b);
    }
};

}  // namespace vnh::core::ops

namespace vnh::core::tensor_ops {

// Unsigned key whose integer order is the sort order of the float with these bits:
// all NaNs map to one key above +inf, -0 maps to +0's key, descending flips every bit.
VNH_HOST_DEVICE constexpr std::uint32_t sort_key_of_bits(std::uint32_t bits, bool descending) noexcept {
    const std::uint32_t magnitude = bits & 0x7FFFFFFFu;
    std::uint32_t key;
    if (magnitude > 0x7F800000u) {
        key = 0xFFFFFFFFu;
    } else if (magnitude == 0u) {
        key = 0x80000000u;
    } else if ((bits & 0x80000000u) != 0u) {
        key = ~bits;
    } else {
        key = bits | 0x80000000u;
    }
    return descending ? ~key : key;
}

// Sorts n contiguous values in place and writes indices[k] = the position before sorting
// of the value now at k. Work runs on `stream`; scratch comes from the memory pool.
// Throws std::length_error for more than 2^32 - 1 elements.
VNH_CORE_API void launch_sort_1d(float* values, std::int64_t* indices, std::uint64_t n, bool descending,
                                 cuda::Stream stream);

// Sorts every line of a contiguous tensor viewed as [outer, dim_size, inner] along the
// middle extent; indices run over 0 .. dim_size - 1 within each line. `dim` is only the
// caller's name for the sorted dimension.
VNH_CORE_API void launch_sort_2d(float* values, std::int64_t* indices, std::uint64_t outer, std::uint64_t dim_size,
                                 std::uint64_t inner, int dim, bool descending, cuda::Stream stream);

// The same sort for host tensors, with host scratch memory. Gives the same results as
// the launchers.
VNH_CORE_API void host_sort_lines(float* values, std::int64_t* indices, std::uint64_t outer, std::uint64_t dim_size,
                                  std::uint64_t inner, bool descending);

}  // namespace vnh::core::tensor_ops
