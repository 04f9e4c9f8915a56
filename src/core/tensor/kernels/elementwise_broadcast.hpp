#pragma once

// Float32 broadcast layouts with kernels of their own: a single-element operand, a
// matrix with a row or a column vector, an [N, M, K] tensor with a channel vector and a
// batch of slices sharing one slice. None needs the per-element index decomposition of
// the generic broadcast kernel.
//
// All of them are one shape of work: `lines` consecutive lines of `cols` elements of the
// full operand (laid out like the result), each combined with the same `cols` values of
// the small operand (row, channel, batch slice, scalar) or with one value per line
// (column). The element-parallel kernels take a group of whole lines per work item, so
// the small operand stays in registers across a line and the inner loops run over
// contiguous memory; the staged channel kernels run per block, each block copying the
// channel vector into its shared memory first.
//
// Every kernel applies op to the element of a first and the element of b second,
// whichever operand is the broadcast one.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/cuda/runtime/host_device.hpp"
#include "core/cuda/runtime/launch.hpp"
#include "core/cuda_diagnostics.hpp"

// Complete unrolling of a loop with a compile-time trip count.
#if defined(__CUDACC__)
#define VNH_UNROLL_FULLY _Pragma("unroll")
#elif defined(__GNUC__) && !defined(__clang__)
#define VNH_UNROLL_FULLY _Pragma("GCC unroll 8")
#else
#define VNH_UNROLL_FULLY
#endif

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

// True when `shape` broadcasts to `c_shape` (right-aligned; each extent 1 or equal to
// the result's, extents beyond the result's rank 1).
inline bool broadcasts_to(const std::size_t* shape, std::size_t rank, const std::size_t* c_shape,
                          std::size_t c_rank) noexcept {
    for (std::size_t k = 0; k < rank; ++k) {
        const std::size_t extent = shape[rank - 1 - k];
        if (extent != 1 && (k >= c_rank || extent != c_shape[c_rank - 1 - k])) {
            return false;
        }
    }
    return true;
}

// Both operands broadcast to c_shape and c_elements is its element count.
inline bool broadcast_shapes_fit(const std::size_t* a_shape, const std::size_t* b_shape, const std::size_t* c_shape,
                                 std::size_t a_rank, std::size_t b_rank, std::size_t c_rank,
                                 std::uint64_t c_elements) noexcept {
    return broadcasts_to(a_shape, a_rank, c_shape, c_rank) && broadcasts_to(b_shape, b_rank, c_shape, c_rank) &&
           shape_product(c_shape, c_rank) == c_elements;
}

} // namespace detail

// The layout class of a broadcast of a and b to a result of rank c_rank. Reads only the
// first a_rank and b_rank extents; an operand of lower rank than the result is Generic.
[[nodiscard]] inline BroadcastPattern detect_broadcast_pattern(const std::size_t* a_shape,
                                                               const std::size_t* b_shape, std::size_t a_rank,
                                                               std::size_t b_rank, std::size_t c_rank) noexcept {
    if (detail::shape_product(a_shape, a_rank) == 1 || detail::shape_product(b_shape, b_rank) == 1) {
        return BroadcastPattern::Scalar;
    }
    const auto either = [&](auto&& test) { return test(a_shape, b_shape) || test(b_shape, a_shape); };
    if (c_rank == 2) {
        if (a_rank != 2 || b_rank != 2) {
            return BroadcastPattern::Generic;
        }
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
        return BroadcastPattern::Generic;
    }
    if (c_rank == 3) {
        if (a_rank != 3 || b_rank != 3) {
            return BroadcastPattern::Generic;
        }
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

// The same classifier under the name the Float32 launcher uses for it.
[[nodiscard]] inline BroadcastPattern classify_broadcast_pattern(const std::size_t* a_shape,
                                                                 const std::size_t* b_shape, std::size_t a_rank,
                                                                 std::size_t b_rank, std::size_t c_rank) noexcept {
    return detect_broadcast_pattern(a_shape, b_shape, a_rank, b_rank, c_rank);
}

inline constexpr unsigned broadcast_block_threads = 256;
inline constexpr std::uint64_t max_grid_yz = 65535;
// Channel vectors up to this many floats go to the per-thread channel kernel.
inline constexpr std::uint64_t max_register_channels = 8;
// Up to this many, one pixel per thread with the vector in shared memory; above, one warp per pixel.
inline constexpr std::uint64_t max_smem_channels = 3072;
// Channel vectors up to this many floats fit a block's default dynamic shared memory.
inline constexpr std::uint64_t max_staged_channels = cuda::default_max_dynamic_shared_bytes / sizeof(float);

// --- launch geometry ---------------------------------------------------------------------------

// Grid of the scalar kernel: four elements per thread.
[[nodiscard]] inline cuda::Dim3 broadcast_scalar_grid(std::uint64_t n) noexcept {
    const std::uint64_t quads = (n + 3) / 4;
    return cuda::Dim3{static_cast<unsigned>((quads + broadcast_block_threads - 1) / broadcast_block_threads)};
}

// Grid of the row, column, row comparison and batch kernels: x covers the columns four
// per thread, y and z the lines (z only past 65535 lines).
[[nodiscard]] inline cuda::Dim3 broadcast_line_grid(std::uint64_t lines, std::uint64_t cols) noexcept {
    const std::uint64_t quads = (cols + 3) / 4;
    const auto x = static_cast<unsigned>((quads + broadcast_block_threads - 1) / broadcast_block_threads);
    if (lines <= max_grid_yz) {
        return cuda::Dim3{x, static_cast<unsigned>(lines), 1};
    }
    return cuda::Dim3{x, static_cast<unsigned>(max_grid_yz),
                      static_cast<unsigned>((lines + max_grid_yz - 1) / max_grid_yz)};
}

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

// Grid of the one-warp-per-pixel channel kernel: eight pixels per block in flight.
[[nodiscard]] inline cuda::Dim3 coalesced_pixel_grid(std::uint64_t pixels) noexcept {
    return cuda::Dim3{static_cast<unsigned>(std::clamp<std::uint64_t>((pixels + 7) / 8, 1, max_grid_yz))};
}

// --- kernel bodies -----------------------------------------------------------------------------

// How the small operand meets a line of the full operand.
enum class SmallOperand : std::uint8_t {
    Repeat,  // the same `cols` values for every line (row, channel, batch slice, scalar)
    PerLine, // one value per line (column)
};

namespace detail {

// Lines [first, last) of `cols` elements: c = op(a, b) with the small operand as
// `SmallIsA` says. Offsets are 64-bit throughout.
template <SmallOperand Kind, bool SmallIsA, class Out, class Op>
VNH_HOST_DEVICE inline void broadcast_lines(const float* __restrict small, const float* __restrict full,
                                            Out* __restrict c, std::uint64_t first, std::uint64_t last,
                                            std::uint64_t cols, Op op) noexcept {
    const auto apply = [op](float s, float f) {
        if constexpr (SmallIsA) {
            return op(s, f);
        } else {
            return op(f, s);
        }
    };
    if constexpr (Kind == SmallOperand::PerLine) {
        for (std::uint64_t line = first; line < last; ++line) {
            const float s = small[line];
            const std::uint64_t start = line * cols;
            for (std::uint64_t j = 0; j < cols; ++j) {
                c[start + j] = apply(s, full[start + j]);
            }
        }
    } else {
        // Narrow lines with a compile-time width keep the small values in registers.
        const auto fixed = [&]<std::uint64_t W>(std::integral_constant<std::uint64_t, W>) {
            float s[W];
            for (std::uint64_t k = 0; k < W; ++k) {
                s[k] = small[k];
            }
            for (std::uint64_t line = first; line < last; ++line) {
                const std::uint64_t start = line * W;
                VNH_UNROLL_FULLY
                for (std::uint64_t k = 0; k < W; ++k) {
                    c[start + k] = apply(s[k], full[start + k]);
                }
            }
        };
        switch (cols) {
        case 1: return fixed(std::integral_constant<std::uint64_t, 1>{});
        case 2: return fixed(std::integral_constant<std::uint64_t, 2>{});
        case 3: return fixed(std::integral_constant<std::uint64_t, 3>{});
        case 4: return fixed(std::integral_constant<std::uint64_t, 4>{});
        default: break;
        }
        for (std::uint64_t line = first; line < last; ++line) {
            const std::uint64_t start = line * cols;
            for (std::uint64_t j = 0; j < cols; ++j) {
                c[start + j] = apply(small[j], full[start + j]);
            }
        }
    }
}

// A work item of the element-parallel kernels covers whole lines, about this many
// elements: enough to keep the small operand in registers across lines, few enough that
// the launcher spreads mid-sized results over the pool.
inline constexpr std::uint64_t elements_per_item = 32;

} // namespace detail

// `lines` lines of `cols` elements; `small_is_a` says which operand is broadcast. One
// work item is a group of whole lines.
template <class Out, class Op, SmallOperand Kind> struct broadcast_lines_kernel {
    const float* a;
    const float* b;
    Out* c;
    std::uint64_t lines;
    std::uint64_t cols;
    bool small_is_a;
    Op op;
    std::uint64_t lines_per_item;

    broadcast_lines_kernel(const float* a_, const float* b_, Out* c_, std::uint64_t lines_, std::uint64_t cols_,
                           bool small_is_a_, Op op_) noexcept
        : a(a_), b(b_), c(c_), lines(lines_), cols(cols_), small_is_a(small_is_a_), op(op_),
          lines_per_item(cols_ >= detail::elements_per_item ? 1 : detail::elements_per_item / cols_) {}

    [[nodiscard]] std::uint64_t work_items() const noexcept { return (lines + lines_per_item - 1) / lines_per_item; }
    VNH_HOST_DEVICE void operator()(std::uint64_t item) const noexcept {
        const std::uint64_t first = item * lines_per_item;
        const std::uint64_t last = std::min(first + lines_per_item, lines);
        if (small_is_a) {
            detail::broadcast_lines<Kind, true>(a, b, c, first, last, cols, op);
        } else {
            detail::broadcast_lines<Kind, false>(b, a, c, first, last, cols, op);
        }
    }
};

// One operand of a single element against the n elements of the other (a is the scalar
// when it has one element, also when both have): n lines of one element.
template <class Op> struct broadcast_scalar_kernel_float : broadcast_lines_kernel<float, Op, SmallOperand::Repeat> {
    broadcast_scalar_kernel_float(const float* a_, const float* b_, float* c_, std::uint64_t a_elements,
                                  std::uint64_t n, Op op_) noexcept
        : broadcast_lines_kernel<float, Op, SmallOperand::Repeat>(a_, b_, c_, n, 1, a_elements == 1, op_) {}
};

// [rows, cols] against a [1, cols] row.
template <class Op> struct broadcast_row_kernel_float : broadcast_lines_kernel<float, Op, SmallOperand::Repeat> {
    broadcast_row_kernel_float(const float* a_, const float* b_, float* c_, std::uint64_t rows, std::uint64_t cols_,
                               bool a_is_row, Op op_) noexcept
        : broadcast_lines_kernel<float, Op, SmallOperand::Repeat>(a_, b_, c_, rows, cols_, a_is_row, op_) {}
};

// The row layout of a comparison or logical op: 1 or 0 per element.
template <class Op>
struct broadcast_row_comparison_kernel : broadcast_lines_kernel<unsigned char, Op, SmallOperand::Repeat> {
    broadcast_row_comparison_kernel(const float* a_, const float* b_, unsigned char* c_, std::uint64_t rows,
                                    std::uint64_t cols_, bool a_is_row, Op op_) noexcept
        : broadcast_lines_kernel<unsigned char, Op, SmallOperand::Repeat>(a_, b_, c_, rows, cols_, a_is_row, op_) {}
};

// [rows, cols] against a [rows, 1] column.
template <class Op> struct broadcast_column_kernel_float : broadcast_lines_kernel<float, Op, SmallOperand::PerLine> {
    broadcast_column_kernel_float(const float* a_, const float* b_, float* c_, std::uint64_t rows,
                                  std::uint64_t cols_, bool a_is_column, Op op_) noexcept
        : broadcast_lines_kernel<float, Op, SmallOperand::PerLine>(a_, b_, c_, rows, cols_, a_is_column, op_) {}
};

// [N, M, K] against a [1, M, K] slice: N lines of M x K elements.
template <class Op> struct broadcast_batch3d_kernel_float : broadcast_lines_kernel<float, Op, SmallOperand::Repeat> {
    broadcast_batch3d_kernel_float(const float* a_, const float* b_, float* c_, std::uint64_t n, std::uint64_t m,
                                   std::uint64_t k, bool a_is_plane, Op op_) noexcept
        : broadcast_lines_kernel<float, Op, SmallOperand::Repeat>(a_, b_, c_, n, m * k, a_is_plane, op_) {}
};

// [N, M, K] against a [1, 1, K] channel vector read directly (K <= 8): N x M pixels.
template <class Op>
struct broadcast_channel3d_kernel_float : broadcast_lines_kernel<float, Op, SmallOperand::Repeat> {
    broadcast_channel3d_kernel_float(const float* a_, const float* b_, float* c_, std::uint64_t n, std::uint64_t m,
                                     std::uint64_t k, bool a_is_channels, Op op_) noexcept
        : broadcast_lines_kernel<float, Op, SmallOperand::Repeat>(a_, b_, c_, n * m, k, a_is_channels, op_) {}
};

// The channel vector staged in the block's shared memory (`s_channels`) first.
// `Coalesced` selects the one-warp-per-pixel form of wide vectors: warp w of block x
// takes pixels 8x + w, then every 8 x gridDim.x further; otherwise the block takes 256
// consecutive pixels, one per thread.
template <class Op, bool Coalesced> struct broadcast_channel3d_staged_kernel {
    const float* a;
    const float* b;
    float* c;
    std::uint64_t pixels;
    std::uint64_t channels;
    bool a_is_channels;
    Op op;

    void operator()(const cuda::BlockContext& ctx) const noexcept {
        float* s_channels = ctx.shared_as<float>();
        const float* ch = a_is_channels ? a : b;
        const float* full = a_is_channels ? b : a;
        std::copy(ch, ch + channels, s_channels);
        const auto run = [&](std::uint64_t first, std::uint64_t last) {
            if (a_is_channels) {
                detail::broadcast_lines<SmallOperand::Repeat, true>(s_channels, full, c, first, last, channels, op);
            } else {
                detail::broadcast_lines<SmallOperand::Repeat, false>(s_channels, full, c, first, last, channels, op);
            }
        };
        if constexpr (Coalesced) {
            constexpr std::uint64_t warps = broadcast_block_threads / 32;
            for (std::uint64_t w = 0; w < warps; ++w) {
                for (std::uint64_t p = warps * ctx.block_idx.x + w; p < pixels; p += warps * ctx.grid_dim.x) {
                    run(p, p + 1);
                }
            }
        } else {
            const std::uint64_t first =
                (std::uint64_t{ctx.block_idx.y} * ctx.grid_dim.x + ctx.block_idx.x) * broadcast_block_threads;
            run(std::min(first, pixels), std::min(first + broadcast_block_threads, pixels));
        }
    }
};

template <class Op> using broadcast_channel3d_smem_kernel_float = broadcast_channel3d_staged_kernel<Op, false>;
template <class Op> using broadcast_channel3d_coalesced_kernel_float = broadcast_channel3d_staged_kernel<Op, true>;

// --- the Float32 fast paths of the broadcast launcher -----------------------------------------

namespace detail {

template <class Kernel> void launch_broadcast_lines(const Kernel& kernel, cuda::Stream stream, const char* tag) {
    (void)cuda::launch_elements(kernel.work_items(), kernel, stream);
    cuda_launch_check(stream, tag, VNH_SOURCE_SITE());
}

// Tries the Float32 layout kernels (for comparison and logical results only the row
// layout); true when one of them took the launch, false for the same-shape and generic
// paths. The caller has checked the ranks and that c has c_elements > 0 elements.
template <class Out, class Op>
bool try_float_broadcast_fast_path(const float* a, const float* b, Out* c, const std::size_t* a_shape,
                                   const std::size_t* b_shape, const std::size_t* c_shape, std::size_t a_rank,
                                   std::size_t b_rank, std::size_t c_rank, std::uint64_t c_elements, Op op,
                                   cuda::Stream stream) {
    const BroadcastPattern pattern = classify_broadcast_pattern(a_shape, b_shape, a_rank, b_rank, c_rank);
    if constexpr (!std::is_same_v<Out, float>) {
        if (pattern != BroadcastPattern::Row) {
            return false;
        }
        launch_broadcast_lines(broadcast_row_comparison_kernel<Op>{a, b, c, c_shape[0], c_shape[1], a_shape[0] == 1, op},
                               stream, "tensor.broadcast.row_comparison");
        return true;
    } else {
        switch (pattern) {
        case BroadcastPattern::Scalar: {
            const std::uint64_t a_elements = shape_product(a_shape, a_rank);
            // The other operand is read like the result, so it must have the result's
            // element count; one that is itself broadcast takes the generic kernel.
            const std::uint64_t other = a_elements == 1 ? shape_product(b_shape, b_rank) : a_elements;
            if (other != c_elements) {
                return false;
            }
            launch_broadcast_lines(broadcast_scalar_kernel_float<Op>{a, b, c, a_elements, c_elements, op}, stream,
                                   "tensor.broadcast.scalar");
            return true;
        }
        case BroadcastPattern::Row:
            launch_broadcast_lines(broadcast_row_kernel_float<Op>{a, b, c, c_shape[0], c_shape[1], a_shape[0] == 1, op},
                                   stream, "tensor.broadcast.row");
            return true;
        case BroadcastPattern::Column:
            launch_broadcast_lines(
                broadcast_column_kernel_float<Op>{a, b, c, c_shape[0], c_shape[1], a_shape[1] == 1, op}, stream,
                "tensor.broadcast.column");
            return true;
        case BroadcastPattern::Batch3D:
            launch_broadcast_lines(broadcast_batch3d_kernel_float<Op>{a, b, c, c_shape[0], c_shape[1], c_shape[2],
                                                                      a_shape[0] == 1, op},
                                   stream, "tensor.broadcast.batch3d");
            return true;
        case BroadcastPattern::Channel3D: {
            const std::uint64_t pixels = std::uint64_t{c_shape[0]} * c_shape[1];
            const std::uint64_t channels = c_shape[2];
            const bool a_is_channels = a_shape[0] == 1 && a_shape[1] == 1;
            if (channels <= max_register_channels) {
                launch_broadcast_lines(broadcast_channel3d_kernel_float<Op>{a, b, c, c_shape[0], c_shape[1], channels,
                                                                            a_is_channels, op},
                                       stream, "tensor.broadcast.channel3d");
                return true;
            }
            // A channel vector too wide to stage in a block's default shared memory
            // goes to the generic kernel instead of failing the launch.
            if (channels > max_staged_channels) {
                return false;
            }
            const std::size_t shared = channels * sizeof(float);
            if (channels <= max_smem_channels) {
                const cuda::LaunchConfig config{pixel_grid(pixels), cuda::Dim3{broadcast_block_threads}, shared,
                                                stream};
                (void)cuda::launch_blocks(
                    config, broadcast_channel3d_smem_kernel_float<Op>{a, b, c, pixels, channels, a_is_channels, op});
                cuda_launch_check(stream, "tensor.broadcast.channel3d_smem", VNH_SOURCE_SITE());
                return true;
            }
            const cuda::LaunchConfig config{coalesced_pixel_grid(pixels), cuda::Dim3{broadcast_block_threads}, shared,
                                            stream};
            (void)cuda::launch_blocks(
                config, broadcast_channel3d_coalesced_kernel_float<Op>{a, b, c, pixels, channels, a_is_channels, op});
            cuda_launch_check(stream, "tensor.broadcast.channel3d_coalesced", VNH_SOURCE_SITE());
            return true;
        }
        case BroadcastPattern::Generic:
            break;
        }
        return false;
    }
}

} // namespace detail

} // namespace vnh::core::tensor_ops
