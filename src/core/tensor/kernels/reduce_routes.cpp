#include "core/tensor/kernels/reduce_routes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "core/contract.hpp"
#include "core/cuda/runtime/host_device.hpp"
#include "core/cuda/runtime/launch.hpp"
#include "core/cuda_diagnostics.hpp"
#include "core/cuda_error.hpp"
#include "core/logger/logger.hpp"
#include "core/tensor/element_ops.hpp"
#include "core/tensor/half.hpp"
#include "core/tensor/index_dispatch.hpp"
#include "core/tensor/kernels/launch_support.hpp"
#include "core/tensor/launch_config.hpp"
#include "core/tensor/tensor_shape.hpp"

namespace vnh::core::tensor_ops {

namespace {

thread_local ReducePathForTesting t_override = ReducePathForTesting::None;
thread_local ReducePathForTesting t_last = ReducePathForTesting::None;

constexpr std::uint64_t kBlock = 256;
// Lanes of a strided walk folded together in registers: one cache line of floats.
constexpr std::uint64_t kLaneGroup = 16;
// Elements one task of a device-wide reduction folds; partials are joined in order.
constexpr std::uint64_t kChunk = 4096;
// The work of one task, in elements, as the launcher sizes its chunks. Tasks fold a chunk
// or a block of outputs (thousands of elements up to whole segments), so each counts as a
// full serial share: any two tasks may run on different workers.
constexpr std::uint64_t kTaskWork = cuda::detail::serial_index_limit;
constexpr float kInf = std::numeric_limits<float>::infinity();

// Labels per operation, Sum to Prod. Breadcrumbs keep the pointer, so labels are literals.
using OpLabels = const char* const[5];
constexpr OpLabels kTinyLabels = {"tensor.warp_reduce.tiny_segment_sum", "tensor.warp_reduce.tiny_segment_mean",
                                  "tensor.warp_reduce.tiny_segment_max", "tensor.warp_reduce.tiny_segment_min",
                                  "tensor.warp_reduce.tiny_segment_prod"};
constexpr OpLabels kMediumLabels = {
    "tensor.warp_reduce.medium_segment_sum", "tensor.warp_reduce.medium_segment_mean",
    "tensor.warp_reduce.medium_segment_max", "tensor.warp_reduce.medium_segment_min",
    "tensor.warp_reduce.medium_segment_prod"};
constexpr OpLabels kLargeLabels = {"tensor.warp_reduce.segmented_sum", "tensor.warp_reduce.segmented_mean",
                                   "tensor.warp_reduce.segmented_max", "tensor.warp_reduce.segmented_min",
                                   "tensor.warp_reduce.segmented_prod"};
constexpr OpLabels kStridedLabels = {"tensor.warp_reduce.strided_sum", "tensor.warp_reduce.strided_mean",
                                     "tensor.warp_reduce.strided_max", "tensor.warp_reduce.strided_min",
                                     "tensor.warp_reduce.strided_prod"};
constexpr OpLabels kFastStridedLabels = {"tensor.warp_reduce.strided_fast_sum", "tensor.warp_reduce.strided_fast_mean",
                                         "tensor.warp_reduce.strided_fast_max", "tensor.warp_reduce.strided_fast_min",
                                         "tensor.warp_reduce.strided_fast_sum"};
constexpr OpLabels kColumnLabels = {"tensor.warp_reduce.column_sum", "tensor.warp_reduce.column_sum",
                                    "tensor.warp_reduce.column_min_max", "tensor.warp_reduce.column_min_max",
                                    "tensor.warp_reduce.column_sum"};
constexpr OpLabels kFullLabels = {"tensor.warp_reduce.sum_single_stage", "tensor.warp_reduce.sum_single_stage",
                                  "tensor.warp_reduce.max", "tensor.warp_reduce.min", "tensor.warp_reduce.prod"};
constexpr OpLabels kMultiAxisLabels = {
    "tensor.ops.multi_axis_reduce_sum", "tensor.ops.multi_axis_reduce_sum", "tensor.ops.multi_axis_reduce_max",
    "tensor.ops.multi_axis_reduce_min", "tensor.ops.multi_axis_reduce_prod"};

const char* label_of(const OpLabels& labels, ReduceOp op) { return labels[static_cast<int>(op)]; }

// Blocks that fill the device once: resident threads of all SMs over 256.
std::uint64_t resident_blocks() {
    const GPUConfig& config = GPUConfig::get();
    const std::uint64_t blocks = static_cast<std::uint64_t>(std::max(config.sm_count, 1)) *
                                 static_cast<std::uint64_t>(std::max(config.max_threads_per_sm, 1)) / kBlock;
    return std::max<std::uint64_t>(blocks, 1);
}

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

// --- folds ----------------------------------------------------------------------------------
// A fold names its accumulator, its identity and how one more value joins it. Max and Min
// start at -/+infinity on every path, so a slice of infinities reduces to that infinity.

template <class Acc>
struct SumFold {
    using A = Acc;
    VNH_HOST_DEVICE static A identity() noexcept { return A(0); }
    VNH_HOST_DEVICE static A apply(A a, A x) noexcept { return a + x; }
};
struct MaxFold {
    using A = float;
    VNH_HOST_DEVICE static A identity() noexcept { return -kInf; }
    VNH_HOST_DEVICE static A apply(A a, A x) noexcept { return reduce_max_combine(a, x); }
};
struct MinFold {
    using A = float;
    VNH_HOST_DEVICE static A identity() noexcept { return kInf; }
    VNH_HOST_DEVICE static A apply(A a, A x) noexcept { return reduce_min_combine(a, x); }
};
struct ProdFold {
    using A = float;
    VNH_HOST_DEVICE static A identity() noexcept { return 1.0f; }
    VNH_HOST_DEVICE static A apply(A a, A x) noexcept { return a * x; }
};

// Calls fn(Fold{}, is_mean) for Sum to Prod; sums and means accumulate in double when asked.
template <class Fn>
void with_fold(ReduceOp op, bool sum_in_double, bool mean_in_double, const char* message, Fn&& fn) {
    switch (op) {
    case ReduceOp::Sum:
        if (sum_in_double) {
            fn(SumFold<double>{}, false);
        } else {
            fn(SumFold<float>{}, false);
        }
        return;
    case ReduceOp::Mean:
        if (mean_in_double) {
            fn(SumFold<double>{}, true);
        } else {
            fn(SumFold<float>{}, true);
        }
        return;
    case ReduceOp::Max: fn(MaxFold{}, false); return;
    case ReduceOp::Min: fn(MinFold{}, false); return;
    case ReduceOp::Prod: fn(ProdFold{}, false); return;
    default: VNH_CONTRACT(false, message);
    }
}

bool is_float_fold_op(ReduceOp op) { return op <= ReduceOp::Prod; }

// --- outer x reduce x inner walks -------------------------------------------------------------

// One task folds reduced positions [r0, r1) of chunk `y` for a run of outputs:
// `per_task` whole segments when inner == 1, else up to 256 neighbouring outputs of one o,
// walking r outermost so each pass reads contiguous memory. With one chunk the result is
// finished (mean: times `scale`) into `out`; otherwise the chunk's float partial goes to
// `partials[y * outputs + j]`. `group4` folds runs of four as ((a + b) + c) + d first.
template <class F>
struct AxisWalk {
    const float* in;
    float* out;
    float* partials;
    std::uint64_t outer, reduce, inner, outputs;
    std::uint64_t chunks, chunk_len, per_task, tasks_per_chunk, groups_per_outer;
    float scale;
    bool mean;
    bool group4;

    VNH_HOST_DEVICE typename F::A fold_one(const float* base, std::uint64_t stride, std::uint64_t r0,
                                           std::uint64_t r1) const noexcept {
        using A = typename F::A;
        A acc = F::identity();
        std::uint64_t r = r0;
        if (group4) {
            for (; r + 4 <= r1; r += 4) {
                const float g = ((base[r * stride] + base[(r + 1) * stride]) + base[(r + 2) * stride]) +
                                base[(r + 3) * stride];
                acc = F::apply(acc, static_cast<A>(g));
            }
        }
        for (; r < r1; ++r) acc = F::apply(acc, static_cast<A>(base[r * stride]));
        return acc;
    }

    VNH_HOST_DEVICE void store(std::uint64_t j, std::uint64_t y, typename F::A acc) const noexcept {
        const float value = static_cast<float>(acc);
        if (chunks == 1) {
            out[j] = mean ? value * scale : value;
        } else {
            partials[y * outputs + j] = value;
        }
    }

    VNH_HOST_DEVICE void operator()(std::uint64_t task) const noexcept {
        const std::uint64_t y = task / tasks_per_chunk;
        const std::uint64_t t = task % tasks_per_chunk;
        const std::uint64_t r0 = y * chunk_len;
        const std::uint64_t r1 = r0 + chunk_len < reduce ? r0 + chunk_len : reduce;
        if (inner == 1) {
            const std::uint64_t s0 = t * per_task;
            const std::uint64_t s1 = s0 + per_task < outer ? s0 + per_task : outer;
            for (std::uint64_t s = s0; s < s1; ++s) store(s, y, fold_one(in + s * reduce, 1, r0, r1));
            return;
        }
        const std::uint64_t o = t / groups_per_outer;
        const std::uint64_t i0 = (t % groups_per_outer) * kBlock;
        const std::uint64_t lanes = inner - i0 < kBlock ? inner - i0 : kBlock;
        const float* base = in + o * reduce * inner + i0;
        // One cache line of lanes at a time with the accumulators in registers: no store
        // in the loop can stall a load (whatever the stack and input addresses), and the
        // lines read for the next group are still cached.
        std::uint64_t j = 0;
        for (; j + kLaneGroup <= lanes; j += kLaneGroup) fold_lanes<kLaneGroup>(base + j, r0, r1, o * inner + i0 + j, y);
        if (j < lanes) fold_lanes<0>(base + j, r0, r1, o * inner + i0 + j, y, lanes - j);
    }

    // Folds rows [r0, r1) of `Width` neighbouring lanes (Width 0: `n` lanes) in row order,
    // as whole groups of four rows when group4 is set.
    template <std::uint64_t Width>
    VNH_HOST_DEVICE void fold_lanes(const float* base, std::uint64_t r0, std::uint64_t r1, std::uint64_t first_output,
                                    std::uint64_t y, std::uint64_t n = Width) const noexcept {
        using A = typename F::A;
        constexpr std::uint64_t kMax = Width == 0 ? kLaneGroup : Width;
        const std::uint64_t width = Width == 0 ? n : Width;
        A acc[kMax];
        for (std::uint64_t j = 0; j < width; ++j) acc[j] = F::identity();
        std::uint64_t r = r0;
        if (group4) {
            for (; r + 4 <= r1; r += 4) {
                const float* a = base + r * inner;
                const float* b = a + inner;
                const float* c = b + inner;
                const float* d = c + inner;
                for (std::uint64_t j = 0; j < width; ++j) {
                    acc[j] = F::apply(acc[j], static_cast<A>(((a[j] + b[j]) + c[j]) + d[j]));
                }
            }
        }
        for (; r < r1; ++r) {
            const float* row = base + r * inner;
            for (std::uint64_t j = 0; j < width; ++j) acc[j] = F::apply(acc[j], static_cast<A>(row[j]));
        }
        for (std::uint64_t j = 0; j < width; ++j) store(first_output + j, y, acc[j]);
    }
};

// Joins the chunk partials of every output in chunk order into the prepared output.
template <class F>
struct JoinChunks {
    const float* partials;
    float* out;
    std::uint64_t chunks, outputs;
    VNH_HOST_DEVICE void operator()(std::uint64_t block) const noexcept {
        const std::uint64_t j1 = (block + 1) * kBlock < outputs ? (block + 1) * kBlock : outputs;
        for (std::uint64_t j = block * kBlock; j < j1; ++j) {
            float acc = out[j];
            for (std::uint64_t y = 0; y < chunks; ++y) acc = F::apply(acc, partials[y * outputs + j]);
            out[j] = acc;
        }
    }
};

struct WalkShape {
    std::uint64_t outer, reduce, inner;
    std::uint64_t chunks = 1;        // blocks along the reduced axis
    std::uint64_t per_task = 1;      // segments per task when inner == 1
};

template <class F>
AxisWalk<F> make_walk(const float* in, float* out, float* partials, const WalkShape& w, bool mean, bool group4) {
    AxisWalk<F> walk{};
    walk.in = in;
    walk.out = out;
    walk.partials = partials;
    walk.outer = w.outer;
    walk.reduce = w.reduce;
    walk.inner = w.inner;
    walk.outputs = w.outer * w.inner;
    walk.chunks = w.chunks;
    walk.chunk_len = ceil_div(w.reduce, w.chunks);
    walk.per_task = w.per_task;
    walk.groups_per_outer = ceil_div(w.inner, kBlock);
    walk.tasks_per_chunk = w.inner == 1 ? ceil_div(w.outer, w.per_task) : w.outer * walk.groups_per_outer;
    walk.scale = 1.0f / static_cast<float>(w.reduce);
    walk.mean = mean;
    walk.group4 = group4;
    return walk;
}

// Blocks along the reduced axis of the fast strided and column kernels: about two blocks
// per SM and at least 128 reduced elements each, only for axes of 513 or more.
std::uint64_t axis_split(std::uint64_t x_blocks, std::uint64_t reduced) {
    if (reduced < 513) return 1;
    const std::uint64_t sm = static_cast<std::uint64_t>(std::max(GPUConfig::get().sm_count, 1));
    const std::uint64_t want = std::max<std::uint64_t>((2 * sm) / std::max<std::uint64_t>(x_blocks, 1), 1);
    return std::max<std::uint64_t>(std::min(want, ceil_div(reduced, 128)), 1);
}

void fill_floats(float* out, std::uint64_t n, float value, cuda::Stream stream) {
    (void)cuda::launch_elements(n, [out, value](std::uint64_t i) { out[i] = value; }, stream);
}

void scale_floats(float* out, std::uint64_t n, float factor, cuda::Stream stream) {
    (void)cuda::launch_elements(n, [out, factor](std::uint64_t i) { out[i] *= factor; }, stream);
}

// Segment counts per task by family: one thread per segment in blocks of 256 (tiny), one
// warp per segment in blocks of 8 warps (medium), one block per segment (large).
std::uint64_t segments_per_block(std::uint64_t segment_size) {
    if (segment_size < 32) return kBlock;
    if (segment_size <= 2048) return 8;
    return 1;
}

// An axis walk in one chunk along the reduced axis, so it writes the finished outputs.
template <class F>
void walk_axis(const float* in, float* out, const WalkShape& w, bool mean, cuda::Stream stream, const char* label) {
    const AxisWalk<F> walk = make_walk<F>(in, out, nullptr, w, mean, false);
    for_each_index(Device::CUDA, stream, walk.tasks_per_chunk, walk, label, kTaskWork);
}

// Block b folds its run of the n elements into partials[b].
template <class F>
void full_fold_tasks(const float* in, std::uint64_t n, std::uint64_t blocks, typename F::A* partials,
                     cuda::Stream stream, const char* label) {
    const std::uint64_t per_block = ceil_div(n, blocks);
    for_each_index(
        Device::CUDA, stream, blocks,
        [in, n, per_block, partials](std::uint64_t b) {
            const std::uint64_t k0 = b * per_block;
            const std::uint64_t k1 = k0 + per_block < n ? k0 + per_block : n;
            typename F::A acc = F::identity();
            for (std::uint64_t k = k0; k < k1; ++k) acc = F::apply(acc, in[k]);
            partials[b] = acc;
        },
        label, kTaskWork);
}

std::uint64_t product(const std::uint64_t* shape, std::uint64_t first, std::uint64_t last) {
    std::uint64_t p = 1;
    for (std::uint64_t d = first; d < last; ++d) p *= shape[d];
    return p;
}

bool is_full(std::uint64_t rank, std::uint64_t num_axes) { return num_axes == 0 || num_axes == rank; }

// --- device-wide reductions ------------------------------------------------------------------

// One device-wide reduction of n values load(k) into out[0], run in a workspace named after
// the call. Fixed chunks of the input are folded in parallel and the partials joined in
// order, so the bits do not depend on the thread count.
template <class Acc, class Load, class Combine>
void device_reduce(const char* name, std::uint64_t n, Load load, Combine combine, Acc identity, Acc* out,
                   cuda::Stream stream) {
    const std::uint64_t chunks = ceil_div(n, kChunk);
    auto operation = [&](void* scratch, std::uint64_t& bytes) -> cuda::Status {
        if (scratch == nullptr) {
            bytes = chunks * sizeof(Acc);
            return cuda::Status::Success;
        }
        Acc* partials = static_cast<Acc*>(scratch);
        const cuda::Status folded = cuda::launch_elements(
            chunks,
            [=](std::uint64_t c) {
                const std::uint64_t k1 = (c + 1) * kChunk < n ? (c + 1) * kChunk : n;
                Acc acc = identity;
                for (std::uint64_t k = c * kChunk; k < k1; ++k) acc = combine(acc, load(k));
                partials[c] = acc;
            },
            stream, kTaskWork);
        if (folded != cuda::Status::Success) return folded;
        return cuda::launch_elements(
            1,
            [=](std::uint64_t) {
                Acc acc = identity;
                for (std::uint64_t c = 0; c < chunks; ++c) acc = combine(acc, partials[c]);
                out[0] = acc;
            },
            stream, kTaskWork);
    };
    TensorCubWorkspace workspace(name, stream, operation);
    workspace.run(operation);
}

// --- Float32 worker pieces --------------------------------------------------------------------

float identity_of(ReduceOp op) {
    switch (op) {
    case ReduceOp::Max: return -kInf;
    case ReduceOp::Min: return kInf;
    case ReduceOp::Prod: return 1.0f;
    default: return 0.0f;
    }
}

template <class Fn>
void with_functor(ReduceOp op, const char* message, Fn&& fn) {
    switch (op) {
    case ReduceOp::Sum:
    case ReduceOp::Mean: fn(ops::add_op{}); return;
    case ReduceOp::Max: fn(ops::max_reduce_op{}); return;
    case ReduceOp::Min: fn(ops::min_reduce_op{}); return;
    case ReduceOp::Prod: fn(ops::mul_op{}); return;
    default: VNH_CONTRACT(false, message);
    }
}

// The segmented-reduce fallback of one axis run; Mean scales by 1 / reduce afterwards.
void segmented_fallback(const float* in, float* out, std::uint64_t outer, std::uint64_t reduce, std::uint64_t inner,
                        ReduceOp op, const char* message, cuda::Stream stream) {
    with_functor(op, message, [&](auto functor) {
        launch_segmented_reduce(in, out, outer, reduce, inner, identity_of(op), functor, stream);
    });
    if (op == ReduceOp::Mean) launch_scale_inplace(out, 1.0f / static_cast<float>(reduce), outer * inner, stream);
}

void full_float32(const float* in, float* out, std::uint64_t n, ReduceOp op, cuda::Stream stream) {
    auto load = [in](std::uint64_t k) { return in[k]; };
    switch (op) {
    case ReduceOp::Sum:
    case ReduceOp::Mean:
        device_reduce<float>("cub::DeviceReduce::Sum", n, load, ops::add_op{}, 0.0f, out, stream);
        break;
    case ReduceOp::Max:
        device_reduce<float>("cub::DeviceReduce::Reduce(max)", n, load, ops::max_reduce_op{}, -kInf, out, stream);
        break;
    case ReduceOp::Min:
        device_reduce<float>("cub::DeviceReduce::Reduce(min)", n, load, ops::min_reduce_op{}, kInf, out, stream);
        break;
    case ReduceOp::Prod:
        device_reduce<float>("cub::DeviceReduce::Reduce(prod)", n, load, ops::mul_op{}, 1.0f, out, stream);
        break;
    default: VNH_CONTRACT(false, "full Float32 reduction encountered an unsupported operation");
    }
    // The mean is the sum times the rounded reciprocal, not a division.
    if (op == ReduceOp::Mean) launch_scale_inplace(out, 1.0f / static_cast<float>(n), 1, stream);
}

void permuted_float32(const float* in, float* out, const std::uint64_t* shape, std::uint64_t rank,
                      const std::vector<bool>& reduced, ReduceOp op, cuda::Stream stream) {
    PermuteGeom geom;
    geom.rank = rank;
    std::uint64_t stride = 1;
    for (std::uint64_t d = rank; d-- > 0;) {
        geom.in_strides[d] = stride;
        stride *= shape[d];
    }
    const std::uint64_t n = stride;
    std::uint64_t kept = 1;
    std::uint64_t folded = 1;
    std::uint64_t slot = 0;
    for (int pass = 0; pass < 2; ++pass) {
        for (std::uint64_t d = 0; d < rank; ++d) {
            if (reduced[d] == (pass == 1)) geom.perm[slot++] = static_cast<std::int32_t>(d);
        }
    }
    stride = 1;
    for (std::uint64_t d = rank; d-- > 0;) {
        geom.out_strides[d] = stride;
        const std::uint64_t extent = shape[static_cast<std::size_t>(geom.perm[d])];
        stride *= extent;
        (reduced[static_cast<std::size_t>(geom.perm[d])] ? folded : kept) *= extent;
    }
    PoolCudaBuffer buffer;
    buffer.allocate(n * sizeof(float), stream, "tensor.reduce.permute");
    float* moved = static_cast<float*>(buffer.get());
    launch_permute_copy(in, moved, geom, n, stream);
    launch_trailing_multi_axis_reduce(moved, out, kept, folded, n, op, stream);
}

void generic_float32(const float* in, float* out, const std::uint64_t* shape, std::uint64_t rank, const int* axes,
                     std::uint64_t num_axes, ReduceOp op, cuda::Stream stream) {
    with_functor(op, "generic Float32 reduction encountered an unsupported operation", [](auto) {});
    std::vector<std::uint8_t> flags(std::max<std::uint64_t>(rank, 1), 0);
    std::uint64_t folded = 1;
    for (std::uint64_t i = 0; i < num_axes; ++i) {
        // A repeated axis folds once.
        if (axes[i] >= 0 && static_cast<std::uint64_t>(axes[i]) < rank && flags[static_cast<std::size_t>(axes[i])] == 0) {
            flags[static_cast<std::size_t>(axes[i])] = 1;
            folded *= shape[axes[i]];
        }
    }
    std::uint64_t outputs = 1;
    for (std::uint64_t d = 0; d < rank; ++d) {
        if (flags[d] == 0) outputs *= shape[d];
    }
    const bool* is_reduced_host = reinterpret_cast<const bool*>(flags.data());
    PoolCudaBuffer d_is_reduced;
    PoolCudaBuffer d_input_shape;
    d_is_reduced.allocate(flags.size(), stream, "tensor.reduce.is_reduced");
    d_input_shape.allocate(std::max<std::uint64_t>(rank, 1) * sizeof(std::uint64_t), stream,
                           "tensor.reduce.input_shape");
    VNH_CUDA_CALL(stream, cuda::memcpy_async(d_is_reduced.get(), is_reduced_host, rank * sizeof(bool),
                                             cuda::MemcpyKind::HostToDevice, stream));
    VNH_CUDA_CALL(stream, cuda::memcpy_async(d_input_shape.get(), shape, rank * sizeof(std::uint64_t),
                                             cuda::MemcpyKind::HostToDevice, stream));
    launch_multi_axis_reduce(in, out, static_cast<const std::uint64_t*>(d_input_shape.get()),
                             static_cast<const bool*>(d_is_reduced.get()), rank, outputs, identity_of(op), op, stream);
    if (op == ReduceOp::Mean) launch_scale_inplace(out, 1.0f / static_cast<float>(folded), outputs, stream);
}

} // namespace

// --- hooks and predicates ---------------------------------------------------------------------

void set_reduce_path_override_for_testing(ReducePathForTesting path) noexcept { t_override = path; }
ReducePathForTesting reduce_path_override_for_testing() noexcept { return t_override; }
void set_reduce_last_path_for_testing(ReducePathForTesting path) noexcept { t_last = path; }
ReducePathForTesting reduce_last_path_for_testing() noexcept { return t_last; }

bool should_prefer_strided_over_transpose(std::uint64_t outer, std::uint64_t reduce, std::uint64_t inner) noexcept {
    const std::uint64_t outputs = outer * inner;
    if (outputs == 0 || reduce == 0 || inner < 256) return false;
    return reduce > 64 || outputs < 8192 || outputs * reduce > 1048576;
}

bool should_use_warp_reduce(std::uint64_t n, std::uint64_t m) noexcept {
    return m >= 2 && m <= 999999 && n / m < 100000 && n < 10000000;
}

// --- fast strided and column reductions -------------------------------------------------------

void launch_strided_reduce_fast(const float* input, float* output, std::uint64_t outer, std::uint64_t reduce,
                                std::uint64_t inner, ReduceOp op, cuda::Stream stream) {
    if (outer == 0 || reduce == 0 || inner == 0) return;
    if (op != ReduceOp::Sum && op != ReduceOp::Mean && op != ReduceOp::Max && op != ReduceOp::Min) {
        launch_warp_strided_reduce(input, output, outer, reduce, inner, op, stream);
        return;
    }
    const std::uint64_t outputs = outer * inner;
    const std::uint64_t x_blocks = std::max<std::uint64_t>(ceil_div(outputs, kBlock), 1);
    WalkShape w{outer, reduce, inner};
    w.chunks = axis_split(x_blocks, reduce);
    const char* label = label_of(kFastStridedLabels, op);
    with_fold(op, true, true, "", [&](auto fold, bool mean) {
        using F = decltype(fold);
        if (w.chunks == 1) {
            walk_axis<F>(input, output, w, mean, stream, label);
            return;
        }
        // Blocks along the axis meet in the output, which starts at the fold's identity.
        if (op == ReduceOp::Sum || op == ReduceOp::Mean) {
            VNH_CUDA_CALL_CONTEXT(stream, op == ReduceOp::Sum ? "strided_fast sum zero" : "strided_fast mean zero",
                                  cuda::memset_async(output, 0, outputs * sizeof(float), stream));
        } else {
            fill_floats(output, outputs, F::identity(), stream);
        }
        PoolCudaBuffer partials;
        partials.allocate(w.chunks * outputs * sizeof(float), stream, "tensor.reduce.partials");
        auto* p = static_cast<float*>(partials.get());
        const AxisWalk<F> walk = make_walk<F>(input, output, p, w, false, false);
        for_each_index(Device::CUDA, stream, walk.tasks_per_chunk * w.chunks, walk, label, kTaskWork);
        using J = std::conditional_t<std::is_same_v<F, MaxFold> || std::is_same_v<F, MinFold>, F, SumFold<float>>;
        (void)cuda::launch_elements(ceil_div(outputs, kBlock), JoinChunks<J>{p, output, w.chunks, outputs}, stream,
                                    kTaskWork);
        if (mean) scale_floats(output, outputs, 1.0f / static_cast<float>(reduce), stream);
    });
}

void launch_column_reduce(const float* input, float* output, std::uint64_t rows, std::uint64_t cols, ReduceOp op,
                          cuda::Stream stream) {
    if (op != ReduceOp::Sum && op != ReduceOp::Mean && op != ReduceOp::Max && op != ReduceOp::Min) {
        VNH_CONTRACT(false, "column reduction encountered an unsupported operation");
    }
    if (rows == 0 || cols == 0) return;
    const std::uint64_t x_blocks = ceil_div(cols, kBlock);
    WalkShape w{1, rows, cols};
    w.chunks = axis_split(x_blocks, rows);
    const char* label = label_of(kColumnLabels, op);
    const bool sums = op == ReduceOp::Sum || op == ReduceOp::Mean;
    with_fold(op, false, false, "", [&](auto fold, bool) {
        using F = decltype(fold);
        if (w.chunks == 1) {
            const AxisWalk<F> walk = make_walk<F>(input, output, nullptr, w, false, sums);
            for_each_index(Device::CUDA, stream, walk.tasks_per_chunk, walk, label, kTaskWork);
        } else {
            if (sums) {
                VNH_CUDA_CALL_CONTEXT(stream, fmt::format("column-reduce accumulator (columns={})", cols),
                                      cuda::memset_async(output, 0, cols * sizeof(float), stream));
            } else {
                fill_floats(output, cols, F::identity(), stream);
            }
            PoolCudaBuffer partials;
            partials.allocate(w.chunks * cols * sizeof(float), stream, "tensor.reduce.partials");
            auto* p = static_cast<float*>(partials.get());
            const AxisWalk<F> walk = make_walk<F>(input, output, p, w, false, sums);
            for_each_index(Device::CUDA, stream, walk.tasks_per_chunk * w.chunks, walk, label, kTaskWork);
            (void)cuda::launch_elements(ceil_div(cols, kBlock), JoinChunks<F>{p, output, w.chunks, cols}, stream,
                                        kTaskWork);
        }
    });
    if (op == ReduceOp::Mean) {
        const float factor = 1.0f / static_cast<float>(rows);
        for_each_index(
            Device::CUDA, stream, std::max<std::uint64_t>(ceil_div(cols, kBlock), 1),
            [output, factor, cols](std::uint64_t b) {
                const std::uint64_t j1 = (b + 1) * kBlock < cols ? (b + 1) * kBlock : cols;
                for (std::uint64_t j = b * kBlock; j < j1; ++j) output[j] *= factor;
            },
            "tensor.warp_reduce.column_mean_scale", kTaskWork);
    }
}

// --- warp reductions --------------------------------------------------------------------------

void launch_warp_reduce_full(const float* input, float* output, std::uint64_t n, ReduceOp op, cuda::Stream stream) {
    if (n == 0) return;
    const bool two_stage = n >= 100001;
    with_fold(op, false, false,
              two_stage ? "two-stage warp reduction encountered an unsupported operation"
                        : "full warp reduction encountered an unsupported operation",
              [&](auto fold, bool) {
                  using F = decltype(fold);
                  const std::uint64_t blocks = two_stage ? resident_blocks() : ceil_div(ceil_div(n, 4), kBlock);
                  PoolCudaBuffer buffer;
                  buffer.allocate(blocks * sizeof(typename F::A), stream, "tensor.reduce.partials");
                  auto* partials = static_cast<typename F::A*>(buffer.get());
                  const bool sums = op == ReduceOp::Sum || op == ReduceOp::Mean;
                  if (two_stage && sums) {
                      full_fold_tasks<F>(input, n, blocks, partials, stream, "tensor.warp_reduce.sum_stage1");
                      for_each_index(
                          Device::CUDA, stream, 1,
                          [partials, output, blocks](std::uint64_t) {
                              typename F::A acc = 0;
                              for (std::uint64_t b = 0; b < blocks; ++b) acc += partials[b];
                              output[0] = static_cast<float>(acc);
                          },
                          "tensor.warp_reduce.sum_stage2", kTaskWork);
                      return;
                  }
                  // Block results join the running value in output[0] (the identity or more).
                  const char* label = label_of(kFullLabels, op);
                  full_fold_tasks<F>(input, n, blocks, partials, stream, label);
                  (void)cuda::launch_elements(
                      1,
                      [partials, output, blocks](std::uint64_t) {
                          typename F::A acc = output[0];
                          for (std::uint64_t b = 0; b < blocks; ++b) acc = F::apply(acc, partials[b]);
                          output[0] = static_cast<float>(acc);
                      },
                      stream, kTaskWork);
              });
}

void launch_warp_segmented_reduce(const float* input, float* output, std::uint64_t segments,
                                  std::uint64_t segment_size, ReduceOp op, cuda::Stream stream) {
    if (segments == 0 || segment_size == 0) return;
    const bool tiny = segment_size < 32;
    const bool medium = !tiny && segment_size <= 2048;
    const char* message = tiny     ? "tiny segmented reduction encountered an unsupported operation"
                          : medium ? "medium segmented reduction encountered an unsupported operation"
                                   : "segmented reduction encountered an unsupported operation";
    if (!is_float_fold_op(op)) VNH_CONTRACT(false, message);
    const char* label = label_of(tiny ? kTinyLabels : medium ? kMediumLabels : kLargeLabels, op);
    if (medium) {
        VNH_LOG_DEBUG("[REDUCE] Medium kernel: segments={} segment_size={} grid={}", segments, segment_size,
                      std::max(ceil_div(segments, 8), resident_blocks()));
    }
    WalkShape w{segments, segment_size, 1};
    w.per_task = segments_per_block(segment_size);
    // Sums: double in tiny and large segments, float in medium; means: double only in large.
    with_fold(op, !medium, !tiny && !medium, message,
              [&](auto fold, bool mean) { walk_axis<decltype(fold)>(input, output, w, mean, stream, label); });
}

void launch_warp_strided_reduce(const float* input, float* output, std::uint64_t outer, std::uint64_t reduce,
                                std::uint64_t inner, ReduceOp op, cuda::Stream stream) {
    if (outer == 0 || reduce == 0 || inner == 0) return;
    const char* message = "warp strided reduction encountered an unsupported operation";
    if (!is_float_fold_op(op)) VNH_CONTRACT(false, message);
    const WalkShape w{outer, reduce, inner};
    with_fold(op, true, false, message, [&](auto fold, bool mean) {
        walk_axis<decltype(fold)>(input, output, w, mean, stream, label_of(kStridedLabels, op));
    });
}

void launch_warp_multi_axis_reduce(const float* input, float* output, std::uint64_t outer, std::uint64_t reduce,
                                   std::uint64_t inner, ReduceOp op, cuda::Stream stream) {
    if (outer == 0 || reduce == 0 || inner == 0) return;
    if (inner == 1) {
        launch_warp_segmented_reduce(input, output, outer, reduce, op, stream);
    } else {
        launch_warp_strided_reduce(input, output, outer, reduce, inner, op, stream);
    }
}

// --- dot product and non-zero counts ----------------------------------------------------------

namespace {

// Small inputs fold in one block; large ones in the resident grid's blocks, whose partials
// a second single block joins in order.
template <class Acc, class Out, class Element>
void scalar_fold(std::uint64_t n, Out* result, cuda::Stream stream, const char* small_label,
                 const char* stage1_label, const char* stage2_label, const Element& element) {
    if (n < 100000) {
        for_each_index(
            Device::CUDA, stream, 1,
            [element, result, n](std::uint64_t) {
                Acc acc{};
                for (std::uint64_t k = 0; k < n; ++k) acc = element(acc, k);
                result[0] = static_cast<Out>(acc);
            },
            small_label, kTaskWork);
        return;
    }
    const std::uint64_t blocks = std::min(resident_blocks(), ceil_div(n, kBlock));
    const std::uint64_t per_block = ceil_div(n, blocks);
    PoolCudaBuffer buffer;
    buffer.allocate(blocks * sizeof(Acc), stream, "tensor.reduce.partials");
    auto* partials = static_cast<Acc*>(buffer.get());
    for_each_index(
        Device::CUDA, stream, blocks,
        [element, partials, n, per_block](std::uint64_t b) {
            Acc acc{};
            const std::uint64_t end = (b + 1) * per_block < n ? (b + 1) * per_block : n;
            for (std::uint64_t k = b * per_block; k < end; ++k) acc = element(acc, k);
            partials[b] = acc;
        },
        stage1_label, kTaskWork);
    for_each_index(
        Device::CUDA, stream, 1,
        [partials, result, blocks](std::uint64_t) {
            Acc acc{};
            for (std::uint64_t b = 0; b < blocks; ++b) acc += partials[b];
            result[0] = static_cast<Out>(acc);
        },
        stage2_label, kTaskWork);
}

} // namespace

void launch_dot_product(const float* a, const float* b, float* result, std::uint64_t n, cuda::Stream stream) {
    if (n == 0) {
        VNH_CUDA_CALL(stream, cuda::memset_async(result, 0, sizeof(float), stream));
        return;
    }
    scalar_fold<float>(n, result, stream, "tensor.dot.dot_small", "tensor.dot.dot_stage1", "tensor.dot.dot_final",
                       [a, b](float acc, std::uint64_t k) { return std::fma(a[k], b[k], acc); });
}

// Counts are integers all the way: a float accumulator would stop counting at 2^24.
void launch_count_nonzero_scalar_float(const float* input, std::uint64_t* result, std::uint64_t n,
                                       cuda::Stream stream) {
    if (n == 0) {
        VNH_CUDA_CALL(stream, cuda::memset_async(result, 0, sizeof(std::uint64_t), stream));
        return;
    }
    scalar_fold<std::uint64_t>(n, result, stream, "tensor.dot.count_nonzero_float_small",
                               "tensor.dot.count_nonzero_float_stage1", "tensor.dot.count_nonzero_float_stage2",
                               [input](std::uint64_t acc, std::uint64_t k) { return acc + (input[k] != 0.0f ? 1u : 0u); });
}

void launch_count_nonzero_scalar_bool(const std::uint8_t* input, std::uint64_t* result, std::uint64_t n,
                                      cuda::Stream stream) {
    if (n == 0) {
        VNH_CUDA_CALL(stream, cuda::memset_async(result, 0, sizeof(std::uint64_t), stream));
        return;
    }
    scalar_fold<std::uint64_t>(n, result, stream, "tensor.dot.count_nonzero_bool_small",
                               "tensor.dot.count_nonzero_bool_stage1", "tensor.dot.count_nonzero_bool_stage2",
                               [input](std::uint64_t acc, std::uint64_t k) { return acc + (input[k] != 0 ? 1u : 0u); });
}

// --- whole-array scalars read back to the host ----------------------------------------------

namespace {

// A device-wide reduction of n values load(k) into one value, read back once the stream
// has finished.
template <class Acc, class Load, class Combine>
Acc reduce_to_host(const char* name, std::uint64_t n, Load load, Combine combine, Acc identity, cuda::Stream stream) {
    PoolCudaBuffer result;
    result.allocate(sizeof(Acc), stream, "tensor.scalar_reduction");
    auto* out = static_cast<Acc*>(result.get());
    device_reduce<Acc>(name, n, load, combine, identity, out, stream);
    Acc value{};
    VNH_CUDA_CALL_CONTEXT(stream, "scalar reduction readback", cuda::stream_synchronize(stream));
    VNH_CUDA_CALL_CONTEXT(stream, "scalar reduction readback",
                          cuda::memcpy(&value, out, sizeof(Acc), cuda::MemcpyKind::DeviceToHost));
    return value;
}

// Scalar sums and means accumulate in double, like the host loops.
double sum_in_double(const float* data, std::uint64_t count, cuda::Stream stream) {
    return reduce_to_host<double>(
        "cub::DeviceReduce::Sum", count, [data](std::uint64_t k) { return static_cast<double>(data[k]); },
        [](double a, double b) { return a + b; }, 0.0, stream);
}

template <class Test>
bool any_element(const float* data, std::uint64_t count, cuda::Stream stream, Test test) {
    if (count == 0) return false;
    const std::uint8_t hit = reduce_to_host<std::uint8_t>(
        "cub::DeviceReduce::Reduce(any)", count,
        [data, test](std::uint64_t k) { return static_cast<std::uint8_t>(test(data[k]) ? 1 : 0); },
        [](std::uint8_t a, std::uint8_t b) { return static_cast<std::uint8_t>(a | b); }, std::uint8_t{0}, stream);
    return hit != 0;
}

} // namespace

float direct_sum_scalar(const float* data, std::uint64_t count, cuda::Stream stream) {
    if (count == 0) return 0.0f;
    return static_cast<float>(sum_in_double(data, count, stream));
}

float direct_mean_scalar(const float* data, std::uint64_t count, cuda::Stream stream) {
    if (count == 0) return 0.0f;
    return static_cast<float>(sum_in_double(data, count, stream) / static_cast<double>(count));
}

float direct_max_scalar(const float* data, std::uint64_t count, cuda::Stream stream) {
    if (count == 0) return -kInf;
    return reduce_to_host<float>(
        "cub::DeviceReduce::Max", count, [data](std::uint64_t k) { return data[k]; }, ops::max_reduce_op{}, -kInf,
        stream);
}

float direct_min_scalar(const float* data, std::uint64_t count, cuda::Stream stream) {
    if (count == 0) return kInf;
    return reduce_to_host<float>(
        "cub::DeviceReduce::Min", count, [data](std::uint64_t k) { return data[k]; }, ops::min_reduce_op{}, kInf,
        stream);
}

bool has_inf_gpu(const float* data, std::uint64_t count, cuda::Stream stream) {
    return any_element(data, count, stream, [](float x) { return std::isinf(x); });
}

bool has_nan_gpu(const float* data, std::uint64_t count, cuda::Stream stream) {
    return any_element(data, count, stream, [](float x) { return x != x; });
}

// --- shared kernels of the dispatch ------------------------------------------------------------

template <class T, class Functor>
void launch_segmented_reduce(const T* input, T* output, std::uint64_t outer, std::uint64_t reduce, std::uint64_t inner,
                             T identity, Functor functor, cuda::Stream stream) {
    if (outer == 0 || reduce == 0 || inner == 0) return;
    if (reduce == 1) {
        VNH_CUDA_CALL(stream, cuda::memcpy_async(output, input, outer * inner * sizeof(T),
                                                 cuda::MemcpyKind::DeviceToDevice, stream));
        return;
    }
    if (inner == 1) {
        // Segments split into fixed chunks whose partials join in order.
        const std::uint64_t chunks = ceil_div(reduce, kChunk);
        auto operation = [&](void* scratch, std::uint64_t& bytes) -> cuda::Status {
            if (scratch == nullptr) {
                bytes = std::max<std::uint64_t>(outer * chunks * sizeof(T), 16);
                return cuda::Status::Success;
            }
            T* partials = static_cast<T*>(scratch);
            const cuda::Status folded = cuda::launch_elements(
                outer * chunks,
                [=](std::uint64_t task) {
                    const std::uint64_t s = task / chunks;
                    const std::uint64_t c = task % chunks;
                    const std::uint64_t r1 = (c + 1) * kChunk < reduce ? (c + 1) * kChunk : reduce;
                    T acc = identity;
                    for (std::uint64_t r = c * kChunk; r < r1; ++r) acc = functor(acc, input[s * reduce + r]);
                    partials[task] = acc;
                },
                stream, kTaskWork);
            if (folded != cuda::Status::Success) return folded;
            return cuda::launch_elements(
                ceil_div(outer, kBlock),
                [=](std::uint64_t b) {
                    const std::uint64_t s1 = (b + 1) * kBlock < outer ? (b + 1) * kBlock : outer;
                    for (std::uint64_t s = b * kBlock; s < s1; ++s) {
                        T acc = identity;
                        for (std::uint64_t c = 0; c < chunks; ++c) acc = functor(acc, partials[s * chunks + c]);
                        output[s] = acc;
                    }
                },
                stream, kTaskWork);
        };
        TensorCubWorkspace workspace("cub::DeviceSegmentedReduce::Reduce", stream, operation);
        workspace.run(operation);
        return;
    }
    // One output per index, folded from the identity over the reduced positions.
    const std::uint64_t groups_per_outer = ceil_div(inner, kBlock);
    (void)cuda::launch_elements(
        outer * groups_per_outer,
        [=](std::uint64_t t) {
            const std::uint64_t o = t / groups_per_outer;
            const std::uint64_t i0 = (t % groups_per_outer) * kBlock;
            const std::uint64_t lanes = inner - i0 < kBlock ? inner - i0 : kBlock;
            T acc[kBlock];
            for (std::uint64_t j = 0; j < lanes; ++j) acc[j] = identity;
            for (std::uint64_t r = 0; r < reduce; ++r) {
                const T* row = input + (o * reduce + r) * inner + i0;
                for (std::uint64_t j = 0; j < lanes; ++j) acc[j] = functor(acc[j], row[j]);
            }
            for (std::uint64_t j = 0; j < lanes; ++j) output[o * inner + i0 + j] = acc[j];
        },
        stream, kTaskWork);
}

template VNH_CORE_API void launch_segmented_reduce<float, ops::add_op>(const float*, float*, std::uint64_t,
                                                                       std::uint64_t, std::uint64_t, float, ops::add_op,
                                                                       cuda::Stream);
template VNH_CORE_API void launch_segmented_reduce<float, ops::mul_op>(const float*, float*, std::uint64_t,
                                                                       std::uint64_t, std::uint64_t, float, ops::mul_op,
                                                                       cuda::Stream);
template VNH_CORE_API void launch_segmented_reduce<float, ops::max_reduce_op>(const float*, float*, std::uint64_t,
                                                                              std::uint64_t, std::uint64_t, float,
                                                                              ops::max_reduce_op, cuda::Stream);
template VNH_CORE_API void launch_segmented_reduce<float, ops::min_reduce_op>(const float*, float*, std::uint64_t,
                                                                              std::uint64_t, std::uint64_t, float,
                                                                              ops::min_reduce_op, cuda::Stream);

void launch_scale_inplace(float* data, float factor, std::uint64_t n, cuda::Stream stream) {
    if (n == 0) return;
    if (n == 1) {
        (void)cuda::launch_elements(1, [data, factor](std::uint64_t) { data[0] *= factor; }, stream);
        VNH_CUDA_LAUNCH_CHECK(stream, "tensor.ops.scale_scalar");
        return;
    }
    (void)cuda::launch_elements(n, [data, factor](std::uint64_t i) { data[i] *= factor; }, stream);
    VNH_CUDA_LAUNCH_CHECK(stream, "tensor.ops.scale_inplace");
}

void launch_permute_copy(const float* input, float* output, const PermuteGeom& geom, std::uint64_t n,
                         cuda::Stream stream) {
    if (n == 0) return;
    (void)cuda::launch_elements(
        n,
        [input, output, geom](std::uint64_t k) {
            std::uint64_t rem = k;
            std::uint64_t source = 0;
            for (std::uint64_t d = 0; d < geom.rank; ++d) {
                const std::uint64_t stride = geom.out_strides[d];
                const std::uint64_t coord = stride == 0 ? 0 : rem / stride;
                if (stride != 0) rem %= stride;
                source += coord * geom.in_strides[static_cast<std::size_t>(geom.perm[d])];
            }
            output[k] = input[source];
        },
        stream);
    VNH_CUDA_LAUNCH_CHECK(stream, "tensor.ops.permute_copy");
}

void init_scalar_gpu(std::int64_t* ptr, std::int64_t value, cuda::Stream stream) {
    (void)cuda::launch_elements(1, [ptr, value](std::uint64_t) { ptr[0] = value; }, stream);
    VNH_CUDA_LAUNCH_CHECK(stream, "tensor.ops.init_scalar_i64");
}

namespace {

// Row-major walk of the reduced coordinates of one output, for any element types.
struct MultiAxisGeometry {
    std::uint64_t kept_sizes[MAX_TENSOR_RANK] = {};
    std::uint64_t kept_strides[MAX_TENSOR_RANK] = {};
    std::uint64_t red_sizes[MAX_TENSOR_RANK] = {};
    std::uint64_t red_strides[MAX_TENSOR_RANK] = {};
    int kept_rank = 0;
    int red_rank = 0;
    std::uint64_t reduce = 1;
};

MultiAxisGeometry multi_axis_geometry(const std::uint64_t* shape, const bool* flags, std::uint64_t rank) {
    MultiAxisGeometry g;
    std::uint64_t strides[MAX_TENSOR_RANK] = {};
    std::uint64_t stride = 1;
    for (std::uint64_t d = rank; d-- > 0;) {
        strides[d] = stride;
        stride *= shape[d];
    }
    for (std::uint64_t d = 0; d < rank; ++d) {
        if (flags[d]) {
            g.red_sizes[g.red_rank] = shape[d];
            g.red_strides[g.red_rank++] = strides[d];
            g.reduce *= shape[d];
        } else {
            g.kept_sizes[g.kept_rank] = shape[d];
            g.kept_strides[g.kept_rank++] = strides[d];
        }
    }
    return g;
}

template <class In, class Acc, class Out, class Fn>
void multi_axis_reduce_kernel(const In* in, Out* out, const MultiAxisGeometry& g, std::uint64_t outputs, Acc identity,
                              Fn fn, cuda::Stream stream, const char* label) {
    if (outputs == 0) return;
    (void)cuda::launch_elements(
        outputs,
        [in, out, g, identity, fn](std::uint64_t k) {
            std::uint64_t base = 0;
            std::uint64_t rem = k;
            for (int d = g.kept_rank - 1; d >= 0; --d) {
                base += (rem % g.kept_sizes[d]) * g.kept_strides[d];
                rem /= g.kept_sizes[d];
            }
            Acc acc = identity;
            for (std::uint64_t r = 0; r < g.reduce; ++r) {
                std::uint64_t offset = base;
                std::uint64_t q = r;
                for (int d = g.red_rank - 1; d >= 0; --d) {
                    offset += (q % g.red_sizes[d]) * g.red_strides[d];
                    q /= g.red_sizes[d];
                }
                acc = fn(acc, static_cast<Acc>(in[offset]));
            }
            out[k] = static_cast<Out>(acc);
        },
        stream);
    VNH_CUDA_LAUNCH_CHECK(stream, label);
}

} // namespace

void launch_multi_axis_reduce(const float* input, float* output, const std::uint64_t* shape, const bool* flags,
                              std::uint64_t input_rank, std::uint64_t output_count, float identity, ReduceOp op,
                              cuda::Stream stream) {
    VNH_CONTRACT(input_rank > 0 && input_rank <= MAX_TENSOR_RANK, "multi-axis reduction rank exceeds MAX_TENSOR_RANK");
    const std::uint64_t rank = input_rank;
    // Device memory is host-addressable here, so the geometry is read from the device arrays.
    const MultiAxisGeometry g = multi_axis_geometry(shape, flags, rank);
    with_functor(op, "multi-axis reduction encountered an unsupported operation", [&](auto functor) {
        multi_axis_reduce_kernel(input, output, g, output_count, identity, functor, stream,
                                 label_of(kMultiAxisLabels, op));
    });
}

void launch_trailing_multi_axis_reduce(const float* input, float* output, std::uint64_t outer, std::uint64_t reduce,
                                       std::uint64_t n, ReduceOp op, cuda::Stream stream) {
    if (should_use_warp_reduce(n, outer)) {
        launch_warp_segmented_reduce(input, output, outer, reduce, op, stream);
        return;
    }
    if (outer < 100000 && reduce < 10000000 && n < 100000000) {
        launch_warp_multi_axis_reduce(input, output, outer, reduce, 1, op, stream);
        return;
    }
    segmented_fallback(input, output, outer, reduce, 1, op,
                       "trailing multi-axis Float32 reduction encountered an unsupported operation", stream);
}

// --- typed workers -----------------------------------------------------------------------------

void launch_reduce_op_float32(const float* in, float* out, const std::uint64_t* shape, std::uint64_t rank,
                              const int* axes, std::uint64_t num_axes, bool /*keepdim*/, ReduceOp op,
                              cuda::Stream stream) {
    // The caller sized the output from these axes: one the kernels would skip would make
    // them write more outputs than it holds.
    VNH_CONTRACT(rank <= MAX_TENSOR_RANK, "Float32 reduction rank exceeds MAX_TENSOR_RANK");
    VNH_CONTRACT(num_axes == 0 || axes != nullptr, "Float32 reduction requires its axes");
    for (std::uint64_t i = 0; i < num_axes; ++i) {
        VNH_CONTRACT_TEXT(axes[i] >= 0 && static_cast<std::uint64_t>(axes[i]) < std::max<std::uint64_t>(rank, 1),
                          "axis >= 0 && axis < rank", "Float32 reduction axis is out of range");
    }
    const std::uint64_t n = product(shape, 0, rank);
    if (rank > 0 && n == 0) return;
    if (is_full(rank, num_axes)) {
        full_float32(in, out, n, op, stream);
        return;
    }
    if (num_axes == 1 && axes[0] >= 0 && static_cast<std::uint64_t>(axes[0]) < rank) {
        const auto a = static_cast<std::uint64_t>(axes[0]);
        const std::uint64_t outer = product(shape, 0, a);
        const std::uint64_t reduce = shape[a];
        const std::uint64_t inner = product(shape, a + 1, rank);
        if (inner == 1) {
            if (should_use_warp_reduce(n, outer)) {
                VNH_LOG_DEBUG("[REDUCE] Using warp segmented reduce: outer={} reduce={} inner=1", outer, reduce);
                launch_warp_segmented_reduce(in, out, outer, reduce, op, stream);
                return;
            }
            VNH_LOG_DEBUG("[REDUCE] Fallback to CUB: outer={} reduce={} inner=1", outer, reduce);
        } else if (inner < 256 && should_use_warp_reduce(n, outer * inner)) {
            VNH_LOG_DEBUG("[REDUCE] Using warp STRIDED reduce: outer={} reduce={} inner={}", outer, reduce, inner);
            launch_warp_strided_reduce(in, out, outer, reduce, inner, op, stream);
            return;
        }
        VNH_LOG_DEBUG("[REDUCE] Using SLOW PATH (CUB/Thrust): outer={} reduce={} inner={}", outer, reduce, inner);
        segmented_fallback(in, out, outer, reduce, inner, op,
                           "single-axis Float32 reduction encountered an unsupported operation", stream);
        return;
    }
    std::vector<int> sorted(axes, axes + num_axes);
    std::sort(sorted.begin(), sorted.end());
    bool adjacent = true;
    for (std::size_t i = 1; i < sorted.size(); ++i) adjacent = adjacent && sorted[i] == sorted[i - 1] + 1;
    if (adjacent && sorted.front() >= 0 && static_cast<std::uint64_t>(sorted.back()) < rank) {
        const auto lo = static_cast<std::uint64_t>(sorted.front());
        const auto hi = static_cast<std::uint64_t>(sorted.back());
        const std::uint64_t outer = product(shape, 0, lo);
        const std::uint64_t reduce = product(shape, lo, hi + 1);
        const std::uint64_t inner = product(shape, hi + 1, rank);
        if (inner == 1 && should_use_warp_reduce(n, outer)) {
            launch_warp_segmented_reduce(in, out, outer, reduce, op, stream);
            return;
        }
        if (outer * inner < 100000 && reduce < 10000000 && n < 100000000) {
            launch_warp_multi_axis_reduce(in, out, outer, reduce, inner, op, stream);
            return;
        }
    }
    bool distinct_axes = rank >= 1 && rank <= MAX_TENSOR_RANK && num_axes < rank;
    std::vector<bool> reduced(rank, false);
    // The axes were checked against the rank above; only a repeat is left to find.
    for (std::uint64_t i = 0; i < num_axes && distinct_axes; ++i) {
        const auto axis = static_cast<std::size_t>(axes[i]);
        distinct_axes = !reduced[axis];
        reduced[axis] = true;
    }
    if (distinct_axes) {
        permuted_float32(in, out, shape, rank, reduced, op, stream);
        return;
    }
    generic_float32(in, out, shape, rank, axes, num_axes, op, stream);
}

void launch_reduce_op_float16(const void* input, void* out, const std::uint64_t* shape, std::uint64_t rank,
                              const int* axes, std::uint64_t num_axes, bool keepdim, ReduceOp op,
                              DataType output_dtype, cuda::Stream stream) {
    const std::uint64_t n = product(shape, 0, rank);
    if (rank > 0 && n == 0) return;
    (void)axes;
    const bool full_reduce = is_full(rank, num_axes);
    VNH_CONTRACT(full_reduce,
                 "Float16 partial-axis reductions are not yet implemented (only full reduce to scalar is supported; "
                 "use .to(Float32) for segmented Float16 reduce)");
    VNH_CONTRACT(output_dtype == DataType::Float16 || output_dtype == DataType::Float32,
                 "Float16 reduction requires Float16 or Float32 output");
    VNH_CONTRACT(op == ReduceOp::Sum || op == ReduceOp::Mean || op == ReduceOp::Max || op == ReduceOp::Min ||
                     op == ReduceOp::Prod,
                 "Float16 reduction supports only sum/mean/max/min/prod");
    const half* in = static_cast<const half*>(input);
    PoolCudaBuffer widened;
    widened.allocate(n * sizeof(float), stream, "tensor.reduce.half_to_float");
    auto* f32 = static_cast<float*>(widened.get());
    (void)cuda::launch_elements(n, [in, f32](std::uint64_t i) { f32[i] = static_cast<float>(in[i]); }, stream);
    VNH_CUDA_LAUNCH_CHECK(stream, "tensor.ops.half_to_float");
    const std::uint64_t flat[1] = {n};
    if (output_dtype == DataType::Float32) {
        launch_reduce_op_float32(f32, static_cast<float*>(out), flat, 1, nullptr, 0, keepdim, op, stream);
        return;
    }
    PoolCudaBuffer single;
    single.allocate(sizeof(float), stream, "tensor.reduce.half_result");
    auto* result = static_cast<float*>(single.get());
    launch_reduce_op_float32(f32, result, flat, 1, nullptr, 0, keepdim, op, stream);
    half* dst = static_cast<half*>(out);
    (void)cuda::launch_elements(1, [dst, result](std::uint64_t) { dst[0] = half(result[0]); }, stream);
    VNH_CUDA_LAUNCH_CHECK(stream, "tensor.ops.half_reduce_store");
}

void launch_reduce_op_int32(const std::int32_t* in, void* out, const std::uint64_t* shape, std::uint64_t rank,
                            const int* axes, std::uint64_t num_axes, bool /*keepdim*/, ReduceOp op,
                            DataType output_dtype, cuda::Stream stream) {
    const std::uint64_t n = product(shape, 0, rank);
    if (rank > 0 && n == 0) return;
    VNH_CONTRACT(rank <= MAX_TENSOR_RANK, "Int32 reduction rank exceeds MAX_TENSOR_RANK");
    if (is_full(rank, num_axes)) {
        auto widen = [in](std::uint64_t k) { return static_cast<std::int64_t>(in[k]); };
        switch (op) {
        case ReduceOp::Sum:
            VNH_CONTRACT(output_dtype == DataType::Int64, "Int32 sum requires Int64 output");
            device_reduce<std::int64_t>("cub::DeviceReduce::Sum", n, widen,
                                        [](std::int64_t a, std::int64_t b) { return ops::detail::wrapping_add(a, b); },
                                        0, static_cast<std::int64_t*>(out), stream);
            return;
        case ReduceOp::Max:
            VNH_CONTRACT(output_dtype == DataType::Int32, "Int32 max requires Int32 output");
            device_reduce<std::int32_t>("cub::DeviceReduce::Max", n, [in](std::uint64_t k) { return in[k]; },
                                        IntegerMaximumOp{}, std::numeric_limits<std::int32_t>::min(),
                                        static_cast<std::int32_t*>(out), stream);
            return;
        case ReduceOp::Min:
            VNH_CONTRACT(output_dtype == DataType::Int32, "Int32 min requires Int32 output");
            device_reduce<std::int32_t>("cub::DeviceReduce::Min", n, [in](std::uint64_t k) { return in[k]; },
                                        IntegerMinimumOp{}, std::numeric_limits<std::int32_t>::max(),
                                        static_cast<std::int32_t*>(out), stream);
            return;
        case ReduceOp::Prod: {
            VNH_CONTRACT(output_dtype == DataType::Int64, "Int32 product requires Int64 output");
            // The product comes back to the host, which then writes it on the stream.
            PoolCudaBuffer product_buffer;
            product_buffer.allocate(sizeof(std::int64_t), stream, "tensor.reduce.int32_product");
            auto* device_product = static_cast<std::int64_t*>(product_buffer.get());
            const std::uint64_t chunks = ceil_div(n, kChunk);
            PoolCudaBuffer partial_buffer;
            partial_buffer.allocate(chunks * sizeof(std::int64_t), stream, "tensor.reduce.partials");
            auto* partials = static_cast<std::int64_t*>(partial_buffer.get());
            (void)cuda::launch_elements(
                chunks,
                [in, n, partials](std::uint64_t c) {
                    const std::uint64_t k1 = (c + 1) * kChunk < n ? (c + 1) * kChunk : n;
                    std::int64_t acc = 1;
                    for (std::uint64_t k = c * kChunk; k < k1; ++k)
                        acc = ops::detail::wrapping_mul<std::int64_t>(acc, in[k]);
                    partials[c] = acc;
                },
                stream, kTaskWork);
            (void)cuda::launch_elements(
                1,
                [partials, chunks, device_product](std::uint64_t) {
                    std::int64_t acc = 1;
                    for (std::uint64_t c = 0; c < chunks; ++c) acc = ops::detail::wrapping_mul(acc, partials[c]);
                    device_product[0] = acc;
                },
                stream, kTaskWork);
            std::int64_t host_product = 1;
            VNH_CUDA_CALL(stream, cuda::stream_synchronize(stream));
            VNH_CUDA_CALL(stream, cuda::memcpy(&host_product, device_product, sizeof(std::int64_t),
                                               cuda::MemcpyKind::DeviceToHost));
            init_scalar_gpu(static_cast<std::int64_t*>(out), host_product, stream);
            return;
        }
        default: VNH_CONTRACT(false, "Int32 reduction encountered an unsupported operation");
        }
        return;
    }
    bool flags[MAX_TENSOR_RANK] = {};
    for (std::uint64_t i = 0; i < num_axes; ++i) {
        VNH_CONTRACT(axes[i] >= 0 && axes[i] < static_cast<int>(rank), "Int32 reduction axis is out of range");
        flags[axes[i]] = true;
    }
    const MultiAxisGeometry g = multi_axis_geometry(shape, flags, rank);
    std::uint64_t outputs = 1;
    for (std::uint64_t d = 0; d < rank; ++d) {
        if (!flags[d]) outputs *= shape[d];
    }
    switch (op) {
    case ReduceOp::Sum:
        VNH_CONTRACT(output_dtype == DataType::Int64, "Int32 sum requires Int64 output");
        multi_axis_reduce_kernel(in, static_cast<std::int64_t*>(out), g, outputs, std::int64_t{0},
                                 [](std::int64_t a, std::int64_t b) { return ops::detail::wrapping_add(a, b); }, stream,
                                 "tensor.ops.multi_axis_reduce_sum");
        return;
    case ReduceOp::Prod:
        VNH_CONTRACT(output_dtype == DataType::Int64, "Int32 product requires Int64 output");
        multi_axis_reduce_kernel(in, static_cast<std::int64_t*>(out), g, outputs, std::int64_t{1},
                                 [](std::int64_t a, std::int64_t b) { return ops::detail::wrapping_mul(a, b); }, stream,
                                 "tensor.ops.multi_axis_reduce_prod");
        return;
    case ReduceOp::Max:
        VNH_CONTRACT(output_dtype == DataType::Int32, "Int32 max requires Int32 output");
        multi_axis_reduce_kernel(in, static_cast<std::int32_t*>(out), g, outputs,
                                 std::numeric_limits<std::int32_t>::min(), IntegerMaximumOp{}, stream,
                                 "tensor.ops.multi_axis_reduce_max");
        return;
    case ReduceOp::Min:
        VNH_CONTRACT(output_dtype == DataType::Int32, "Int32 min requires Int32 output");
        multi_axis_reduce_kernel(in, static_cast<std::int32_t*>(out), g, outputs,
                                 std::numeric_limits<std::int32_t>::max(), IntegerMinimumOp{}, stream,
                                 "tensor.ops.multi_axis_reduce_min");
        return;
    default: VNH_CONTRACT(false, "partial Int32 reduction encountered an unsupported operation");
    }
}

void launch_reduce_op_bool(const std::uint8_t* in, void* out, const std::uint64_t* shape, std::uint64_t rank,
                           const int* axes, std::uint64_t num_axes, bool /*keepdim*/, ReduceOp op,
                           DataType output_dtype, cuda::Stream stream) {
    const std::uint64_t n = product(shape, 0, rank);
    if (rank > 0 && n == 0) return;
    VNH_CONTRACT(op != ReduceOp::Mean, "mean requires a floating-point tensor");
    if (!is_full(rank, num_axes)) {
        VNH_CONTRACT(output_dtype == DataType::Bool, "partial Bool reduction requires Bool output");
        VNH_CONTRACT(op == ReduceOp::Any || op == ReduceOp::All, "partial Bool reduction supports only any and all");
        const auto [lo, hi] = std::minmax_element(axes, axes + num_axes);
        const std::uint64_t outer = product(shape, 0, static_cast<std::uint64_t>(*lo));
        const std::uint64_t reduce = product(shape, static_cast<std::uint64_t>(*lo), static_cast<std::uint64_t>(*hi) + 1);
        const std::uint64_t inner = product(shape, static_cast<std::uint64_t>(*hi) + 1, rank);
        auto* dst = static_cast<std::uint8_t*>(out);
        const std::uint8_t decisive = op == ReduceOp::Any ? 1 : 0;
        // One output per thread; the first decisive byte ends the walk.
        (void)cuda::launch_elements(
            outer * inner,
            [in, dst, reduce, inner, decisive](std::uint64_t k) {
                const std::uint64_t base = (k / inner) * reduce * inner + k % inner;
                std::uint8_t result = decisive == 1 ? 0 : 1;
                for (std::uint64_t r = 0; r < reduce; ++r) {
                    if ((in[base + r * inner] != 0 ? 1 : 0) == decisive) {
                        result = decisive;
                        break;
                    }
                }
                dst[k] = result;
            },
            stream);
        VNH_CUDA_LAUNCH_CHECK(stream, "tensor.ops.bool_reduce_axis");
        return;
    }
    const DataType expected_output_dtype =
        (op == ReduceOp::Any || op == ReduceOp::All) ? DataType::Bool : DataType::Int64;
    VNH_CONTRACT(output_dtype == expected_output_dtype, "Bool reduction output dtype does not match its operation");
    if (op > ReduceOp::All) VNH_CONTRACT(false, "Bool reduction encountered an unsupported operation");
    auto widen = [in](std::uint64_t k) { return BoolToInt64Op{}(in[k]); };
    if (op == ReduceOp::Sum) {
        device_reduce<std::int64_t>("cub::DeviceReduce::Sum", n, widen, [](std::int64_t a, std::int64_t b) { return a + b; },
                                    0, static_cast<std::int64_t*>(out), stream);
        return;
    }
    // Of bytes that are 0 or 1, the product equals the minimum.
    const bool is_max = op == ReduceOp::Max || op == ReduceOp::Any;
    PoolCudaBuffer result_buffer;
    result_buffer.allocate(sizeof(std::int64_t), stream, "tensor.bool_reduction_result");
    auto* d_temp_result = static_cast<std::int64_t*>(result_buffer.get());
    if (is_max) {
        device_reduce<std::int64_t>("cub::DeviceReduce::Max", n, widen, IntegerMaximumOp{},
                                    std::numeric_limits<std::int64_t>::min(), d_temp_result, stream);
    } else {
        device_reduce<std::int64_t>("cub::DeviceReduce::Min", n, widen, IntegerMinimumOp{},
                                    std::numeric_limits<std::int64_t>::max(), d_temp_result, stream);
    }
    if (op == ReduceOp::Any || op == ReduceOp::All) {
        auto* dst = static_cast<std::uint8_t*>(out);
        (void)cuda::launch_elements(1, [dst, d_temp_result](std::uint64_t) { dst[0] = d_temp_result[0] != 0 ? 1 : 0; },
                                    stream);
        return;
    }
    auto* d_out_int64 = static_cast<std::int64_t*>(out);
    VNH_CUDA_CALL_CONTEXT(stream, is_max ? "bool max reduction output copy" : "bool min reduction output copy",
                          cuda::memcpy_async(d_out_int64, d_temp_result, sizeof(std::int64_t),
                                             cuda::MemcpyKind::DeviceToDevice, stream));
}

void launch_reduce_op(const void* input, void* output, const std::uint64_t* shape, std::uint64_t rank, const int* axes,
                      std::uint64_t num_axes, bool keepdim, ReduceOp op, DataType input_dtype,
                      DataType output_dtype, cuda::Stream stream) {
    switch (input_dtype) {
    case DataType::Float32:
        VNH_CONTRACT(output_dtype == DataType::Float32, "Float32 reduction requires Float32 output");
        launch_reduce_op_float32(static_cast<const float*>(input), static_cast<float*>(output), shape, rank, axes,
                                 num_axes, keepdim, op, stream);
        return;
    case DataType::Float16:
        launch_reduce_op_float16(input, output, shape, rank, axes, num_axes, keepdim, op, output_dtype, stream);
        return;
    case DataType::Int32:
        launch_reduce_op_int32(static_cast<const std::int32_t*>(input), output, shape, rank, axes, num_axes, keepdim,
                               op, output_dtype, stream);
        return;
    case DataType::Bool:
        launch_reduce_op_bool(static_cast<const std::uint8_t*>(input), output, shape, rank, axes, num_axes, keepdim,
                              op, output_dtype, stream);
        return;
    case DataType::Int64:
    case DataType::UInt8:
    case DataType::UInt32: {
        const std::string message = fmt::format(
            "reduction unsupported for input dtype {} (supported: Float32, Float16 full-reduce, Int32, Bool)",
            dtype_name(input_dtype));
        VNH_CONTRACT(false, message);
        return;
    }
    }
    VNH_CONTRACT(false, "unsupported dtype reached exhaustive tensor dispatch");
}

} // namespace vnh::core::tensor_ops
