#pragma once

// Float32 broadcast layouts with kernels of their own: a single-element operand, a
// matrix with a row or a column vector, an [N, M, K] tensor with a channel vector and a
// batch of slices sharing one slice. None needs the per-element index decomposition of
// the generic broadcast kernel. The element-parallel kernels take one work item (a chunk
// of up to four elements, or one pixel) per index; the staged channel kernels run per
// block, each block copying the channel vector into its shared memory first.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "core/cuda/runtime/host_device.hpp"
#include "core/cuda/runtime/launch.hpp"

namespace vnh::core::tensor_ops {

enum class BroadcastPattern : std::uint8_t {
    Scalar = 0,
    Row = 1,
    Column = 2,
    Channel3D = 3,
    Batch3D = 4,
    Generic = 5,
};

namespace detail {

inline std::uint64_t shape_product(const std::size_t* shape, std::size_t rank) noexcept {
    std::uint64_t n = 1;
    for (std::size_t d = 0; d < rank; ++d) {
        n *= shape[d];
    }
    return n;
}

} // namespace detail

// The layout class of a broadcast of a and b to a result of rank c_rank.
[[nodiscard]] inline BroadcastPattern detect_broadcast_pattern(const std::size_t* a_shape,
                                                               const std::size_t* b_shape, std::size_t a_rank,
                                                               std::size_t b_rank, std::size_t c_rank) noexcept {
    if (detail::shape_product(a_shape, a_rank) == 1 || detail::shape_product(b_shape, b_rank) == 1) {
        return BroadcastPattern::Scalar;
    }
    const auto either = [&](auto&& test) { return test(a_shape, b_shape) || test(b_shape, a_shape); };
    if (a_rank == 2 && b_rank == 2 && c_rank == 2) {
        if (either([](const std::size_t* f, const std::size_t* s) {
                return f[0] > 1 && s[0] == 1 && s[1] == f[1];
            })) {
            return BroadcastPattern::Row;
        }
        if (either([](const std::size_t* f, const std::size_t* s) {
                return f[1] > 1 && s[1] == 1 && s[0] == f[0];
            })) {
            return BroadcastPattern::Column;
        }
    }
    if (a_rank == 3 && b_rank == 3 && c_rank == 3) {
        if (either([](const std::size_t* f, const std::size_t* s) {
                return f[0] > 1 && f[1] > 1 && s[0] == 1 && s[1] == 1 && s[2] == f[2];
            })) {
            return BroadcastPattern::Channel3D;
        }
        if (either([](const std::size_t* f, const std::size_t* s) {
                return f[0] > 1 && f[1] > 1 && f[2] > 1 && s[0] == 1 && s[1] == f[1] && s[2] == f[2];
            })) {
            return BroadcastPattern::Batch3D;
        }
    }
    return BroadcastPattern::Generic;
}

inline constexpr unsigned broadcast_block_threads = 256;
inline constexpr std::uint64_t max_grid_yz = 65535;
// Channel vectors up to this many floats are staged in shared memory by the channel kernels.
inline constexpr std::uint64_t max_staged_channels = cuda::default_max_dynamic_shared_bytes / sizeof(float);

// Grid of the per-pixel channel kernels: ceil(P / 256) blocks split over x and y.
[[nodiscard]] inline cuda::Dim3 pixel_grid(std::uint64_t pixels) noexcept {
    const std::uint64_t blocks = (pixels + broadcast_block_threads - 1) / broadcast_block_threads;
    if (blocks <= max_grid_yz) {
        return cuda::Dim3{static_cast<unsigned>(blocks)};
    }
    const std::uint64_t x = (blocks + max_grid_yz - 1) / max_grid_yz;
    const std::uint64_t y = (blocks + x - 1) / x;
    return cuda::Dim3{static_cast<unsigned>(x), static_cast<unsigned>(y)};
}

// One operand of a single element against a vector operand v; four results per thread.
template <class Op> struct broadcast_scalar_kernel_float {
    const float* a;
    const float* b;
    float* c;
    std::uint64_t a_elements;
    std::uint64_t n;
    Op op;
    VNH_HOST_DEVICE void operator()(std::uint64_t t) const noexcept {
        const std::uint64_t base = 4 * t;
        const std::uint64_t end = std::min(base + 4, n);
        if (a_elements == 1) {
            const float s = a[0];
            for (std::uint64_t j = base; j < end; ++j) c[j] = op(s, b[j]);
        } else {
            const float s = b[0];
            for (std::uint64_t j = base; j < end; ++j) c[j] = op(a[j], s);
        }
    }
};

// Lines of `cols` elements of the full operand against one shared line (row and batch
// kernels) or one value per line (column kernel). `a_is_small` says which operand is
// the broadcast one; op always sees a first.
enum class LineBroadcast : std::uint8_t { Row, Column };

template <class Out, class Op, LineBroadcast Kind> struct broadcast_line_kernel {
    const float* a;
    const float* b;
    Out* c;
    std::uint64_t lines;
    std::uint64_t cols;
    bool a_is_small;
    Op op;
    // One work item is a chunk of up to four elements of one line.
    [[nodiscard]] std::uint64_t chunks_per_line() const noexcept { return (cols + 3) / 4; }
    [[nodiscard]] std::uint64_t work_items() const noexcept { return lines * chunks_per_line(); }
    VNH_HOST_DEVICE void operator()(std::uint64_t item) const noexcept {
        const std::uint64_t per_line = chunks_per_line();
        const std::uint64_t line = per_line == 1 ? item : item / per_line;
        const std::uint64_t base = 4 * (per_line == 1 ? 0 : item % per_line);
        const std::uint64_t end = std::min(base + 4, cols);
        const std::uint64_t row_start = line * cols;
        const float* small = a_is_small ? a : b;
        const float* full = a_is_small ? b : a;
        for (std::uint64_t j = base; j < end; ++j) {
            const float s = Kind == LineBroadcast::Row ? small[j] : small[line];
            const float f = full[row_start + j];
            c[row_start + j] = a_is_small ? op(s, f) : op(f, s);
        }
    }
};

template <class Op> using broadcast_row_kernel_float = broadcast_line_kernel<float, Op, LineBroadcast::Row>;
template <class Op> using broadcast_row_comparison_kernel = broadcast_line_kernel<unsigned char, Op, LineBroadcast::Row>;
template <class Op> using broadcast_column_kernel_float = broadcast_line_kernel<float, Op, LineBroadcast::Column>;
// A batch entry's slice of M x K elements is one line.
template <class Op> using broadcast_batch3d_kernel_float = broadcast_line_kernel<float, Op, LineBroadcast::Row>;

// One pixel of K channels per work item, the channel vector read directly (K <= 8).
template <class Op> struct broadcast_channel3d_kernel_float {
    const float* a;
    const float* b;
    float* c;
    std::uint64_t pixels;
    std::uint64_t channels;
    bool a_is_channel;
    Op op;
    VNH_HOST_DEVICE void operator()(std::uint64_t p) const noexcept {
        const float* ch = a_is_channel ? a : b;
        const float* full = a_is_channel ? b : a;
        const std::uint64_t start = p * channels;
        for (std::uint64_t k = 0; k < channels; ++k) {
            c[start + k] = a_is_channel ? op(ch[k], full[start + k]) : op(full[start + k], ch[k]);
        }
    }
};

// The channel vector staged in the block's shared memory first. `coalesced` selects the
// one-warp-per-pixel form (wide K); otherwise one pixel per thread.
template <class Op, bool Coalesced> struct broadcast_channel3d_staged_kernel {
    const float* a;
    const float* b;
    float* c;
    std::uint64_t pixels;
    std::uint64_t channels;
    bool a_is_channel;
    Op op;
    void operator()(const cuda::BlockContext& ctx) const noexcept {
        float* s_channels = ctx.shared_as<float>();
        const float* ch = a_is_channel ? a : b;
        const float* full = a_is_channel ? b : a;
        std::copy(ch, ch + channels, s_channels);
        const auto apply = [&](std::uint64_t p, std::uint64_t k) {
            const std::uint64_t at = p * channels + k;
            c[at] = a_is_channel ? op(s_channels[k], full[at]) : op(full[at], s_channels[k]);
        };
        if constexpr (Coalesced) {
            constexpr std::uint64_t warps = broadcast_block_threads / 32;
            for (std::uint64_t w = 0; w < warps; ++w) {
                for (std::uint64_t p = warps * ctx.block_idx.x + w; p < pixels; p += warps * ctx.grid_dim.x) {
                    for (std::uint64_t k = 0; k < channels; ++k) apply(p, k);
                }
            }
        } else {
            const std::uint64_t first =
                (std::uint64_t{ctx.block_idx.y} * ctx.grid_dim.x + ctx.block_idx.x) * broadcast_block_threads;
            const std::uint64_t last = std::min(first + broadcast_block_threads, pixels);
            for (std::uint64_t p = first; p < last; ++p) {
                for (std::uint64_t k = 0; k < channels; ++k) apply(p, k);
            }
        }
    }
};

template <class Op> using broadcast_channel3d_smem_kernel_float = broadcast_channel3d_staged_kernel<Op, false>;
template <class Op> using broadcast_channel3d_coalesced_kernel_float = broadcast_channel3d_staged_kernel<Op, true>;

} // namespace vnh::core::tensor_ops
