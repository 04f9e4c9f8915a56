#include "core/tensor/kernels/reduce_routes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/contract.hpp"
#include "core/cuda/runtime/host_device.hpp"
#include "core/cuda/runtime/launch.hpp"
#include "core/cuda_diagnostics.hpp"
#include "core/cuda_error.hpp"
#include "core/logger/logger.hpp"
#include "core/tensor/half.hpp"
#include "core/tensor/reduction_plan.hpp"
#include "core/tensor/tensor.hpp"
#include "core/tensor/tensor_shape.hpp"

namespace vnh::core::tensor_ops {

namespace {

thread_local ReducePathForTesting t_override = ReducePathForTesting::None;
thread_local ReducePathForTesting t_last = ReducePathForTesting::None;

// Reduced elements one task folds at most. Longer axes are split at fixed multiples of it
// and the partials combined in order, matching the general reduction loops bit for bit.
constexpr std::uint64_t kChunk = 4096;
// Neighbouring outputs folded together by one task of a strided walk.
constexpr std::uint64_t kLanes = 256;

constexpr float kInf = std::numeric_limits<float>::infinity();

// One device block per task on the stream.
template <class Task>
void run_tasks(cuda::Stream stream, std::uint64_t count, const Task& task, const char* tag) {
    std::uint64_t done = 0;
    while (done < count) {
        const std::uint64_t blocks = std::min<std::uint64_t>(count - done, cuda::max_grid_dim.x);
        cuda::LaunchConfig config{cuda::Dim3{static_cast<unsigned>(blocks)}, cuda::Dim3{256}, 0, stream};
        const std::uint64_t base = done;
        (void)cuda::launch_blocks(config, [task, base](const cuda::BlockContext& block) { task(base + block.linear_block); });
        VNH_CUDA_LAUNCH_CHECK(stream, tag);
        done += blocks;
    }
}

Tensor scratch(std::uint64_t bytes) {
    return Tensor::empty(TensorShape({std::max<std::uint64_t>(bytes, 1)}), Device::CUDA, DataType::UInt8, false);
}

// --- fold policies: identity, fold one element, join two partials in order, finish ----------

// Sums start from -0 so that a slice of -0 stays -0.
struct SumP {
    using In = float; using Acc = double; using Out = float;
    VNH_HOST_DEVICE Acc identity() const noexcept { return -0.0; }
    VNH_HOST_DEVICE Acc fold(Acc a, In x) const noexcept { return a + x; }
    VNH_HOST_DEVICE Acc combine(Acc a, Acc b) const noexcept { return a + b; }
    VNH_HOST_DEVICE Out finish(Acc a, std::uint64_t) const noexcept { return static_cast<float>(a); }
};
struct MeanP : SumP {
    VNH_HOST_DEVICE Out finish(Acc a, std::uint64_t n) const noexcept {
        return static_cast<float>(a / static_cast<double>(n));
    }
};
struct MaxP {
    using In = float; using Acc = float; using Out = float;
    VNH_HOST_DEVICE Acc identity() const noexcept { return -kInf; }
    VNH_HOST_DEVICE Acc fold(Acc a, In x) const noexcept { return reduce_max_combine(a, x); }
    VNH_HOST_DEVICE Acc combine(Acc a, Acc b) const noexcept { return reduce_max_combine(a, b); }
    VNH_HOST_DEVICE Out finish(Acc a, std::uint64_t) const noexcept { return a; }
};
struct MinP {
    using In = float; using Acc = float; using Out = float;
    VNH_HOST_DEVICE Acc identity() const noexcept { return kInf; }
    VNH_HOST_DEVICE Acc fold(Acc a, In x) const noexcept { return reduce_min_combine(a, x); }
    VNH_HOST_DEVICE Acc combine(Acc a, Acc b) const noexcept { return reduce_min_combine(a, b); }
    VNH_HOST_DEVICE Out finish(Acc a, std::uint64_t) const noexcept { return a; }
};
struct ProdP {
    using In = float; using Acc = double; using Out = float;
    VNH_HOST_DEVICE Acc identity() const noexcept { return 1.0; }
    VNH_HOST_DEVICE Acc fold(Acc a, In x) const noexcept { return a * x; }
    VNH_HOST_DEVICE Acc combine(Acc a, Acc b) const noexcept { return a * b; }
    VNH_HOST_DEVICE Out finish(Acc a, std::uint64_t) const noexcept { return static_cast<float>(a); }
};
template <class In, class Out>
struct IntSumP {
    using Acc = std::int64_t;
    VNH_HOST_DEVICE Acc identity() const noexcept { return 0; }
    VNH_HOST_DEVICE Acc fold(Acc a, In x) const noexcept {
        return static_cast<Acc>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(static_cast<Acc>(x)));
    }
    VNH_HOST_DEVICE Acc combine(Acc a, Acc b) const noexcept {
        return static_cast<Acc>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
    }
    VNH_HOST_DEVICE Out finish(Acc a, std::uint64_t) const noexcept { return static_cast<Out>(a); }
};
struct IntProdP {
    using Acc = std::int64_t;
    VNH_HOST_DEVICE Acc identity() const noexcept { return 1; }
    VNH_HOST_DEVICE Acc fold(Acc a, std::int32_t x) const noexcept {
        return static_cast<Acc>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(static_cast<Acc>(x)));
    }
    VNH_HOST_DEVICE Acc combine(Acc a, Acc b) const noexcept {
        return static_cast<Acc>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
    }
    VNH_HOST_DEVICE std::int64_t finish(Acc a, std::uint64_t) const noexcept { return a; }
};
template <bool IsMax>
struct IntExtremeP {
    using Acc = std::int32_t;
    VNH_HOST_DEVICE Acc identity() const noexcept {
        return IsMax ? std::numeric_limits<std::int32_t>::min() : std::numeric_limits<std::int32_t>::max();
    }
    VNH_HOST_DEVICE Acc fold(Acc a, std::int32_t x) const noexcept { return IsMax ? (x > a ? x : a) : (x < a ? x : a); }
    VNH_HOST_DEVICE Acc combine(Acc a, Acc b) const noexcept { return fold(a, b); }
    VNH_HOST_DEVICE std::int32_t finish(Acc a, std::uint64_t) const noexcept { return a; }
};
// Bool bytes: Any/Max is a maximum of 0/1, All/Min/Prod a minimum.
template <bool IsAny, class Out>
struct BoolTestP {
    using Acc = std::uint8_t;
    VNH_HOST_DEVICE Acc identity() const noexcept { return IsAny ? 0 : 1; }
    VNH_HOST_DEVICE Acc fold(Acc a, std::uint8_t x) const noexcept {
        const Acc b = x != 0 ? 1 : 0;
        return IsAny ? (a | b) : (a & b);
    }
    VNH_HOST_DEVICE Acc combine(Acc a, Acc b) const noexcept { return IsAny ? (a | b) : (a & b); }
    VNH_HOST_DEVICE Out finish(Acc a, std::uint64_t) const noexcept { return static_cast<Out>(a); }
};

// --- outer x reduce x inner walk --------------------------------------------------------------

// output[o*inner + i] folds input[(o*reduce + r)*inner + i] over r. With inner == 1 a task
// takes whole consecutive segments; otherwise up to kLanes neighbouring outputs of one o,
// walking r outermost so each pass reads contiguous memory.
template <class P, class In, class Out>
struct AxisTask {
    P policy;
    const In* in;
    Out* out;
    typename P::Acc* partials; // [output][chunk] when chunks > 1
    std::uint64_t outer, reduce, inner, chunks, groups_per_outer, segments_per_task, lanes_per_group;

    VNH_HOST_DEVICE void operator()(std::uint64_t task) const noexcept {
        const std::uint64_t chunk = task % chunks;
        const std::uint64_t group = task / chunks;
        const std::uint64_t r0 = chunk * kChunk;
        const std::uint64_t r1 = chunks == 1 ? reduce : (r0 + kChunk < reduce ? r0 + kChunk : reduce);
        if (inner == 1) {
            const std::uint64_t s0 = group * segments_per_task;
            const std::uint64_t s1 = s0 + segments_per_task < outer ? s0 + segments_per_task : outer;
            for (std::uint64_t s = s0; s < s1; ++s) {
                typename P::Acc acc = policy.identity();
                const In* row = in + s * reduce;
                for (std::uint64_t r = r0; r < r1; ++r) acc = policy.fold(acc, row[r]);
                store(s, chunk, acc);
            }
            return;
        }
        const std::uint64_t o = group / groups_per_outer;
        const std::uint64_t i0 = (group % groups_per_outer) * lanes_per_group;
        const std::uint64_t lanes = inner - i0 < lanes_per_group ? inner - i0 : lanes_per_group;
        typename P::Acc acc[kLanes];
        for (std::uint64_t j = 0; j < lanes; ++j) acc[j] = policy.identity();
        for (std::uint64_t r = r0; r < r1; ++r) {
            const In* row = in + (o * reduce + r) * inner + i0;
            for (std::uint64_t j = 0; j < lanes; ++j) acc[j] = policy.fold(acc[j], row[j]);
        }
        for (std::uint64_t j = 0; j < lanes; ++j) store(o * inner + i0 + j, chunk, acc[j]);
    }

    VNH_HOST_DEVICE void store(std::uint64_t index, std::uint64_t chunk, typename P::Acc acc) const noexcept {
        if (chunks == 1) {
            out[index] = policy.finish(acc, reduce);
        } else {
            partials[index * chunks + chunk] = acc;
        }
    }
};

template <class P, class Out>
struct JoinTask {
    P policy;
    const typename P::Acc* partials;
    Out* out;
    std::uint64_t chunks, reduce;
    VNH_HOST_DEVICE void operator()(std::uint64_t o) const noexcept {
        typename P::Acc acc = partials[o * chunks];
        for (std::uint64_t c = 1; c < chunks; ++c) acc = policy.combine(acc, partials[o * chunks + c]);
        out[o] = policy.finish(acc, reduce);
    }
};

template <class P, class In, class Out>
void reduce_axis(const P& policy, const In* in, Out* out, std::uint64_t outer, std::uint64_t reduce,
                 std::uint64_t inner, cuda::Stream stream, const char* tag) {
    if (outer == 0 || reduce == 0 || inner == 0) return;
    const std::uint64_t chunks = (reduce + kChunk - 1) / kChunk;
    // Narrower lane groups when there would be too few tasks to fill the pool; the width
    // does not change any output's fold order.
    std::uint64_t lanes = kLanes;
    while (lanes > 16 && outer * ((inner + lanes - 1) / lanes) * chunks < 64) lanes /= 2;
    const std::uint64_t groups_per_outer = (inner + lanes - 1) / lanes;
    const std::uint64_t segments_per_task = chunks == 1 ? std::max<std::uint64_t>(1, kChunk / reduce) : 1;
    const std::uint64_t groups =
        inner == 1 ? (outer + segments_per_task - 1) / segments_per_task : outer * groups_per_outer;
    const std::uint64_t outputs = outer * inner;
    Tensor partial_buffer;
    typename P::Acc* partials = nullptr;
    if (chunks > 1) {
        partial_buffer = scratch(outputs * chunks * sizeof(typename P::Acc));
        partials = reinterpret_cast<typename P::Acc*>(partial_buffer.ptr<unsigned char>());
    }
    run_tasks(stream, groups * chunks,
              AxisTask<P, In, Out>{policy, in, out, partials, outer, reduce, inner, chunks, groups_per_outer,
                                   segments_per_task, lanes},
              tag);
    if (chunks > 1) run_tasks(stream, outputs, JoinTask<P, Out>{policy, partials, out, chunks, reduce}, tag);
}

// Folds the whole array and joins the result into output[0] (which holds the identity or a
// running value).
template <class P>
void reduce_full_into(const P& policy, const float* in, float* out, std::uint64_t n, cuda::Stream stream,
                      const char* tag) {
    if (n == 0) return;
    const std::uint64_t chunks = (n + kChunk - 1) / kChunk;
    Tensor buffer = scratch(chunks * sizeof(typename P::Acc));
    auto* partials = reinterpret_cast<typename P::Acc*>(buffer.ptr<unsigned char>());
    run_tasks(stream, chunks,
              [policy, in, partials, n](std::uint64_t c) {
                  typename P::Acc acc = policy.identity();
                  const std::uint64_t end = (c + 1) * kChunk < n ? (c + 1) * kChunk : n;
                  for (std::uint64_t k = c * kChunk; k < end; ++k) acc = policy.fold(acc, in[k]);
                  partials[c] = acc;
              },
              tag);
    run_tasks(stream, 1,
              [policy, partials, out, chunks](std::uint64_t) {
                  typename P::Acc acc = partials[0];
                  for (std::uint64_t c = 1; c < chunks; ++c) acc = policy.combine(acc, partials[c]);
                  out[0] = static_cast<float>(policy.combine(static_cast<typename P::Acc>(out[0]), acc));
              },
              tag);
}

// Any fold over the reduced coordinates of a row-major array, one output per kept index.
struct Geometry {
    std::uint64_t kept_sizes[MAX_TENSOR_RANK] = {};
    std::uint64_t kept_strides[MAX_TENSOR_RANK] = {};
    std::uint64_t red_sizes[MAX_TENSOR_RANK] = {};
    std::uint64_t red_strides[MAX_TENSOR_RANK] = {};
    int kept_rank = 0;
    int red_rank = 0;
    std::uint64_t outputs = 1;
    std::uint64_t reduce = 1;
};

Geometry make_geometry(const std::uint64_t* shape, std::uint64_t rank, const std::vector<bool>& reduced) {
    Geometry g;
    std::uint64_t stride = 1;
    std::uint64_t strides[MAX_TENSOR_RANK] = {};
    for (std::uint64_t d = rank; d-- > 0;) {
        strides[d] = stride;
        stride *= shape[d];
    }
    for (std::uint64_t d = 0; d < rank; ++d) {
        if (reduced[d]) {
            g.red_sizes[g.red_rank] = shape[d];
            g.red_strides[g.red_rank++] = strides[d];
            g.reduce *= shape[d];
        } else {
            g.kept_sizes[g.kept_rank] = shape[d];
            g.kept_strides[g.kept_rank++] = strides[d];
            g.outputs *= shape[d];
        }
    }
    return g;
}

template <class P, class In, class Out>
void reduce_generic(const P& policy, const In* in, Out* out, const Geometry& g, cuda::Stream stream,
                    const char* tag) {
    if (g.outputs == 0) return;
    (void)cuda::launch_elements(
        g.outputs,
        [policy, in, out, g](std::uint64_t k) {
            std::uint64_t base = 0;
            std::uint64_t rem = k;
            for (int d = g.kept_rank - 1; d >= 0; --d) {
                base += (rem % g.kept_sizes[d]) * g.kept_strides[d];
                rem /= g.kept_sizes[d];
            }
            typename P::Acc acc = policy.identity();
            for (std::uint64_t r = 0; r < g.reduce; ++r) {
                std::uint64_t offset = base;
                std::uint64_t q = r;
                for (int d = g.red_rank - 1; d >= 0; --d) {
                    offset += (q % g.red_sizes[d]) * g.red_strides[d];
                    q /= g.red_sizes[d];
                }
                acc = policy.fold(acc, in[offset]);
            }
            out[k] = policy.finish(acc, g.reduce);
        },
        stream);
    VNH_CUDA_LAUNCH_CHECK(stream, tag);
}

template <class Fn>
void with_float_policy(ReduceOp op, const char* message, Fn&& fn) {
    switch (op) {
    case ReduceOp::Sum: fn(SumP{}); break;
    case ReduceOp::Mean: fn(MeanP{}); break;
    case ReduceOp::Max: fn(MaxP{}); break;
    case ReduceOp::Min: fn(MinP{}); break;
    case ReduceOp::Prod: fn(ProdP{}); break;
    default: VNH_CONTRACT(false, message);
    }
}

const char* op_suffix(ReduceOp op) {
    switch (op) {
    case ReduceOp::Sum: return "sum";
    case ReduceOp::Mean: return "mean";
    case ReduceOp::Max: return "max";
    case ReduceOp::Min: return "min";
    default: return "prod";
    }
}

std::uint64_t product(const std::uint64_t* shape, std::uint64_t first, std::uint64_t last) {
    std::uint64_t p = 1;
    for (std::uint64_t d = first; d < last; ++d) p *= shape[d];
    return p;
}

// Float32 worker.
void reduce_float32(const float* in, float* out, const std::uint64_t* shape, std::uint64_t rank, const int* axes,
                    std::uint64_t num_axes, ReduceOp op, cuda::Stream stream) {
    const std::uint64_t n = product(shape, 0, rank);
    if (rank > 0 && n == 0) return;
    if (num_axes == 0 || num_axes == rank) {
        with_float_policy(op, "full Float32 reduction encountered an unsupported operation", [&](auto policy) {
            const float identity = static_cast<float>(policy.identity());
            (void)cuda::launch_elements(1, [out, identity](std::uint64_t) { out[0] = identity; }, stream);
            VNH_CUDA_LAUNCH_CHECK(stream, "tensor.reduce.identity");
            reduce_full_into(policy, in, out, n, stream, "tensor.reduce.full");
            if (op == ReduceOp::Mean) {
                const float scale = 1.0f / static_cast<float>(n);
                (void)cuda::launch_elements(1, [out, scale](std::uint64_t) { out[0] *= scale; }, stream);
                VNH_CUDA_LAUNCH_CHECK(stream, "tensor.ops.scale_scalar");
            }
        });
        return;
    }
    std::vector<int> sorted(axes, axes + num_axes);
    std::sort(sorted.begin(), sorted.end());
    bool adjacent = true;
    for (std::size_t i = 1; i < sorted.size(); ++i) adjacent = adjacent && sorted[i] == sorted[i - 1] + 1;
    if (adjacent) {
        const auto lo = static_cast<std::uint64_t>(sorted.front());
        const auto hi = static_cast<std::uint64_t>(sorted.back());
        const std::uint64_t outer = product(shape, 0, lo);
        const std::uint64_t reduce = product(shape, lo, hi + 1);
        const std::uint64_t inner = product(shape, hi + 1, rank);
        if (inner == 1 && should_use_warp_reduce(n, outer)) {
            VNH_LOG_DEBUG("[REDUCE] Using warp segmented reduce: outer={} reduce={} inner=1", outer, reduce);
            launch_warp_segmented_reduce(in, out, outer, reduce, op, stream);
        } else {
            VNH_LOG_DEBUG("[REDUCE] Using warp STRIDED reduce: outer={} reduce={} inner={}", outer, reduce, inner);
            launch_warp_multi_axis_reduce(in, out, outer, reduce, inner, op, stream);
        }
        return;
    }
    std::vector<bool> reduced(rank, false);
    for (std::uint64_t i = 0; i < num_axes; ++i) reduced[static_cast<std::size_t>(axes[i])] = true;
    const Geometry g = make_geometry(shape, rank, reduced);
    with_float_policy(op, "generic Float32 reduction encountered an unsupported operation", [&](auto policy) {
        reduce_generic(policy, in, out, g, stream, "tensor.ops.multi_axis_reduce");
    });
}

bool is_full(std::uint64_t rank, std::uint64_t num_axes) { return num_axes == 0 || num_axes == rank; }

void reduce_float16(const half* in, void* out, const std::uint64_t* shape, std::uint64_t rank, const int* axes,
                    std::uint64_t num_axes, ReduceOp op, DataType output_dtype, cuda::Stream stream) {
    const std::uint64_t n = product(shape, 0, rank);
    if (rank > 0 && n == 0) return;
    VNH_CONTRACT(is_full(rank, num_axes),
                 "Float16 partial-axis reductions are not yet implemented (only full reduce to scalar is supported; "
                 "use .to(Float32) for segmented Float16 reduce)");
    VNH_CONTRACT(output_dtype == DataType::Float16 || output_dtype == DataType::Float32,
                 "Float16 reduction requires Float16 or Float32 output");
    VNH_CONTRACT(op == ReduceOp::Sum || op == ReduceOp::Mean || op == ReduceOp::Max || op == ReduceOp::Min ||
                     op == ReduceOp::Prod,
                 "Float16 reduction supports only sum/mean/max/min/prod");
    Tensor widened = scratch(n * sizeof(float));
    float* f32 = reinterpret_cast<float*>(widened.ptr<unsigned char>());
    (void)cuda::launch_elements(n, [in, f32](std::uint64_t i) { f32[i] = static_cast<float>(in[i]); }, stream);
    VNH_CUDA_LAUNCH_CHECK(stream, "tensor.ops.half_to_float");
    const std::uint64_t flat[1] = {n};
    if (output_dtype == DataType::Float32) {
        reduce_float32(f32, static_cast<float*>(out), flat, 1, axes, 0, op, stream);
        return;
    }
    Tensor single = scratch(sizeof(float));
    float* result = reinterpret_cast<float*>(single.ptr<unsigned char>());
    reduce_float32(f32, result, flat, 1, axes, 0, op, stream);
    half* dst = static_cast<half*>(out);
    (void)cuda::launch_elements(1, [dst, result](std::uint64_t) { dst[0] = half(result[0]); }, stream);
    VNH_CUDA_LAUNCH_CHECK(stream, "tensor.ops.half_reduce_store");
}

void reduce_int32(const std::int32_t* in, void* out, const std::uint64_t* shape, std::uint64_t rank, const int* axes,
                  std::uint64_t num_axes, ReduceOp op, DataType output_dtype, cuda::Stream stream) {
    const std::uint64_t n = product(shape, 0, rank);
    if (rank > 0 && n == 0) return;
    VNH_CONTRACT(rank <= MAX_TENSOR_RANK, "Int32 reduction rank exceeds MAX_TENSOR_RANK");
    std::vector<bool> reduced(rank, is_full(rank, num_axes));
    if (!is_full(rank, num_axes)) {
        for (std::uint64_t i = 0; i < num_axes; ++i) {
            VNH_CONTRACT(axes[i] >= 0 && axes[i] < static_cast<int>(rank), "Int32 reduction axis is out of range");
            reduced[static_cast<std::size_t>(axes[i])] = true;
        }
    }
    const Geometry g = make_geometry(shape, rank, reduced);
    switch (op) {
    case ReduceOp::Sum:
        VNH_CONTRACT(output_dtype == DataType::Int64, "Int32 sum requires Int64 output");
        reduce_generic(IntSumP<std::int32_t, std::int64_t>{}, in, static_cast<std::int64_t*>(out), g, stream,
                       "tensor.ops.multi_axis_reduce_sum");
        break;
    case ReduceOp::Prod:
        VNH_CONTRACT(output_dtype == DataType::Int64, "Int32 product requires Int64 output");
        reduce_generic(IntProdP{}, in, static_cast<std::int64_t*>(out), g, stream, "tensor.ops.multi_axis_reduce_prod");
        break;
    case ReduceOp::Max:
        VNH_CONTRACT(output_dtype == DataType::Int32, "Int32 max requires Int32 output");
        reduce_generic(IntExtremeP<true>{}, in, static_cast<std::int32_t*>(out), g, stream,
                       "tensor.ops.multi_axis_reduce_max");
        break;
    case ReduceOp::Min:
        VNH_CONTRACT(output_dtype == DataType::Int32, "Int32 min requires Int32 output");
        reduce_generic(IntExtremeP<false>{}, in, static_cast<std::int32_t*>(out), g, stream,
                       "tensor.ops.multi_axis_reduce_min");
        break;
    default:
        if (is_full(rank, num_axes)) {
            VNH_CONTRACT(false, "Int32 reduction encountered an unsupported operation");
        }
        VNH_CONTRACT(false, "partial Int32 reduction encountered an unsupported operation");
    }
}

void reduce_bool(const std::uint8_t* in, void* out, const std::uint64_t* shape, std::uint64_t rank, const int* axes,
                 std::uint64_t num_axes, ReduceOp op, DataType output_dtype, cuda::Stream stream) {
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
        if (op == ReduceOp::Any) {
            reduce_axis(BoolTestP<true, std::uint8_t>{}, in, dst, outer, reduce, inner, stream, "tensor.ops.bool_reduce_axis");
        } else {
            reduce_axis(BoolTestP<false, std::uint8_t>{}, in, dst, outer, reduce, inner, stream, "tensor.ops.bool_reduce_axis");
        }
        return;
    }
    VNH_CONTRACT(op <= ReduceOp::All, "Bool reduction encountered an unsupported operation");
    const DataType expected = (op == ReduceOp::Any || op == ReduceOp::All) ? DataType::Bool : DataType::Int64;
    VNH_CONTRACT(output_dtype == expected, "Bool reduction output dtype does not match its operation");
    switch (op) {
    case ReduceOp::Sum:
        reduce_axis(IntSumP<std::uint8_t, std::int64_t>{}, in, static_cast<std::int64_t*>(out), 1, n, 1, stream,
                    "tensor.ops.bool_reduce");
        break;
    case ReduceOp::Max:
        reduce_axis(BoolTestP<true, std::int64_t>{}, in, static_cast<std::int64_t*>(out), 1, n, 1, stream,
                    "tensor.ops.bool_reduce");
        break;
    case ReduceOp::Any:
        reduce_axis(BoolTestP<true, std::uint8_t>{}, in, static_cast<std::uint8_t*>(out), 1, n, 1, stream,
                    "tensor.ops.bool_reduce");
        break;
    case ReduceOp::All:
        reduce_axis(BoolTestP<false, std::uint8_t>{}, in, static_cast<std::uint8_t*>(out), 1, n, 1, stream,
                    "tensor.ops.bool_reduce");
        break;
    default: // Min and Prod of 0/1 bytes are their minimum
        reduce_axis(BoolTestP<false, std::int64_t>{}, in, static_cast<std::int64_t*>(out), 1, n, 1, stream,
                    "tensor.ops.bool_reduce");
        break;
    }
}

} // namespace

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

void launch_strided_reduce_fast(const float* input, float* output, std::uint64_t outer, std::uint64_t reduce,
                                std::uint64_t inner, ReduceOp op, cuda::Stream stream) {
    if (outer == 0 || reduce == 0 || inner == 0) return;
    switch (op) {
    case ReduceOp::Sum: reduce_axis(SumP{}, input, output, outer, reduce, inner, stream, "tensor.warp_reduce.strided_fast_sum"); break;
    case ReduceOp::Mean: reduce_axis(MeanP{}, input, output, outer, reduce, inner, stream, "tensor.warp_reduce.strided_fast_mean"); break;
    case ReduceOp::Max: reduce_axis(MaxP{}, input, output, outer, reduce, inner, stream, "tensor.warp_reduce.strided_fast_max"); break;
    case ReduceOp::Min: reduce_axis(MinP{}, input, output, outer, reduce, inner, stream, "tensor.warp_reduce.strided_fast_min"); break;
    default: launch_warp_strided_reduce(input, output, outer, reduce, inner, op, stream); break;
    }
}

void launch_column_reduce(const float* input, float* output, std::uint64_t rows, std::uint64_t cols, ReduceOp op,
                          cuda::Stream stream) {
    if (op != ReduceOp::Sum && op != ReduceOp::Mean && op != ReduceOp::Max && op != ReduceOp::Min) {
        VNH_CONTRACT(false, "column reduction encountered an unsupported operation");
    }
    if (rows == 0 || cols == 0) return;
    const char* tag = (op == ReduceOp::Max || op == ReduceOp::Min) ? "tensor.warp_reduce.column_min_max"
                                                                     : "tensor.warp_reduce.column_sum";
    with_float_policy(op, "column reduction encountered an unsupported operation",
                      [&](auto policy) { reduce_axis(policy, input, output, 1, rows, cols, stream, tag); });
}

void launch_warp_reduce_full(const float* input, float* output, std::uint64_t n, ReduceOp op, cuda::Stream stream) {
    if (n == 0) return;
    // Mean leaves the plain sum: the caller scales it.
    const ReduceOp fold = op == ReduceOp::Mean ? ReduceOp::Sum : op;
    with_float_policy(fold, "full warp reduction encountered an unsupported operation", [&](auto policy) {
        const std::string tag = fmt::format("tensor.warp_reduce.{}", op == ReduceOp::Mean ? "sum" : op_suffix(op));
        reduce_full_into(policy, input, output, n, stream, tag.c_str());
    });
}

void launch_warp_segmented_reduce(const float* input, float* output, std::uint64_t segments,
                                  std::uint64_t segment_size, ReduceOp op, cuda::Stream stream) {
    if (segments == 0 || segment_size == 0) return;
    const char* family = segment_size < 32 ? "tiny_segment_" : segment_size <= 2048 ? "medium_segment_" : "segmented_";
    const char* message = segment_size < 32     ? "tiny segmented reduction encountered an unsupported operation"
                          : segment_size <= 2048 ? "medium segmented reduction encountered an unsupported operation"
                                                 : "segmented reduction encountered an unsupported operation";
    with_float_policy(op, message, [&](auto policy) {
        const std::string tag = fmt::format("tensor.warp_reduce.{}{}", family, op_suffix(op));
        reduce_axis(policy, input, output, segments, segment_size, 1, stream, tag.c_str());
    });
}

void launch_warp_strided_reduce(const float* input, float* output, std::uint64_t outer, std::uint64_t reduce,
                                std::uint64_t inner, ReduceOp op, cuda::Stream stream) {
    if (outer == 0 || reduce == 0 || inner == 0) return;
    with_float_policy(op, "warp strided reduction encountered an unsupported operation", [&](auto policy) {
        const std::string tag = fmt::format("tensor.warp_reduce.strided_{}", op_suffix(op));
        reduce_axis(policy, input, output, outer, reduce, inner, stream, tag.c_str());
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

namespace {

// Fixed chunks of the array, partials joined in order into result[0].
template <class Acc, class Out, class Element>
void scalar_fold(std::uint64_t n, Out* result, cuda::Stream stream, const char* tag, const Element& element) {
    const std::uint64_t chunks = (n + kChunk - 1) / kChunk;
    Tensor buffer = scratch(chunks * sizeof(Acc));
    auto* partials = reinterpret_cast<Acc*>(buffer.ptr<unsigned char>());
    run_tasks(stream, chunks,
              [element, partials, n](std::uint64_t c) {
                  Acc acc{};
                  const std::uint64_t end = (c + 1) * kChunk < n ? (c + 1) * kChunk : n;
                  for (std::uint64_t k = c * kChunk; k < end; ++k) acc = element(acc, k);
                  partials[c] = acc;
              },
              tag);
    run_tasks(stream, 1,
              [partials, result, chunks](std::uint64_t) {
                  Acc acc{};
                  for (std::uint64_t c = 0; c < chunks; ++c) acc += partials[c];
                  result[0] = static_cast<Out>(acc);
              },
              tag);
}

} // namespace

void launch_dot_product(const float* a, const float* b, float* result, std::uint64_t n, cuda::Stream stream) {
    if (n == 0) {
        VNH_CUDA_CALL(stream, cuda::memset_async(result, 0, sizeof(float), stream));
        return;
    }
    scalar_fold<float>(n, result, stream, n < 100000 ? "tensor.dot.dot_small" : "tensor.dot.dot_stage1",
                       [a, b](float acc, std::uint64_t k) { return std::fma(a[k], b[k], acc); });
}

// Counts are integers all the way: a float accumulator would stop counting at 2^24.
void launch_count_nonzero_scalar_float(const float* input, std::uint64_t* result, std::uint64_t n,
                                       cuda::Stream stream) {
    if (n == 0) {
        VNH_CUDA_CALL(stream, cuda::memset_async(result, 0, sizeof(std::uint64_t), stream));
        return;
    }
    scalar_fold<std::uint64_t>(n, result, stream,
                               n < 100000 ? "tensor.dot.count_nonzero_float_small"
                                          : "tensor.dot.count_nonzero_float_stage1",
                               [input](std::uint64_t acc, std::uint64_t k) { return acc + (input[k] != 0.0f ? 1u : 0u); });
}

void launch_count_nonzero_scalar_bool(const std::uint8_t* input, std::uint64_t* result, std::uint64_t n,
                                      cuda::Stream stream) {
    if (n == 0) {
        VNH_CUDA_CALL(stream, cuda::memset_async(result, 0, sizeof(std::uint64_t), stream));
        return;
    }
    scalar_fold<std::uint64_t>(n, result, stream,
                               n < 100000 ? "tensor.dot.count_nonzero_bool_small"
                                          : "tensor.dot.count_nonzero_bool_stage1",
                               [input](std::uint64_t acc, std::uint64_t k) { return acc + (input[k] != 0 ? 1u : 0u); });
}

void launch_reduce_op(const void* input, void* output, const std::uint64_t* shape, std::uint64_t rank, const int* axes,
                      std::uint64_t num_axes, bool /*keepdim*/, ReduceOp op, DataType input_dtype,
                      DataType output_dtype, cuda::Stream stream) {
    switch (input_dtype) {
    case DataType::Float32:
        VNH_CONTRACT(output_dtype == DataType::Float32, "Float32 reduction requires Float32 output");
        reduce_float32(static_cast<const float*>(input), static_cast<float*>(output), shape, rank, axes, num_axes, op,
                       stream);
        return;
    case DataType::Float16:
        reduce_float16(static_cast<const half*>(input), output, shape, rank, axes, num_axes, op, output_dtype, stream);
        return;
    case DataType::Int32:
        reduce_int32(static_cast<const std::int32_t*>(input), output, shape, rank, axes, num_axes, op, output_dtype,
                     stream);
        return;
    case DataType::Bool:
        reduce_bool(static_cast<const std::uint8_t*>(input), output, shape, rank, axes, num_axes, op, output_dtype,
                    stream);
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
