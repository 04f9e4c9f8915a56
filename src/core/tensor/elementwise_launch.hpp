#pragma once

// Element-wise launchers of the tensor library, templated on the functor and the element
// types. Two families with one set of kernel bodies:
//   - launch_*: device work, run by the host device's launcher on a stream;
//   - cpu_*:    host loops over plain memory, spread over the oneTBB pool, in the
//               processor's ordinary floating-point mode.
// Tensor members pass the functors of element_ops.hpp to both families. The host loops
// apply them as they are (the host rules); the device launchers replace each by its
// counterpart in kernels/launch_functors.hpp (device_functor of kernels/device_rules.hpp),
// so device results follow the device arithmetic: flushed subnormals, pow through
// exp2/log2, integer maths through float, NaN-propagating maximum and minimum. A kernel is
// a plain function of a 64-bit index and never throws.
//
// Paths and their breadcrumbs: same-shape Float32/Float16 work of 257 elements or more
// with 16-byte-aligned buffers takes a vectorized kernel ("tensor.vectorized.binary",
// ".comparison", ".binary_half", ".unary"): the binary ones in block form over contiguous
// shares, the unary one grid-stride, both sized by optimal_grid_size; other same-shape
// and unary work takes the plain transform, which records nothing and throws
// std::system_error "parallel_for failed" on a failed launch.
// Broadcasts try the Float32 layout kernels first (kernels/elementwise_broadcast.hpp),
// then equal shapes, then the generic index decomposition; every broadcast launch is
// followed by the CUDA launch check, which raises for a failed launch.
//
// Broadcasting: dimensions are right-aligned; an extent of 1 or a missing leading
// dimension repeats. Ranks above MAX_TENSOR_RANK are refused.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <system_error>
#include <type_traits>

#include "core/contract.hpp"
#include "core/cuda/runtime/device_runtime.hpp"
#include "core/cuda/runtime/host_device.hpp"
#include "core/cuda/runtime/launch.hpp"
#include "core/cuda_diagnostics.hpp"
#include "core/tensor/element_ops.hpp"
#include "core/tensor/index_dispatch.hpp"
#include "core/tensor/kernels/device_rules.hpp"
#include "core/tensor/kernels/elementwise_broadcast.hpp"
#include "core/tensor/kernels/launch_functors.hpp"
#include "core/tensor/launch_config.hpp"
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
                                                             std::size_t b_rank, std::size_t c_rank) {
    VNH_CONTRACT(a_rank <= MAX_TENSOR_RANK && b_rank <= MAX_TENSOR_RANK && c_rank <= MAX_TENSOR_RANK,
                 "Binary broadcast rank exceeds MAX_TENSOR_RANK");
    const std::size_t out_rank = c_rank;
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

namespace detail {

[[nodiscard]] inline bool aligned_to(const void* p, std::uintptr_t to) noexcept {
    return reinterpret_cast<std::uintptr_t>(p) % to == 0;
}

// Block-form kernel over chunks of V elements, grouped in runs of 256 chunks (one per
// thread of a 256-thread block). Every block takes one contiguous share of the runs, so
// each worker streams through one stretch of the three arrays; the block holding the
// last run also does the tail of fewer than V elements.
template <std::size_t V, class In, class Out, class Op>
struct VectorizedBinaryKernel {
    static constexpr std::uint64_t run_chunks = 256;
    const In* a;
    const In* b;
    Out* out;
    std::uint64_t n;
    std::uint64_t runs;
    std::uint64_t blocks;
    Op op;
    VNH_HOST_DEVICE void operator()(const cuda::BlockContext& block) const noexcept {
        const std::uint64_t chunks = n / V;
        const std::uint64_t first = block.linear_block * runs / blocks * run_chunks;
        const std::uint64_t last = std::min(chunks, (block.linear_block + 1) * runs / blocks * run_chunks);
        for (std::uint64_t c = first; c < last; ++c) {
            for (std::size_t j = 0; j < V; ++j) {
                out[c * V + j] = op(a[c * V + j], b[c * V + j]);
            }
        }
        if (block.linear_block + 1 == blocks) {
            for (std::uint64_t i = chunks * V; i < n; ++i) {
                out[i] = op(a[i], b[i]);
            }
        }
    }
};

template <class Op>
struct VectorizedUnaryKernel {
    const float* in;
    float* out;
    std::uint64_t n;
    std::uint64_t stride;
    Op op;
    VNH_HOST_DEVICE void operator()(std::uint64_t g) const noexcept {
        const std::uint64_t chunks = n / 4;
        for (std::uint64_t c = g; c < chunks; c += stride) {
            for (std::size_t j = 0; j < 4; ++j) {
                out[c * 4 + j] = op(in[c * 4 + j]);
            }
        }
        if (g == 0) {
            for (std::uint64_t i = chunks * 4; i < n; ++i) {
                out[i] = op(in[i]);
            }
        }
    }
};

// The capped grid of the vectorized launchers for `chunks` chunks of work.
[[nodiscard]] inline cuda::LaunchConfig vectorized_config(std::uint64_t chunks, cuda::Stream stream) {
    const int grid = std::max(1, optimal_grid_size(std::max<std::uint64_t>(chunks, 1), 256));
    return cuda::LaunchConfig{cuda::Dim3{static_cast<unsigned>(grid)}, cuda::Dim3{256}, 0, stream};
}

// Elements below which a block's share costs more to hand to a worker than to compute.
inline constexpr std::uint64_t min_elements_per_block = 8192;

// One block per min_elements_per_block elements, at most the resident grid of
// optimal_grid_size: small work stays on the calling thread and large work spreads over
// every worker, each with a long contiguous share.
template <std::size_t V, class In, class Out, class Op>
void launch_vectorized_pairs(const In* a, const In* b, Out* out, std::uint64_t n, Op op, cuda::Stream stream) {
    using Kernel = VectorizedBinaryKernel<V, In, Out, Op>;
    const std::uint64_t runs = (n / V + Kernel::run_chunks - 1) / Kernel::run_chunks;
    const auto resident = static_cast<std::uint64_t>(optimal_grid_size((n + V - 1) / V, 256));
    const std::uint64_t blocks = std::max<std::uint64_t>(
        1, std::min({resident, runs, (n + min_elements_per_block - 1) / min_elements_per_block}));
    const cuda::LaunchConfig config{cuda::Dim3{static_cast<unsigned>(blocks)}, cuda::Dim3{256}, 0, stream};
    (void)cuda::launch_blocks(config, Kernel{a, b, out, n, runs, blocks, op});
}

// The plain element-wise transform: every element by one thread, no breadcrumb. The
// thread's last error is cleared after it; a failed launch raises "parallel_for failed".
template <class Kernel>
void launch_transform(std::uint64_t n, const Kernel& kernel, cuda::Stream stream) {
    const cuda::Status status = cuda::launch_elements(n, kernel, stream);
    (void)cuda::get_last_error();
    launch_or_throw(status);
}

} // namespace detail

// The vectorized kernels: four floats (eight halves) per 16-byte chunk of the inputs.
template <class Op> using vectorized_binary_kernel = detail::VectorizedBinaryKernel<4, float, float, Op>;
template <class Op> using vectorized_comparison_kernel = detail::VectorizedBinaryKernel<4, float, unsigned char, Op>;
template <class Op> using vectorized_binary_half_kernel = detail::VectorizedBinaryKernel<8, half, half, Op>;
template <class Op> using vectorized_unary_kernel = detail::VectorizedUnaryKernel<Op>;

// out[i] = op(a[i], b[i]) over Float32 arrays. Arrays of 256 elements or fewer, or with a
// pointer off a 16-byte boundary, take the plain transform; the rest the 4-wide kernel,
// followed by the launch check under "tensor.vectorized.binary".
template <class Op>
void launch_vectorized_binary(const float* a, const float* b, float* out, std::size_t n, Op op, cuda::Stream stream) {
    if (n == 0) {
        return;
    }
    if (n < 257 || !detail::aligned_to(a, 16) || !detail::aligned_to(b, 16) || !detail::aligned_to(out, 16)) {
        detail::launch_transform(n, detail::BinaryKernel<float, float, Op>{a, b, out, op}, stream);
        return;
    }
    detail::launch_vectorized_pairs<4>(a, b, out, n, op, stream);
    cuda_launch_check(stream, "tensor.vectorized.binary", VNH_SOURCE_SITE());
}

// Float32 comparison or logic into 0/1 bytes with the 4-wide kernel (inputs on 16 bytes,
// output on 4 bytes), then the launch check.
template <class Op>
void launch_vectorized_comparison(const float* a, const float* b, unsigned char* out, std::size_t n, Op op,
                                  cuda::Stream stream) {
    detail::launch_vectorized_pairs<4>(a, b, out, n, op, stream);
    cuda_launch_check(stream, "tensor.vectorized.comparison", VNH_SOURCE_SITE());
}

// Float16 arithmetic with the 8-wide kernel, then the launch check.
template <class Op>
void launch_vectorized_binary_half(const half* a, const half* b, half* out, std::size_t n, Op op,
                                   cuda::Stream stream) {
    detail::launch_vectorized_pairs<8>(a, b, out, n, op, stream);
    cuda_launch_check(stream, "tensor.vectorized.binary_half", VNH_SOURCE_SITE());
}

// Float32 to Float32 with the 4-wide kernel, then the launch check.
template <class Op>
void launch_vectorized_unary(const float* in, float* out, std::size_t n, Op op, cuda::Stream stream) {
    const cuda::LaunchConfig config = detail::vectorized_config(n / 4, stream);
    (void)cuda::launch_index(config, vectorized_unary_kernel<Op>{in, out, n, config.grid.count() * 256, op});
    cuda_launch_check(stream, "tensor.vectorized.unary", VNH_SOURCE_SITE());
}

// out[i] = op(a[i], b[i]) for i < n, on `stream`, with the device rule of op. From 257
// elements on, aligned Float32 and Float16 work takes the vectorized kernels; everything
// else the plain transform. `out` may be `a`.
template <class In, class Out, class Op>
void launch_binary_op_generic(const In* a, const In* b, Out* out, std::size_t n, Op host_op, cuda::Stream stream) {
    if (n == 0) {
        return;
    }
    const auto op = device_functor<In>(host_op);
    using detail::aligned_to;
    const bool vectorizable = n >= 257 && aligned_to(a, 16) && aligned_to(b, 16);
    if constexpr (std::is_same_v<In, float> && std::is_same_v<Out, float>) {
        // Chooses between its 4-wide kernel and the plain transform itself.
        launch_vectorized_binary(a, b, out, n, op, stream);
        return;
    } else if constexpr (std::is_same_v<In, float> && sizeof(Out) == 1) {
        if (vectorizable && aligned_to(out, 4)) {
            launch_vectorized_comparison(a, b, reinterpret_cast<unsigned char*>(out), n, op, stream);
            return;
        }
    } else if constexpr (std::is_same_v<In, half> && std::is_same_v<Out, half>) {
        if (vectorizable && aligned_to(out, 16)) {
            launch_vectorized_binary_half(a, b, out, n, op, stream);
            return;
        }
    }
    detail::launch_transform(n, detail::BinaryKernel<In, Out, decltype(op)>{a, b, out, op}, stream);
}

// c = op(a, b) where a and b broadcast (right-aligned) to c_shape, with the device rule of
// op; c_elements is the product of c_shape. Float32 layouts with kernels of their own go
// first, then equal shapes, then the generic index decomposition (64-bit throughout).
// Callers that pass the device rule itself (a launch_ops functor) link to the exported
// instances.
template <class In, class Out, class Op>
void launch_broadcast_binary(const In* a, const In* b, Out* c, const std::size_t* a_shape,
                             const std::size_t* b_shape, const std::size_t* c_shape, std::size_t a_rank,
                             std::size_t b_rank, std::size_t c_rank, std::size_t c_elements, Op host_op,
                             cuda::Stream stream) {
    VNH_CONTRACT(a_rank <= MAX_TENSOR_RANK && b_rank <= MAX_TENSOR_RANK && c_rank <= MAX_TENSOR_RANK,
                 "Binary broadcast rank exceeds MAX_TENSOR_RANK");
    if (c_elements == 0) {
        return;
    }
    // Shapes that do not broadcast to c would make the kernels read past the operands.
    VNH_CONTRACT_TEXT(detail::broadcast_shapes_fit(a_shape, b_shape, c_shape, a_rank, b_rank, c_rank, c_elements),
                      "broadcast_shapes_fit(a_shape, b_shape, c_shape, c_elements)",
                      "Binary broadcast operand shapes do not broadcast to the output shape");
    using Rule = decltype(device_functor<In>(host_op));
    const Rule op = device_functor<In>(host_op);
    if constexpr (std::is_same_v<In, float> && (std::is_same_v<Out, float> || sizeof(Out) == 1)) {
        if (detail::try_float_broadcast_fast_path(a, b, c, a_shape, b_shape, c_shape, a_rank, b_rank, c_rank,
                                                  c_elements, op, stream)) {
            return;
        }
    }
    bool same_shape = a_rank == c_rank && b_rank == c_rank;
    for (std::size_t d = 0; same_shape && d < c_rank; ++d) {
        same_shape = a_shape[d] == c_shape[d] && b_shape[d] == c_shape[d];
    }
    if (same_shape) {
        const char* tag = "tensor.broadcast.binary_same_shape";
        if constexpr (std::is_same_v<In, float> && std::is_same_v<Out, float>) {
            if (c_elements >= 4 && detail::aligned_to(a, 16) && detail::aligned_to(b, 16) &&
                detail::aligned_to(c, 16)) {
                tag = "tensor.broadcast.binary_same_shape_vec4";
            }
        }
        (void)cuda::launch_elements(c_elements, detail::BinaryKernel<In, Out, Rule>{a, b, c, op}, stream);
        cuda_launch_check(stream, tag, VNH_SOURCE_SITE());
        return;
    }
    VNH_CONTRACT(c_rank > 0, "Generic binary broadcast requires a non-scalar output");
    const BroadcastIndexer indexer = make_broadcast_indexer(a_shape, b_shape, c_shape, a_rank, b_rank, c_rank);
    (void)cuda::launch_elements(c_elements, detail::BroadcastBinaryKernel<In, Out, Rule>{a, b, c, indexer, op},
                                stream);
    cuda_launch_check(stream, "tensor.broadcast.binary", VNH_SOURCE_SITE());
}

// The IEEE maximum and minimum of Float32: NaN on either side propagates, +0 is above -0.
struct ieee_maximum_float_op {
    VNH_HOST_DEVICE float operator()(float a, float b) const noexcept { return launch_ops::maximum_op{}(a, b); }
};
struct ieee_minimum_float_op {
    VNH_HOST_DEVICE float operator()(float a, float b) const noexcept { return launch_ops::minimum_op{}(a, b); }
};

inline void launch_ieee_maximum_float(const float* a, const float* b, float* out, std::size_t n,
                                      cuda::Stream stream) {
    launch_binary_op_generic(a, b, out, n, ieee_maximum_float_op{}, stream);
}
inline void launch_ieee_minimum_float(const float* a, const float* b, float* out, std::size_t n,
                                      cuda::Stream stream) {
    launch_binary_op_generic(a, b, out, n, ieee_minimum_float_op{}, stream);
}
inline void launch_ieee_maximum_float_broadcast(const float* a, const float* b, float* out,
                                                const std::size_t* a_dims, const std::size_t* b_dims,
                                                const std::size_t* out_dims, std::size_t a_rank, std::size_t b_rank,
                                                std::size_t out_rank, std::size_t total, cuda::Stream stream) {
    launch_broadcast_binary(a, b, out, a_dims, b_dims, out_dims, a_rank, b_rank, out_rank, total,
                            launch_ops::maximum_op{}, stream);
}
inline void launch_ieee_minimum_float_broadcast(const float* a, const float* b, float* out,
                                                const std::size_t* a_dims, const std::size_t* b_dims,
                                                const std::size_t* out_dims, std::size_t a_rank, std::size_t b_rank,
                                                std::size_t out_rank, std::size_t total, cuda::Stream stream) {
    launch_broadcast_binary(a, b, out, a_dims, b_dims, out_dims, a_rank, b_rank, out_rank, total,
                            launch_ops::minimum_op{}, stream);
}

// out[i] = op(in[i]) for i < n, on `stream`, with the device rule of op. Aligned Float32
// work from 257 elements on takes the vectorized kernel; everything else the plain
// transform. `out` may be `in`.
template <class In, class Out, class Op>
void launch_unary_op_generic(const In* in, Out* out, std::size_t n, Op host_op, cuda::Stream stream) {
    if (n == 0) {
        return;
    }
    const auto op = device_functor<In>(host_op);
    if constexpr (std::is_same_v<In, float> && std::is_same_v<Out, float>) {
        if (n >= 257 && detail::aligned_to(in, 16) && detail::aligned_to(out, 16)) {
            launch_vectorized_unary(in, out, n, op, stream);
            return;
        }
    }
    detail::launch_transform(n, detail::UnaryKernel<In, Out, decltype(op)>{in, out, op}, stream);
}

// --- host loops ----------------------------------------------------------------------------

template <class In, class Out, class Op>
void cpu_binary_op(const In* a, const In* b, Out* out, std::size_t n, Op op) {
    for_each_host_index(n, detail::BinaryKernel<In, Out, Op>{a, b, out, op});
}

template <class In, class Out, class Op>
void cpu_broadcast_binary(const In* a, const In* b, Out* out, const std::size_t* a_dims, const std::size_t* b_dims,
                          const std::size_t* out_dims, std::size_t a_rank, std::size_t b_rank, std::size_t out_rank,
                          std::size_t total, Op op) {
    const BroadcastIndexer indexer = make_broadcast_indexer(a_dims, b_dims, out_dims, a_rank, b_rank, out_rank);
    for_each_host_index(total, detail::BroadcastBinaryKernel<In, Out, Op>{a, b, out, indexer, op});
}

template <class In, class Out, class Op>
void cpu_unary_op(const In* in, Out* out, std::size_t n, Op op) {
    for_each_host_index(n, detail::UnaryKernel<In, Out, Op>{in, out, op});
}

} // namespace vnh::core::tensor_ops

// The exported instances of launch_broadcast_binary, defined once in splatcore.
#include "core/tensor/kernels/broadcast_instances.hpp"
