#pragma once

// Element-wise launchers of the tensor library, templated on the functor and the element
// types. Two families with one set of kernel bodies:
//   - launch_*: device work, run by the host device's launcher on a stream;
//   - cpu_*:    host loops over plain memory, spread over the oneTBB pool, in the
//               processor's ordinary floating-point mode (they are the value reference).
// Functors come from element_ops.hpp / element_convert.hpp; a kernel is a plain function
// of a linear index and never throws. Device launch failures throw std::system_error
// "parallel_for failed"; broadcasting launches are followed by the CUDA launch check.
//
// Broadcasting: dimensions are right-aligned; an extent of 1 or a missing leading
// dimension repeats. Ranks above MAX_TENSOR_RANK are refused.

#include <cstddef>
#include <cstdint>
#include <system_error>
#include <type_traits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/contract.hpp"
#include "core/cuda/runtime/device_runtime.hpp"
#include "core/cuda/runtime/host_device.hpp"
#include "core/cuda/runtime/launch.hpp"
#include "core/cuda_diagnostics.hpp"
#include "core/tensor/element_ops.hpp"
#include "core/tensor/tensor_shape.hpp"

namespace vnh::core::tensor_ops {

// Index arithmetic of one broadcast: the output extents and, per output dimension, the
// element stride of each operand (0 where the operand repeats). Trivially copyable, so
// kernels capture it by value.
struct BroadcastIndexer {
    std::uint64_t out_dims[MAX_TENSOR_RANK] = {};
    std::uint64_t a_strides[MAX_TENSOR_RANK] = {};
    std::uint64_t b_strides[MAX_TENSOR_RANK] = {};
    std::size_t rank = 0;

    VNH_HOST_DEVICE void offsets(std::uint64_t linear, std::uint64_t& a, std::uint64_t& b) const noexcept {
        a = 0;
        b = 0;
        for (std::size_t d = rank; d-- > 0;) {
            const std::uint64_t extent = out_dims[d];
            const std::uint64_t index = linear % extent;
            linear /= extent;
            a += index * a_strides[d];
            b += index * b_strides[d];
        }
    }
};

namespace detail {

// Row-major strides of `dims` right-aligned to an output of `out_rank`, 0 where the
// operand's extent is 1 or the dimension is missing.
inline void broadcast_strides(const std::size_t* dims, std::size_t rank, std::size_t out_rank,
                              std::uint64_t* strides) noexcept {
    std::uint64_t stride = 1;
    for (std::size_t d = out_rank; d-- > 0;) {
        const std::size_t from_end = out_rank - 1 - d;
        if (from_end >= rank) {
            strides[d] = 0;
            continue;
        }
        const std::uint64_t extent = dims[rank - 1 - from_end];
        strides[d] = extent == 1 ? 0 : stride;
        stride *= extent;
    }
}

[[noreturn]] inline void throw_launch_failure(cuda::Status status) {
    throw std::system_error(static_cast<int>(status), std::generic_category(), "parallel_for failed");
}

inline void launch_or_throw(cuda::Status status) {
    if (status != cuda::Status::Success) [[unlikely]] {
        throw_launch_failure(status);
    }
}

// Host loop over [0, n) on the pool; small counts stay on the calling thread.
template <class Kernel>
void cpu_for_each(std::uint64_t n, const Kernel& kernel) {
    constexpr std::uint64_t serial_limit = 16384;
    if (n <= serial_limit) {
        for (std::uint64_t i = 0; i < n; ++i) {
            kernel(i);
        }
        return;
    }
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, n, 8192),
                      [&kernel](const tbb::blocked_range<std::uint64_t>& r) {
                          for (std::uint64_t i = r.begin(); i < r.end(); ++i) {
                              kernel(i);
                          }
                      });
}

template <class In, class Out, class Op>
struct BinaryKernel {
    const In* a;
    const In* b;
    Out* out;
    Op op;
    VNH_HOST_DEVICE void operator()(std::uint64_t i) const noexcept { out[i] = op(a[i], b[i]); }
};

template <class In, class Out, class Op>
struct BroadcastBinaryKernel {
    const In* a;
    const In* b;
    Out* out;
    BroadcastIndexer indexer;
    Op op;
    VNH_HOST_DEVICE void operator()(std::uint64_t i) const noexcept {
        std::uint64_t ia = 0;
        std::uint64_t ib = 0;
        indexer.offsets(i, ia, ib);
        out[i] = op(a[ia], b[ib]);
    }
};

template <class In, class Out, class Op>
struct UnaryKernel {
    const In* in;
    Out* out;
    Op op;
    VNH_HOST_DEVICE void operator()(std::uint64_t i) const noexcept { out[i] = op(in[i]); }
};

} // namespace detail

// The indexer of a broadcast of `a_dims` and `b_dims` to `out_dims`.
[[nodiscard]] inline BroadcastIndexer make_broadcast_indexer(const std::size_t* a_dims, const std::size_t* b_dims,
                                                             const std::size_t* out_dims, std::size_t a_rank,
                                                             std::size_t b_rank, std::size_t out_rank) {
    VNH_CONTRACT(a_rank <= MAX_TENSOR_RANK && b_rank <= MAX_TENSOR_RANK && out_rank <= MAX_TENSOR_RANK,
                 "Binary broadcast rank exceeds MAX_TENSOR_RANK");
    BroadcastIndexer indexer;
    indexer.rank = out_rank;
    for (std::size_t d = 0; d < out_rank; ++d) {
        indexer.out_dims[d] = out_dims[d];
    }
    detail::broadcast_strides(a_dims, a_rank, out_rank, indexer.a_strides);
    detail::broadcast_strides(b_dims, b_rank, out_rank, indexer.b_strides);
    return indexer;
}

// --- device launchers --------------------------------------------------------------------

// out[i] = op(a[i], b[i]) for i < n, on `stream`.
template <class In, class Out, class Op>
void launch_binary_op_generic(const In* a, const In* b, Out* out, std::size_t n, Op op, cuda::Stream stream) {
    if (n == 0) {
        return;
    }
    detail::launch_or_throw(cuda::launch_elements(n, detail::BinaryKernel<In, Out, Op>{a, b, out, op}, stream));
    // Aligned Float32 work of more than one block is the vectorised kind: checked like
    // every kernel launch, so it leaves a breadcrumb.
    if constexpr (std::is_same_v<In, float>) {
        const auto aligned = [](const void* p, std::uintptr_t to) {
            return reinterpret_cast<std::uintptr_t>(p) % to == 0;
        };
        if (n > 256 && aligned(a, 16) && aligned(b, 16)) {
            if constexpr (std::is_same_v<Out, float>) {
                if (aligned(out, 16)) {
                    VNH_CUDA_LAUNCH_CHECK(stream, "tensor.vectorized.binary");
                }
            } else if (aligned(out, 4)) {
                VNH_CUDA_LAUNCH_CHECK(stream, "tensor.vectorized.comparison");
            }
        }
    }
}

// Each of `total` output elements from the elements of a and b that broadcast to it.
template <class In, class Out, class Op>
void launch_broadcast_binary(const In* a, const In* b, Out* out, const std::size_t* a_dims,
                             const std::size_t* b_dims, const std::size_t* out_dims, std::size_t a_rank,
                             std::size_t b_rank, std::size_t out_rank, std::size_t total, Op op,
                             cuda::Stream stream) {
    const BroadcastIndexer indexer = make_broadcast_indexer(a_dims, b_dims, out_dims, a_rank, b_rank, out_rank);
    if (total == 0) {
        return;
    }
    bool same_shape = a_rank == out_rank && b_rank == out_rank;
    for (std::size_t d = 0; same_shape && d < out_rank; ++d) {
        same_shape = a_dims[d] == out_dims[d] && b_dims[d] == out_dims[d];
    }
    if (same_shape) {
        detail::launch_or_throw(cuda::launch_elements(total, detail::BinaryKernel<In, Out, Op>{a, b, out, op}, stream));
        VNH_CUDA_LAUNCH_CHECK(stream, "tensor.broadcast.binary_same_shape");
        return;
    }
    VNH_CONTRACT(out_rank > 0, "Generic binary broadcast requires a non-scalar output");
    detail::launch_or_throw(
        cuda::launch_elements(total, detail::BroadcastBinaryKernel<In, Out, Op>{a, b, out, indexer, op}, stream));
    VNH_CUDA_LAUNCH_CHECK(stream, "tensor.broadcast.binary");
}

// NaN-propagating maximum and minimum of Float32 (ties keep the left value).
inline void launch_ieee_maximum_float(const float* a, const float* b, float* out, std::size_t n,
                                      cuda::Stream stream) {
    launch_binary_op_generic(a, b, out, n, ops::maximum_op{}, stream);
}
inline void launch_ieee_minimum_float(const float* a, const float* b, float* out, std::size_t n,
                                      cuda::Stream stream) {
    launch_binary_op_generic(a, b, out, n, ops::minimum_op{}, stream);
}
inline void launch_ieee_maximum_float_broadcast(const float* a, const float* b, float* out,
                                                const std::size_t* a_dims, const std::size_t* b_dims,
                                                const std::size_t* out_dims, std::size_t a_rank, std::size_t b_rank,
                                                std::size_t out_rank, std::size_t total, cuda::Stream stream) {
    launch_broadcast_binary(a, b, out, a_dims, b_dims, out_dims, a_rank, b_rank, out_rank, total, ops::maximum_op{},
                            stream);
}
inline void launch_ieee_minimum_float_broadcast(const float* a, const float* b, float* out,
                                                const std::size_t* a_dims, const std::size_t* b_dims,
                                                const std::size_t* out_dims, std::size_t a_rank, std::size_t b_rank,
                                                std::size_t out_rank, std::size_t total, cuda::Stream stream) {
    launch_broadcast_binary(a, b, out, a_dims, b_dims, out_dims, a_rank, b_rank, out_rank, total, ops::minimum_op{},
                            stream);
}

// out[i] = op(in[i]) for i < n, on `stream`.
template <class In, class Out, class Op>
void launch_unary_op_generic(const In* in, Out* out, std::size_t n, Op op, cuda::Stream stream) {
    if (n == 0) {
        return;
    }
    detail::launch_or_throw(cuda::launch_elements(n, detail::UnaryKernel<In, Out, Op>{in, out, op}, stream));
}

// --- host loops ----------------------------------------------------------------------------

template <class In, class Out, class Op>
void cpu_binary_op(const In* a, const In* b, Out* out, std::size_t n, Op op) {
    detail::cpu_for_each(n, detail::BinaryKernel<In, Out, Op>{a, b, out, op});
}

template <class In, class Out, class Op>
void cpu_broadcast_binary(const In* a, const In* b, Out* out, const std::size_t* a_dims, const std::size_t* b_dims,
                          const std::size_t* out_dims, std::size_t a_rank, std::size_t b_rank, std::size_t out_rank,
                          std::size_t total, Op op) {
    const BroadcastIndexer indexer = make_broadcast_indexer(a_dims, b_dims, out_dims, a_rank, b_rank, out_rank);
    detail::cpu_for_each(total, detail::BroadcastBinaryKernel<In, Out, Op>{a, b, out, indexer, op});
}

template <class In, class Out, class Op>
void cpu_unary_op(const In* in, Out* out, std::size_t n, Op op) {
    detail::cpu_for_each(n, detail::UnaryKernel<In, Out, Op>{in, out, op});
}

} // namespace vnh::core::tensor_ops
