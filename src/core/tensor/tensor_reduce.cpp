// Reductions of tensors: the generic reduction, its members and scalar forms, norms,
// extreme values with their positions, running sums, closeness and finiteness tests,
// normalisation and multinomial sampling.
//
// Every reduction is cut into tasks by the shapes alone (never by the thread count): a
// task folds a fixed run of one output's slice, and partial results are combined in
// task order, so a reduction gives the same bits on every run. The host loops accumulate
// Float32 sums and means in double; the device paths use their kernels' accumulators
// (mostly float), so the two devices agree closely rather than bit for bit.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/contract.hpp"
#include "core/cuda/runtime/launch.hpp"
#include "core/cuda_breadcrumbs.hpp"
#include "core/cuda_diagnostics.hpp"
#include "core/cuda_error.hpp"
#include "core/cuda/cuda_stream_guard.hpp"
#include "core/tensor/element_ops.hpp"
#include "core/tensor/host_reduce_loops.hpp"
#include "core/tensor/kernels/reduce_routes.hpp"
#include "core/tensor/kernels/transform_reduce.hpp"
#include "core/tensor/lazy/lazy_executor.hpp"
#include "core/tensor/lazy/lazy_ir.hpp"
#include "core/tensor/reduction_plan.hpp"
#include "core/tensor/tensor.hpp"
#include "core/tensor/tensor_contract.hpp"
#include "core/tensor/tensor_internals.hpp"
#include "core/tensor/tensor_streams.hpp"

namespace vnh::core {

namespace {

// Elements one task folds at most; partial results of longer slices are combined in order.
constexpr std::uint64_t kReduceChunk = 4096;

// Items [first, last) of `total` that task `task` takes when each task takes `per_task`.
struct TaskRun {
    std::uint64_t first;
    std::uint64_t last;
};

VNH_HOST_DEVICE inline TaskRun task_run(std::uint64_t task, std::uint64_t per_task, std::uint64_t total) noexcept {
    const std::uint64_t first = task * per_task;
    return {first, first + per_task < total ? first + per_task : total};
}

// Where the elements of each output slice lie: kept dimensions give the output index,
// reduced dimensions the position within the slice. Strides count elements.
struct ReduceGeometry {
    std::uint64_t out_count = 1;
    std::uint64_t reduce_count = 1;
    int kept_rank = 0;
    int red_rank = 0;
    std::uint64_t kept_sizes[MAX_TENSOR_RANK] = {};
    std::uint64_t kept_strides[MAX_TENSOR_RANK] = {};
    std::uint64_t red_sizes[MAX_TENSOR_RANK] = {};
    std::uint64_t red_strides[MAX_TENSOR_RANK] = {};

    VNH_HOST_DEVICE std::uint64_t base_offset(std::uint64_t out_index) const noexcept {
        std::uint64_t offset = 0;
        for (int d = kept_rank - 1; d >= 0; --d) {
            offset += (out_index % kept_sizes[d]) * kept_strides[d];
            out_index /= kept_sizes[d];
        }
        return offset;
    }
};

ReduceGeometry make_geometry(const TensorShape& shape, const RankedDims& strides, const std::vector<int>& axes) {
    ReduceGeometry g;
    std::vector<bool> reduced(shape.rank(), false);
    for (const int axis : axes) reduced[static_cast<std::size_t>(axis)] = true;
    for (std::size_t d = 0; d < shape.rank(); ++d) {
        if (reduced[d]) {
            g.red_sizes[g.red_rank] = shape[d];
            g.red_strides[g.red_rank] = strides[d];
            ++g.red_rank;
            g.reduce_count *= shape[d];
        } else {
            g.kept_sizes[g.kept_rank] = shape[d];
            g.kept_strides[g.kept_rank] = strides[d];
            ++g.kept_rank;
            g.out_count *= shape[d];
        }
    }
    return g;
}

// The whole of a dense array as one slice.
ReduceGeometry flat_geometry(std::uint64_t count) {
    ReduceGeometry g;
    g.reduce_count = count;
    g.red_rank = 1;
    g.red_sizes[0] = count;
    g.red_strides[0] = 1;
    return g;
}

// Walks the reduced positions of a slice in order, keeping the offset they add.
struct ReduceCursor {
    std::uint64_t digits[MAX_TENSOR_RANK] = {};
    std::uint64_t offset = 0;

    VNH_HOST_DEVICE ReduceCursor(const ReduceGeometry& g, std::uint64_t position) noexcept {
        for (int d = g.red_rank - 1; d >= 0; --d) {
            digits[d] = position % g.red_sizes[d];
            position /= g.red_sizes[d];
            offset += digits[d] * g.red_strides[d];
        }
    }

    VNH_HOST_DEVICE void advance(const ReduceGeometry& g) noexcept {
        int d = g.red_rank - 1;
        ++digits[d];
        offset += g.red_strides[d];
        while (digits[d] == g.red_sizes[d] && d > 0) {
            offset -= digits[d] * g.red_strides[d];
            digits[d] = 0;
            --d;
            ++digits[d];
            offset += g.red_strides[d];
        }
    }
};

// Folds elements [begin, end) of output `o`'s slice (begin < end).
template <class Policy>
VNH_HOST_DEVICE typename Policy::Acc fold_range(const Policy& policy, const ReduceGeometry& g,
                                                const typename Policy::In* in, std::uint64_t o, std::uint64_t begin,
                                                std::uint64_t end) noexcept {
    const std::uint64_t base = g.base_offset(o);
    ReduceCursor cursor(g, begin);
    typename Policy::Acc acc = policy.init(in[base + cursor.offset], o);
    for (std::uint64_t r = begin + 1; r < end; ++r) {
        cursor.advance(g);
        acc = policy.fold(acc, in[base + cursor.offset], o);
    }
    return acc;
}

// The work of one task: whole slices of a run of outputs, or one chunk of one slice.
template <class Policy>
struct ReduceTask {
    Policy policy;
    ReduceGeometry g;
    const typename Policy::In* in;
    typename Policy::Out* out;
    typename Policy::Acc* partials;
    std::uint64_t chunks;
    std::uint64_t outputs_per_task;

    VNH_HOST_DEVICE void operator()(std::uint64_t task) const noexcept {
        if (chunks == 1) {
            const auto [first, last] = task_run(task, outputs_per_task, g.out_count);
            for (std::uint64_t o = first; o < last; ++o) {
                out[o] = policy.finish(fold_range(policy, g, in, o, 0, g.reduce_count), g.reduce_count);
            }
            return;
        }
        const std::uint64_t o = task / chunks;
        const auto [begin, end] = task_run(task % chunks, kReduceChunk, g.reduce_count);
        partials[task] = fold_range(policy, g, in, o, begin, end);
    }
};

template <class Policy>
struct CombineTask {
    Policy policy;
    const typename Policy::Acc* partials;
    typename Policy::Out* out;
    std::uint64_t chunks;
    std::uint64_t reduce_count;

    VNH_HOST_DEVICE void operator()(std::uint64_t o) const noexcept {
        typename Policy::Acc acc = partials[o * chunks];
        for (std::uint64_t c = 1; c < chunks; ++c) acc = policy.combine(acc, partials[o * chunks + c]);
        out[o] = policy.finish(acc, reduce_count);
    }
};

// Runs `count` tasks: one device block per task on CUDA, a host loop on the CPU.
template <class Task>
void run_tasks(Device device, cuda::Stream stream, std::uint64_t count, const Task& task, const char* tag) {
    if (count == 0) return;
    if (device == Device::CUDA) {
        std::uint64_t done = 0;
        while (done < count) {
            // Grids are limited in x; large task counts go in several launches.
            const std::uint64_t blocks = std::min<std::uint64_t>(count - done, cuda::max_grid_dim.x);
            cuda::LaunchConfig config{cuda::Dim3{static_cast<unsigned>(blocks)}, cuda::Dim3{256}, 0, stream};
            const std::uint64_t base = done;
            (void)cuda::launch_blocks(config,
                                      [task, base](const cuda::BlockContext& block) { task(base + block.linear_block); });
            VNH_CUDA_LAUNCH_CHECK(stream, tag);
            done += blocks;
        }
        return;
    }
    if (count == 1) {
        task(0);
        return;
    }
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, count, 1),
                      [&task](const tbb::blocked_range<std::uint64_t>& r) {
                          for (std::uint64_t t = r.begin(); t < r.end(); ++t) task(t);
                      });
}

// Scratch memory on the reduction's device (and, on CUDA, the current stream).
Tensor scratch_bytes(Device device, std::uint64_t bytes) {
    return Tensor::empty(TensorShape({bytes}), device, DataType::UInt8, false);
}

// Outputs folded side by side by one blocked task.
constexpr std::uint64_t kOutputBlock = 64;

// Outputs that lie next to each other in memory are folded together, one reduced position
// at a time, so a pass over the input reads whole cache lines. Each output still folds its
// own elements in the order ReduceTask does, so the bits are the same.
template <class Policy>
struct BlockedReduceTask {
    Policy policy;
    ReduceGeometry g;
    const typename Policy::In* in;
    typename Policy::Out* out;
    typename Policy::Acc* partials;
    std::uint64_t chunks;
    std::uint64_t blocks_per_task;

    VNH_HOST_DEVICE void operator()(std::uint64_t task) const noexcept {
        if (chunks == 1) {
            const std::uint64_t block_count = (g.out_count + kOutputBlock - 1) / kOutputBlock;
            const auto [first, last] = task_run(task, blocks_per_task, block_count);
            for (std::uint64_t b = first; b < last; ++b) fold_block(b, 0, g.reduce_count, 0);
            return;
        }
        const std::uint64_t c = task % chunks;
        const auto [begin, end] = task_run(c, kReduceChunk, g.reduce_count);
        fold_block(task / chunks, begin, end, c);
    }

    VNH_HOST_DEVICE void fold_block(std::uint64_t block, std::uint64_t begin, std::uint64_t end,
                                    std::uint64_t chunk) const noexcept {
        const std::uint64_t o0 = block * kOutputBlock;
        const std::uint64_t n = g.out_count - o0 < kOutputBlock ? g.out_count - o0 : kOutputBlock;
        std::uint64_t base[kOutputBlock];
        typename Policy::Acc acc[kOutputBlock];
        ReduceCursor cursor(g, begin);
        for (std::uint64_t j = 0; j < n; ++j) {
            base[j] = g.base_offset(o0 + j);
            acc[j] = policy.init(in[base[j] + cursor.offset], o0 + j);
        }
        for (std::uint64_t r = begin + 1; r < end; ++r) {
            cursor.advance(g);
            for (std::uint64_t j = 0; j < n; ++j) acc[j] = policy.fold(acc[j], in[base[j] + cursor.offset], o0 + j);
        }
        for (std::uint64_t j = 0; j < n; ++j) {
            if (chunks == 1) {
                out[o0 + j] = policy.finish(acc[j], g.reduce_count);
            } else {
                partials[(o0 + j) * chunks + chunk] = acc[j];
            }
        }
    }
};

// Whether neighbouring outputs are closer in memory than neighbouring slice elements.
bool outputs_are_innermost(const ReduceGeometry& g) {
    if (g.out_count < 2 || g.red_rank == 0) return false;
    std::uint64_t kept = UINT64_MAX;
    std::uint64_t reduced = UINT64_MAX;
    for (int d = 0; d < g.kept_rank; ++d) {
        if (g.kept_sizes[d] > 1) kept = std::min(kept, g.kept_strides[d]);
    }
    for (int d = 0; d < g.red_rank; ++d) {
        if (g.red_sizes[d] > 1) reduced = std::min(reduced, g.red_strides[d]);
    }
    return kept < reduced;
}

template <class Policy>
void run_reduction(const Policy& policy, const ReduceGeometry& g, const typename Policy::In* in,
                   typename Policy::Out* out, Device device, cuda::Stream stream) {
    if (g.out_count == 0) return;
    using Acc = typename Policy::Acc;
    const std::uint64_t per_slice = g.reduce_count == 0 ? 1 : g.reduce_count;
    const std::uint64_t chunks = per_slice > kReduceChunk ? (per_slice + kReduceChunk - 1) / kReduceChunk : 1;
    const bool blocked = outputs_are_innermost(g);
    const std::uint64_t block_count = (g.out_count + kOutputBlock - 1) / kOutputBlock;
    if (chunks == 1) {
        if (blocked) {
            const std::uint64_t blocks_per_task = std::max<std::uint64_t>(1, kReduceChunk / (per_slice * kOutputBlock));
            const std::uint64_t tasks = (block_count + blocks_per_task - 1) / blocks_per_task;
            run_tasks(device, stream, tasks,
                      BlockedReduceTask<Policy>{policy, g, in, out, nullptr, 1, blocks_per_task}, "tensor.reduce");
            return;
        }
        const std::uint64_t outputs_per_task = std::max<std::uint64_t>(1, kReduceChunk / per_slice);
        const std::uint64_t tasks = (g.out_count + outputs_per_task - 1) / outputs_per_task;
        run_tasks(device, stream, tasks, ReduceTask<Policy>{policy, g, in, out, nullptr, 1, outputs_per_task},
                  "tensor.reduce");
        return;
    }
    Tensor scratch = scratch_bytes(device, g.out_count * chunks * sizeof(Acc));
    auto* partials = reinterpret_cast<Acc*>(scratch.ptr<unsigned char>());
    if (blocked) {
        run_tasks(device, stream, block_count * chunks,
                  BlockedReduceTask<Policy>{policy, g, in, out, partials, chunks, 1}, "tensor.reduce");
    } else {
        run_tasks(device, stream, g.out_count * chunks, ReduceTask<Policy>{policy, g, in, out, partials, chunks, 1},
                  "tensor.reduce");
    }
    run_tasks(device, stream, g.out_count, CombineTask<Policy>{policy, partials, out, chunks, g.reduce_count},
              "tensor.reduce.combine");
}

// --- fold policies -------------------------------------------------------------------------
// init(x, o) starts a run with its first element, fold adds one more, combine joins two
// runs in order, finish turns the whole slice into the output element.

// Every policy but the mean folds by joining the running value with the element, lifted
// to the accumulator type; the policies differ only in the types, the join and the lift.
struct LiftSame {
    template <class Acc, class In>
    VNH_HOST_DEVICE static Acc apply(In x) noexcept { return static_cast<Acc>(x); }
};

// Bool elements: any non-zero byte is true.
struct LiftTruth {
    template <class Acc, class In>
    VNH_HOST_DEVICE static Acc apply(In x) noexcept { return x != 0 ? 1 : 0; }
};

struct JoinAdd {
    template <class A> VNH_HOST_DEVICE A operator()(A a, A b) const noexcept { return a + b; }
};
struct JoinWrapAdd {
    template <class A> VNH_HOST_DEVICE A operator()(A a, A b) const noexcept { return ops::detail::wrapping_add(a, b); }
};
struct JoinWrapMul {
    template <class A> VNH_HOST_DEVICE A operator()(A a, A b) const noexcept { return ops::detail::wrapping_mul(a, b); }
};
struct JoinMax {
    template <class A> VNH_HOST_DEVICE A operator()(A a, A b) const noexcept { return b > a ? b : a; }
};
struct JoinMin {
    template <class A> VNH_HOST_DEVICE A operator()(A a, A b) const noexcept { return b < a ? b : a; }
};
struct JoinAll {
    template <class A> VNH_HOST_DEVICE A operator()(A a, A b) const noexcept { return (a != 0 && b != 0) ? 1 : 0; }
};
struct JoinAny {
    template <class A> VNH_HOST_DEVICE A operator()(A a, A b) const noexcept { return (a != 0 || b != 0) ? 1 : 0; }
};

template <class InT, class AccT, class OutT, class Join, class Lift = LiftSame>
struct JoinFold {
    using In = InT; using Acc = AccT; using Out = OutT;
    VNH_HOST_DEVICE Acc init(In x, std::uint64_t) const noexcept { return Lift::template apply<Acc>(x); }
    VNH_HOST_DEVICE Acc fold(Acc a, In x, std::uint64_t) const noexcept {
        return Join{}(a, Lift::template apply<Acc>(x));
    }
    VNH_HOST_DEVICE Acc combine(Acc a, Acc b) const noexcept { return Join{}(a, b); }
    VNH_HOST_DEVICE Out finish(Acc a, std::uint64_t) const noexcept { return static_cast<Out>(a); }
};

using SumF = JoinFold<float, double, float, JoinAdd>;

struct MeanF : SumF {
    VNH_HOST_DEVICE Out finish(Acc a, std::uint64_t n) const noexcept {
        return static_cast<float>(a / static_cast<double>(n));
    }
};

using MaxF = JoinFold<float, float, float, ops::max_reduce_op>;
using MinF = JoinFold<float, float, float, ops::min_reduce_op>;
using SumI32 = JoinFold<std::int32_t, std::int64_t, std::int64_t, JoinWrapAdd>;
using ProdI32 = JoinFold<std::int32_t, std::int64_t, std::int64_t, JoinWrapMul>;
using MaxI32 = JoinFold<std::int32_t, std::int32_t, std::int32_t, JoinMax>;
using MinI32 = JoinFold<std::int32_t, std::int32_t, std::int32_t, JoinMin>;
using CountB = JoinFold<std::uint8_t, std::int64_t, std::int64_t, JoinAdd, LiftTruth>;
using ProdB = JoinFold<std::uint8_t, std::int64_t, std::int64_t, JoinAll, LiftTruth>;
using AnyB = JoinFold<std::uint8_t, std::uint8_t, std::uint8_t, JoinAny, LiftTruth>;

using AllB = JoinFold<std::uint8_t, std::uint8_t, std::uint8_t, JoinAll, LiftTruth>;

ReduceGeometry geometry_of(const Tensor& tensor, const std::vector<int>& axes) {
    return make_geometry(tensor.shape(), tensor.strides(), axes);
}

// Reads the single element of a device reduction result after its stream finished.
float read_back_scalar(const Tensor& result, cuda::Stream stream) {
    float value = 0.0f;
    VNH_CUDA_CALL_CONTEXT(stream, "scalar reduction readback", cuda::stream_synchronize(stream));
    VNH_CUDA_CALL_CONTEXT(stream, "scalar reduction readback",
                          cuda::memcpy(&value, result.data_ptr(), sizeof(float), cuda::MemcpyKind::DeviceToHost));
    return value;
}

template <class Policy>
float direct_scalar(const float* data, std::uint64_t count, cuda::Stream stream) {
    CudaStreamGuard guard(stream);
    Tensor result = Tensor::empty(TensorShape(std::vector<std::uint64_t>{}), Device::CUDA, DataType::Float32, false);
    run_reduction(Policy{}, flat_geometry(count), data, result.ptr<float>(), Device::CUDA, stream);
    return read_back_scalar(result, stream);
}

template <class Test>
bool any_gpu(const float* data, std::uint64_t count, cuda::Stream stream, Test test) {
    if (count == 0) return false;
    CudaStreamGuard guard(stream);
    Tensor flags = Tensor::empty(TensorShape({(count + kReduceChunk - 1) / kReduceChunk}), Device::CUDA,
                                 DataType::UInt8, false);
    auto* out = flags.ptr<unsigned char>();
    struct Task {
        const float* data;
        std::uint64_t count;
        unsigned char* out;
        Test test;
        VNH_HOST_DEVICE void operator()(std::uint64_t task) const noexcept {
            const auto [begin, end] = task_run(task, kReduceChunk, count);
            unsigned char hit = 0;
            for (std::uint64_t i = begin; i < end && hit == 0; ++i) hit = test(data[i]) ? 1 : 0;
            out[task] = hit;
        }
    };
    run_tasks(Device::CUDA, stream, flags.numel(), Task{data, count, out, test}, "tensor.reduce.flags");
    std::vector<unsigned char> host(flags.numel());
    VNH_CUDA_CALL_CONTEXT(stream, "scalar reduction readback", cuda::stream_synchronize(stream));
    VNH_CUDA_CALL_CONTEXT(stream, "scalar reduction readback",
                          cuda::memcpy(host.data(), out, host.size(), cuda::MemcpyKind::DeviceToHost));
    return std::any_of(host.begin(), host.end(), [](unsigned char v) { return v != 0; });
}

struct IsInf {
    VNH_HOST_DEVICE bool operator()(float x) const noexcept { return std::isinf(x); }
};
struct IsNan {
    VNH_HOST_DEVICE bool operator()(float x) const noexcept { return x != x; }
};

} // namespace

// --- device scalar reducers -----------------------------------------------------------------

namespace tensor_ops {

float direct_sum_scalar(const float* data, std::uint64_t count, cuda::Stream stream) {
    if (count == 0) return 0.0f;
    return direct_scalar<SumF>(data, count, stream);
}

float direct_mean_scalar(const float* data, std::uint64_t count, cuda::Stream stream) {
    if (count == 0) return 0.0f;
    return direct_scalar<MeanF>(data, count, stream);
}

float direct_max_scalar(const float* data, std::uint64_t count, cuda::Stream stream) {
    if (count == 0) return -std::numeric_limits<float>::infinity();
    return direct_scalar<MaxF>(data, count, stream);
}

float direct_min_scalar(const float* data, std::uint64_t count, cuda::Stream stream) {
    if (count == 0) return std::numeric_limits<float>::infinity();
    return direct_scalar<MinF>(data, count, stream);
}

bool has_inf_gpu(const float* data, std::uint64_t count, cuda::Stream stream) {
    return any_gpu(data, count, stream, IsInf{});
}

bool has_nan_gpu(const float* data, std::uint64_t count, cuda::Stream stream) {
    return any_gpu(data, count, stream, IsNan{});
}

void launch_cumsum(void* data, const std::uint64_t* dims, std::uint64_t rank, int dim, DataType dtype,
                   cuda::Stream stream) {
    if (dtype != DataType::Float32 && dtype != DataType::Int32) return;
    std::uint64_t inner = 1;
    for (std::uint64_t d = static_cast<std::uint64_t>(dim) + 1; d < rank; ++d) inner *= dims[d];
    std::uint64_t outer = 1;
    for (std::uint64_t d = 0; d < static_cast<std::uint64_t>(dim); ++d) outer *= dims[d];
    const std::uint64_t n = rank == 0 ? 1 : dims[dim];
    const std::uint64_t lines = outer * inner;
    if (lines == 0 || n == 0) return;
    // One task per line along the dimension; each line is summed in order.
    auto run = [&](auto* values) {
        struct Task {
            decltype(values) v;
            std::uint64_t inner;
            std::uint64_t n;
            VNH_HOST_DEVICE void operator()(std::uint64_t line) const noexcept {
                const std::uint64_t base = (line / inner) * inner * n + line % inner;
                for (std::uint64_t k = 1; k < n; ++k) {
                    v[base + k * inner] = ops::add_op{}(v[base + k * inner], v[base + (k - 1) * inner]);
                }
            }
        };
        const Task task{values, inner, n};
        const std::uint64_t lines_per_task = std::max<std::uint64_t>(1, kReduceChunk / n);
        const std::uint64_t tasks = (lines + lines_per_task - 1) / lines_per_task;
        run_tasks(Device::CUDA, stream, tasks,
                  [task, lines_per_task, lines](std::uint64_t t) {
                      const std::uint64_t end = std::min(lines, (t + 1) * lines_per_task);
                      for (std::uint64_t line = t * lines_per_task; line < end; ++line) task(line);
                  },
                  "tensor.ops.cumsum");
    };
    CudaStreamGuard guard(stream);
    if (dtype == DataType::Float32) {
        run(static_cast<float*>(data));
    } else {
        run(static_cast<std::int32_t*>(data));
    }
}

} // namespace tensor_ops

// --- the generic reduction -------------------------------------------------------------------

namespace {

// Single-axis Float32 reductions on CUDA that avoid the generic loops: a rank-2 reduction
// over axis 0 goes to the column kernel; another non-last axis with at least 256 inner
// elements goes to the strided kernel or is moved last in a contiguous copy. Returns an
// invalid tensor when no special route applies.
Tensor reduce_single_axis_route(const Tensor& input, ReduceOp op, const ReduceArgs& args) {
    using tensor_ops::ReducePathForTesting;
    const std::uint64_t rank = input.shape().rank();
    if (rank < 2) return Tensor();
    const int axis = args.axes[0] < 0 ? args.axes[0] + static_cast<int>(rank) : args.axes[0];
    const ReducePathForTesting forced = tensor_ops::reduce_path_override_for_testing();
    const bool overridden = forced == ReducePathForTesting::Strided || forced == ReducePathForTesting::Transpose;
    auto output_for = [&](std::vector<std::uint64_t> dims) {
        if (args.keepdim) {
            dims[static_cast<std::size_t>(axis)] = 1;
        } else {
            dims.erase(dims.begin() + axis);
        }
        return allocate_reduction_output(TensorShape(dims), Device::CUDA, DataType::Float32, input);
    };
    const std::vector<std::uint64_t> dims = input.shape().dims().to_vector();
    if (!overridden && rank == 2 && axis == 0) {
        Tensor out = output_for(dims);
        const float* in = input.ptr<float>();
        tensor_ops::launch_column_reduce(in, out.ptr<float>(), dims[0], dims[1], op, out.stream());
        tensor_ops::set_reduce_last_path_for_testing(ReducePathForTesting::Column);
        if (internal::lazy_ir_active()) internal::lazy_ir_record_reduce(input, out, reduce_op_name(op));
        return out;
    }
    if (axis < 0 || static_cast<std::uint64_t>(axis) + 1 >= rank) return Tensor();
    std::uint64_t outer = 1;
    std::uint64_t inner = 1;
    for (int d = 0; d < axis; ++d) outer *= dims[static_cast<std::size_t>(d)];
    for (std::uint64_t d = static_cast<std::uint64_t>(axis) + 1; d < rank; ++d) inner *= dims[d];
    const std::uint64_t reduce_size = dims[static_cast<std::size_t>(axis)];
    if (inner < 256) return Tensor();
    const bool strided = forced == ReducePathForTesting::Strided ||
                         (forced != ReducePathForTesting::Transpose &&
                          tensor_ops::should_prefer_strided_over_transpose(outer, reduce_size, inner));
    if (strided) {
        Tensor out = output_for(dims);
        const float* in = input.ptr<float>();
        tensor_ops::launch_strided_reduce_fast(in, out.ptr<float>(), outer, reduce_size, inner, op, out.stream());
        tensor_ops::set_reduce_last_path_for_testing(ReducePathForTesting::Strided);
        if (internal::lazy_ir_active()) internal::lazy_ir_record_reduce(input, out, reduce_op_name(op));
        return out;
    }
    std::vector<int> order;
    for (int d = 0; d < static_cast<int>(rank); ++d) {
        if (d != axis) order.push_back(d);
    }
    order.push_back(axis);
    const Tensor moved = input.permute(std::span<const int>(order)).contiguous();
    tensor_ops::set_reduce_last_path_for_testing(ReducePathForTesting::Transpose);
    ReduceArgs last = args;
    last.axes = {static_cast<int>(rank) - 1};
    Tensor result = moved.reduce(op, last);
    if (!args.keepdim) return result;
    std::vector<int> inverse(rank);
    for (std::size_t i = 0; i < rank; ++i) inverse[static_cast<std::size_t>(order[i])] = static_cast<int>(i);
    return result.permute(std::span<const int>(inverse));
}

// A deferred Float32 element-wise chain reduced in one pass over its source, without
// materialising the chain: over every axis, or over the last axis of a rank-2+ tensor.
// Returns an invalid tensor when the chain cannot be fused.
Tensor reduce_fused(const Tensor& input, ReduceOp op, const ReduceArgs& args, const ReductionPlan& plan) {
    const std::uint64_t rank = input.shape().rank();
    // The plan's axes are resolved and unique; an axis given for a rank-0 tensor leaves
    // them empty and is not fused.
    const bool full = args.axes.empty() || (rank > 0 && plan.axes.size() == rank);
    const bool last_axis = !full && plan.axes.size() == 1 && rank >= 2 && plan.axes[0] == static_cast<int>(rank) - 1;
    if (!full && !last_axis) return Tensor();

    Tensor source;
    std::vector<internal::LazyPointwiseOp> steps;
    if (!internal::lazy_executor_try_consume_pointwise_fusion(input.lazy_expr_id(), &source, &steps)) return Tensor();
    if (!source.is_valid()) return Tensor();
    detail::TensorInternals::materialize_if_deferred(source);
    if (!source.is_valid() || source.device() != Device::CUDA || !source.is_contiguous() ||
        source.dtype() != DataType::Float32 || steps.empty() ||
        steps.size() > static_cast<std::size_t>(tensor_ops::kMaxFusedPointwiseOps)) {
        return Tensor();
    }
    // Operands stay referenced here until the launch is enqueued.
    std::vector<Tensor> operands;
    tensor_ops::FusedPointwiseOpChain chain{};
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const internal::LazyPointwiseOp& step = steps[i];
        const float* operand_data = nullptr;
        if (internal::is_tensor_pointwise_op(step.kind)) {
            if (step.operand == nullptr || !step.operand->is_valid()) return Tensor();
            Tensor operand = *step.operand;
            detail::TensorInternals::materialize_if_deferred(operand);
            if (operand.device() != Device::CUDA || !operand.is_contiguous() || operand.dtype() != DataType::Float32 ||
                operand.shape() != source.shape()) {
                return Tensor();
            }
            operand_data = operand.ptr<float>();
            operands.push_back(operand);
        }
        chain.ops[i] = {static_cast<std::uint8_t>(step.kind), step.scalar, operand_data};
    }
    chain.count = static_cast<std::int32_t>(steps.size());

    cuda::Stream stream = prepare_inputs_for_stream({&source});
    for (const Tensor& operand : operands) stream = prepare_inputs_for_stream({&operand}, stream);
    CudaStreamGuard guard(stream);
    Tensor out;
    if (full) {
        out = Tensor::empty(TensorShape(std::vector<std::uint64_t>(args.keepdim ? rank : 0, 1)), Device::CUDA,
                            DataType::Float32, true);
        out.set_stream(stream);
        tensor_ops::launch_fused_transform_reduce(source.ptr<float>(), out.ptr<float>(), source.numel(), chain, op,
                                                  stream);
    } else {
        const TensorShape& source_shape = source.shape();
        const char* op_name = reduce_op_name(op);
        VNH_CONTRACT_TEXT(source_shape.rank() > 0, "fused_source.shape().rank() > 0",
                          fmt::format("fused segmented reduction source must have at least one dimension before "
                                      "reading the last dimension (source_shape={}, source_rank={}, source_numel={}, "
                                      "reduction_op={})",
                                      source_shape.str(), source_shape.rank(), source.numel(), op_name));
        const std::uint64_t segment_size = source_shape[source_shape.rank() - 1];
        VNH_CONTRACT_TEXT(segment_size > 0, "segment_size > 0",
                          fmt::format("fused segmented reduction requires a non-empty last dimension before division "
                                      "(segment_size={}, source_shape={}, source_numel={}, reduction_op={})",
                                      segment_size, source_shape.str(), source.numel(), op_name));
        VNH_CONTRACT_TEXT(source.numel() % segment_size == 0, "fused_source.numel() % segment_size == 0",
                          fmt::format("fused segmented reduction source size must be an exact multiple of the "
                                      "segment size (source_numel={}, segment_size={}, source_shape={}, "
                                      "reduction_op={})",
                                      source.numel(), segment_size, source_shape.str(), op_name));
        const std::uint64_t num_segments = source.numel() / segment_size;
        VNH_CONTRACT_TEXT(num_segments > 0, "num_segments > 0",
                          fmt::format("fused segmented reduction requires at least one segment (num_segments={}, "
                                      "source_numel={}, segment_size={}, source_shape={}, reduction_op={})",
                                      num_segments, source.numel(), segment_size, source_shape.str(), op_name));
        std::vector<std::uint64_t> dims = input.shape().dims().to_vector();
        dims.pop_back();
        if (args.keepdim) dims.push_back(1);
        out = Tensor::empty(TensorShape(dims), Device::CUDA, DataType::Float32, true);
        out.set_stream(stream);
        tensor_ops::launch_fused_segmented_transform_reduce(source.ptr<float>(), out.ptr<float>(), num_segments,
                                                            segment_size, chain, op, stream);
    }
    internal::lazy_executor_diagnostics_counters_increment_fused();
    internal::lazy_executor_diagnostics_counters_increment_fused_reduce();
    if (internal::lazy_ir_active()) internal::lazy_ir_record_reduce(input, out, reduce_op_name(op));
    return out;
}

// Standard deviation and variance from their parts: the mean over the axes (kept as size-1
// dimensions), the squared deviations from it, their sum, divided by N - 1 or N.
Tensor reduce_deviation(const Tensor& input, ReduceOp op, const ReduceArgs& args, const ReductionPlan& plan) {
    ReduceArgs mean_args = args;
    mean_args.keepdim = true;
    const Tensor mean = input.reduce(ReduceOp::Mean, mean_args);
    const Tensor base = mean.shape() == input.shape() ? mean.clone() : mean.broadcast_to(input.shape());
    const Tensor diff = input.sub(base);
    const Tensor sq = diff.mul(diff);
    const Tensor sumsq = sq.reduce(ReduceOp::Sum, args);
    const auto count = static_cast<float>(plan.reduce_count);
    const float divisor = args.unbiased ? count - 1.0f : count;
    const Tensor var = sumsq.div(Tensor::full(TensorShape(std::vector<std::uint64_t>{}), divisor, sumsq.device(),
                                              DataType::Float32));
    return op == ReduceOp::Var ? var : var.sqrt();
}

} // namespace

Tensor Tensor::reduce(ReduceOp op, const ReduceArgs& args) const {
    record_cuda_breadcrumb("tensor.reduce", __FILE__, __LINE__, is_valid() ? stream() : nullptr);
    const int op_value = static_cast<int>(op);
    VNH_CONTRACT_TEXT(op_value >= static_cast<int>(ReduceOp::Sum) && op_value <= static_cast<int>(ReduceOp::Norm),
                      "op_value >= static_cast<int>(ReduceOp::Sum) && op_value <= static_cast<int>(ReduceOp::Norm)",
                      "reduce received an unknown operation");
    VNH_LOG_TRACE("tensor reduce: {}", reduce_op_name(op));
    validate_unary_op();

    if (op == ReduceOp::Argmax || op == ReduceOp::Argmin) {
        VNH_CONTRACT(dtype_ == DataType::Float32, "argmax and argmin currently require Float32 input");
        VNH_CONTRACT(args.axes.size() <= 1, "argmax and argmin accept at most one dimension");
        if (args.axes.empty()) {
            // Positions in the flattened tensor, as a rank-0 result (rank ones with keepdim).
            const Tensor flat = reshape(TensorShape({numel()}));
            auto pair = op == ReduceOp::Argmax ? flat.max_with_indices(0, false) : flat.min_with_indices(0, false);
            if (args.keepdim && shape_.rank() > 0) {
                return pair.second.reshape(TensorShape(std::vector<std::uint64_t>(shape_.rank(), 1)));
            }
            return pair.second;
        }
        auto pair = op == ReduceOp::Argmax ? max_with_indices(args.axes[0], args.keepdim)
                                           : min_with_indices(args.axes[0], args.keepdim);
        return pair.second;
    }
    VNH_CONTRACT(op != ReduceOp::CountNonzero && op != ReduceOp::Norm,
                 "count_nonzero and norm must use their dedicated tensor operations");

    if (dtype_ == DataType::Float16) {
        return to(DataType::Float32).reduce(op, args).to(DataType::Float16);
    }
    if (dtype_ == DataType::Bool && op == ReduceOp::Max) return reduce(ReduceOp::Any, args);
    if (dtype_ == DataType::Bool && op == ReduceOp::Min) return reduce(ReduceOp::All, args);
    VNH_CONTRACT(dtype_ == DataType::Float32 || dtype_ == DataType::Float16 || dtype_ == DataType::Int32 ||
                     dtype_ == DataType::Bool,
                 "reduce currently supports only Float32, Float16, Int32, and Bool");

    const ReductionPlan plan = make_reduction_plan(shape_, dtype_, op, args);
    if (op == ReduceOp::Std || op == ReduceOp::Var) {
        VNH_CONTRACT(dtype_ == DataType::Float32, "std, var, and norm reductions currently require Float32");
    }
    if (dtype_ == DataType::Int32) {
        VNH_CONTRACT(op == ReduceOp::Sum || op == ReduceOp::Max || op == ReduceOp::Min || op == ReduceOp::Prod,
                     "Int32 reduction encountered an unsupported operation");
    }
    if (dtype_ == DataType::Float32) {
        VNH_CONTRACT(op != ReduceOp::Any && op != ReduceOp::All, "Float32 any/all reductions are unsupported");
    }

    if (numel() == 0) {
        return make_empty_reduction_result(plan, device_, op);
    }

    if (dtype_ == DataType::Bool && !args.axes.empty() && args.axes.size() != shape_.rank()) {
        if (device_ == Device::CUDA) {
            VNH_CONTRACT(op == ReduceOp::Any || op == ReduceOp::All,
                         "partial CUDA Bool reductions currently support only any and all");
            const std::vector<int>& sorted_axes = plan.axes;
            for (std::size_t i = 1; i < sorted_axes.size(); ++i) {
                VNH_CONTRACT(sorted_axes[i] == sorted_axes[i - 1] + 1,
                             "multi-axis CUDA Bool reductions require contiguous axes");
            }
        } else {
            VNH_CONTRACT(op == ReduceOp::Any || op == ReduceOp::All,
                         "partial CPU Bool reductions currently support only any and all");
        }
    }

    if (device_ == Device::CUDA && dtype_ == DataType::Float32 && op <= ReduceOp::Prod && is_deferred()) {
        Tensor fused = reduce_fused(*this, op, args, plan);
        if (fused.is_valid()) return fused;
    }
    materialize_if_deferred();

    if (device_ == Device::CUDA && dtype_ == DataType::Float32 && is_contiguous_ && args.axes.size() == 1 &&
        op <= ReduceOp::Min) {
        Tensor routed = reduce_single_axis_route(*this, op, args);
        if (routed.is_valid()) return routed;
    }

    if (op == ReduceOp::Std || op == ReduceOp::Var) {
        return reduce_deviation(*this, op, args, plan);
    }

    Tensor scratch;
    const Tensor& dense = detail::TensorInternals::contiguous_read(*this, scratch);
    if (device_ == Device::CUDA) {
        const cuda::Stream run_stream = prepare_inputs_for_stream({&dense});
        CudaStreamGuard guard(run_stream);
        Tensor out = Tensor::empty(TensorShape(plan.output_dims), Device::CUDA, plan.result_dtype, true);
        out.set_stream(run_stream);
        const std::vector<std::uint64_t> dims = shape_.dims().to_vector();
        tensor_ops::launch_reduce_op(dense.data_ptr(), out.data_ptr(), dims.data(), dims.size(), plan.axes.data(),
                                     plan.axes.size(), args.keepdim, op, dtype_, plan.result_dtype, out.stream());
        if (internal::lazy_ir_active()) internal::lazy_ir_record_reduce(dense, out, reduce_op_name(op));
        return out;
    }

    Tensor out = Tensor::empty(TensorShape(plan.output_dims), Device::CPU, plan.result_dtype, true);
    auto run = [&](auto policy, const auto* in) {
        using Policy = decltype(policy);
        const ReduceGeometry g = geometry_of(dense, plan.axes);
        run_reduction(policy, g, in, out.ptr<typename Policy::Out>(), Device::CPU, nullptr);
    };
    switch (dtype_) {
    case DataType::Float32: {
        const float* in = dense.ptr<float>();
        switch (op) {
        case ReduceOp::Sum: run(SumF{}, in); break;
        case ReduceOp::Mean: run(MeanF{}, in); break;
        // Products run in float in element order: the host loops' own reference.
        case ReduceOp::Prod: reduce_float32_cpu(in, out.ptr<float>(), dense.shape(), plan, op, out.numel()); break;
        case ReduceOp::Max: run(MaxF{}, in); break;
        default: run(MinF{}, in); break;
        }
        if (internal::lazy_ir_active() && plan.axes.size() < shape_.rank()) {
            internal::lazy_ir_record_reduce(dense, out, reduce_op_name(op));
        }
        break;
    }
    case DataType::Int32: {
        const std::int32_t* in = dense.ptr<int>();
        switch (op) {
        case ReduceOp::Sum: run(SumI32{}, in); break;
        case ReduceOp::Prod: run(ProdI32{}, in); break;
        case ReduceOp::Max: run(MaxI32{}, in); break;
        default: run(MinI32{}, in); break;
        }
        break;
    }
    default: {
        const std::uint8_t* in = dense.ptr<unsigned char>();
        switch (op) {
        case ReduceOp::Sum: run(CountB{}, in); break;
        case ReduceOp::Prod: run(ProdB{}, in); break;
        case ReduceOp::Any: run(AnyB{}, in); break;
        case ReduceOp::All: run(AllB{}, in); break;
        default: VNH_CONTRACT(false, "Bool reduction encountered an unsupported operation");
        }
        break;
    }
    }
    return out;
}

Tensor Tensor::reduce(ReduceOp op) const { return reduce(op, ReduceArgs{}); }

// --- reduction members -----------------------------------------------------------------------

namespace {

ReduceArgs args_of(std::span<const int> dims, bool keepdim, bool unbiased = true) {
    ReduceArgs args;
    args.axes.assign(dims.begin(), dims.end());
    args.keepdim = keepdim;
    args.unbiased = unbiased;
    return args;
}

} // namespace

#define VNH_REDUCTION_MEMBER(NAME, OP)                                                                                 \
    Tensor Tensor::NAME(std::span<const int> dims, bool keepdim) const { return reduce(OP, args_of(dims, keepdim)); } \
    Tensor Tensor::NAME(int dim, bool keepdim) const {                                                               \
        const std::vector<int> dims{dim};                                                                            \
        return NAME(std::span<const int>(dims), keepdim);                                                            \
    }                                                                                                                \
    Tensor Tensor::NAME(std::initializer_list<int> dims, bool keepdim) const {                                       \
        return NAME(std::span<const int>(dims.begin(), dims.size()), keepdim);                                       \
    }                                                                                                                \
    Tensor Tensor::NAME() const { return NAME(std::span<const int>(), false); }

VNH_REDUCTION_MEMBER(sum, ReduceOp::Sum)
VNH_REDUCTION_MEMBER(mean, ReduceOp::Mean)
VNH_REDUCTION_MEMBER(max, ReduceOp::Max)
VNH_REDUCTION_MEMBER(min, ReduceOp::Min)
VNH_REDUCTION_MEMBER(prod, ReduceOp::Prod)

#undef VNH_REDUCTION_MEMBER

#define VNH_DEVIATION_MEMBER(NAME, OP)                                                                                 \
    Tensor Tensor::NAME(std::span<const int> dims, bool keepdim, bool unbiased) const {                              \
        return reduce(OP, args_of(dims, keepdim, unbiased));                                                         \
    }                                                                                                                \
    Tensor Tensor::NAME(int dim, bool keepdim, bool unbiased) const {                                                \
        const std::vector<int> dims{dim};                                                                            \
        return NAME(std::span<const int>(dims), keepdim, unbiased);                                                  \
    }                                                                                                                \
    Tensor Tensor::NAME(std::initializer_list<int> dims, bool keepdim, bool unbiased) const {                        \
        return NAME(std::span<const int>(dims.begin(), dims.size()), keepdim, unbiased);                             \
    }                                                                                                                \
    Tensor Tensor::NAME() const { return NAME(std::span<const int>(), false, true); }

VNH_DEVIATION_MEMBER(std, ReduceOp::Std)
VNH_DEVIATION_MEMBER(var, ReduceOp::Var)

#undef VNH_DEVIATION_MEMBER

Tensor Tensor::all(std::span<const int> dims, bool keepdim) const { return reduce(ReduceOp::All, args_of(dims, keepdim)); }
Tensor Tensor::all(int dim, bool keepdim) const {
    const std::vector<int> dims{dim};
    return all(std::span<const int>(dims), keepdim);
}
Tensor Tensor::all() const { return all(std::span<const int>(), false); }

Tensor Tensor::any(std::span<const int> dims, bool keepdim) const { return reduce(ReduceOp::Any, args_of(dims, keepdim)); }
Tensor Tensor::any(int dim, bool keepdim) const {
    const std::vector<int> dims{dim};
    return any(std::span<const int>(dims), keepdim);
}
Tensor Tensor::any() const { return any(std::span<const int>(), false); }

Tensor Tensor::argmax(std::span<const int> dims, bool keepdim) const {
    return reduce(ReduceOp::Argmax, args_of(dims, keepdim));
}
Tensor Tensor::argmax() const { return argmax(std::span<const int>(), false); }
Tensor Tensor::argmin(std::span<const int> dims, bool keepdim) const {
    return reduce(ReduceOp::Argmin, args_of(dims, keepdim));
}
Tensor Tensor::argmin() const { return argmin(std::span<const int>(), false); }

std::pair<Tensor, Tensor> Tensor::max_with_indices(int dim, bool keepdim) const {
    return indexed_extreme_with_indices(*this, dim, keepdim, true);
}

std::pair<Tensor, Tensor> Tensor::min_with_indices(int dim, bool keepdim) const {
    return indexed_extreme_with_indices(*this, dim, keepdim, false);
}

// --- scalar forms ------------------------------------------------------------------------------

namespace {

bool takes_direct_scalar_path(const Tensor& tensor) {
    return tensor.device() == Device::CUDA && tensor.dtype() == DataType::Float32 && tensor.is_contiguous();
}

} // namespace

float Tensor::sum_scalar() const {
    if (takes_direct_scalar_path(*this)) {
        return tensor_ops::direct_sum_scalar(is_valid() ? ptr<float>() : nullptr, numel(), stream());
    }
    const Tensor result = sum();
    if (dtype_ == DataType::Bool) {
        return static_cast<float>(result.item<std::int64_t>());
    }
    return result.item<float>();
}

float Tensor::mean_scalar() const {
    if (takes_direct_scalar_path(*this)) {
        return tensor_ops::direct_mean_scalar(is_valid() ? ptr<float>() : nullptr, numel(), stream());
    }
    return mean().item();
}

float Tensor::max_scalar() const {
    if (takes_direct_scalar_path(*this)) {
        return tensor_ops::direct_max_scalar(is_valid() ? ptr<float>() : nullptr, numel(), stream());
    }
    return max().item();
}

float Tensor::min_scalar() const {
    if (takes_direct_scalar_path(*this)) {
        return tensor_ops::direct_min_scalar(is_valid() ? ptr<float>() : nullptr, numel(), stream());
    }
    return min().item();
}

float Tensor::std_scalar(bool unbiased) const { return std(std::span<const int>(), false, unbiased).item(); }

float Tensor::var_scalar(bool unbiased) const { return var(std::span<const int>(), false, unbiased).item(); }

std::pair<float, float> Tensor::minmax() const {
    const float lo = min_scalar();
    const float hi = max_scalar();
    return {lo, hi};
}

// --- cumulative sum, tests and normalisation ---------------------------------------------------

Tensor Tensor::cumsum(int dim) const {
    VNH_CONTRACT(is_valid(), "cumsum requires a valid tensor");
    VNH_CONTRACT(dtype_ == DataType::Float32 || dtype_ == DataType::Int32,
                 "cumsum currently supports only Float32 and Int32");
    if (dim < 0) dim += static_cast<int>(shape_.rank() == 0 ? 1 : shape_.rank());
    VNH_CONTRACT(detail::tensor_dim_is_valid(dim, shape_.rank()), "cumsum dimension is out of range");
    Tensor result = clone();
    if (shape_.rank() == 0 || result.numel() == 0) return result;
    if (device_ == Device::CUDA) {
        tensor_ops::launch_cumsum(result.data_ptr(), result.shape().dims().data(), result.shape().rank(), dim,
                                  dtype_, result.stream());
        return result;
    }
    std::uint64_t s = 1;
    for (std::size_t d = static_cast<std::size_t>(dim) + 1; d < shape_.rank(); ++d) s *= shape_[d];
    const std::uint64_t n = shape_[static_cast<std::size_t>(dim)];
    const std::uint64_t total = result.numel();
    auto scan = [&](auto* v) {
        for (std::uint64_t i = 0; i < total; ++i) {
            if ((i / s) % n != 0) v[i] = ops::add_op{}(v[i], v[i - s]);
        }
    };
    if (dtype_ == DataType::Float32) {
        scan(result.ptr<float>());
    } else {
        scan(result.ptr<int>());
    }
    return result;
}

bool Tensor::all_close(const Tensor& other, float rtol, float atol) const {
    VNH_CONTRACT(is_valid() && other.is_valid(), "all_close requires valid tensors");
    VNH_CONTRACT(dtype_ == DataType::Float32 && other.dtype_ == DataType::Float32,
                 "all_close currently supports only Float32 tensors");
    VNH_CONTRACT(std::isfinite(rtol) && std::isfinite(atol) && rtol >= 0.0f && atol >= 0.0f,
                 "all_close tolerances must be finite and non-negative");
    if (shape_.rank() != other.shape_.rank()) return false;
    for (std::size_t d = 0; d < shape_.rank(); ++d) {
        if (shape_[d] != other.shape_[d]) return false;
    }
    if (numel() == 0) return true;
    Tensor scratch_a;
    Tensor scratch_b;
    Tensor a = detail::TensorInternals::contiguous_read(*this, scratch_a);
    Tensor b = detail::TensorInternals::contiguous_read(other, scratch_b);
    if (a.device() == Device::CUDA) a = a.to(Device::CPU);
    if (b.device() == Device::CUDA) b = b.to(Device::CPU);
    const float* pa = a.ptr<float>();
    const float* pb = b.ptr<float>();
    if (pa == nullptr || pb == nullptr) return false;
    const std::uint64_t n = a.numel();
    for (std::uint64_t i = 0; i < n; ++i) {
        const float x = pa[i];
        const float y = pb[i];
        if (x == y) continue;
        if (!std::isfinite(x) || !std::isfinite(y)) return false;
        if (std::fabs(x - y) > rtol * std::fabs(y) + atol) return false;
    }
    return true;
}

namespace {

template <class Test>
bool scan_elements(const Tensor& tensor, Test test, bool (*gpu)(const float*, std::uint64_t, cuda::Stream)) {
    if (tensor.numel() == 0) return false;
    if (!tensor.is_contiguous()) {
        Tensor scratch;
        const Tensor& dense = detail::TensorInternals::contiguous_read(tensor, scratch);
        return scan_elements(dense, test, gpu);
    }
    if (tensor.device() == Device::CUDA && tensor.dtype() == DataType::Float32) {
        return gpu(tensor.ptr<float>(), tensor.numel(), tensor.stream());
    }
    const std::vector<float> values = tensor.to_vector();
    return std::any_of(values.begin(), values.end(), test);
}

} // namespace

bool Tensor::has_inf() const {
    VNH_CONTRACT(is_valid(), "has_inf requires a valid tensor");
    return scan_elements(*this, IsInf{}, &tensor_ops::has_inf_gpu);
}

bool Tensor::has_nan() const {
    VNH_CONTRACT(is_valid(), "has_nan requires a valid tensor");
    return scan_elements(*this, IsNan{}, &tensor_ops::has_nan_gpu);
}

Tensor Tensor::normalize(int dim, float eps) const {
    VNH_CONTRACT(is_valid(), "normalize requires a valid tensor");
    VNH_CONTRACT(dtype_ == DataType::Float32, "normalize currently supports only Float32");
    VNH_CONTRACT(std::isfinite(eps) && eps > 0.0f, "normalize epsilon must be finite and positive");
    std::vector<int> axes;
    bool keepdim = false;
    if (dim != -1) {
        const int resolved = dim < 0 ? dim + static_cast<int>(shape_.rank() == 0 ? 1 : shape_.rank()) : dim;
        VNH_CONTRACT(resolved >= 0 && resolved < static_cast<int>(shape_.rank()), "normalize dimension is out of range");
        axes.push_back(resolved);
        keepdim = true;
    }
    const Tensor m = mean(std::span<const int>(axes), keepdim);
    const Tensor s = std(std::span<const int>(axes), keepdim, false);

    // (x - m) / (s + eps), m and s broadcast along the normalised dimension.
    Tensor scratch;
    const Tensor& src = detail::TensorInternals::contiguous_read(*this, scratch);
    Tensor out = allocate_reduction_output(shape_, device_, DataType::Float32, src);
    const std::uint64_t n = out.numel();
    if (n == 0) return out;
    std::uint64_t inner = 1;
    std::uint64_t extent = 1;
    if (!axes.empty()) {
        for (std::size_t d = static_cast<std::size_t>(axes[0]) + 1; d < shape_.rank(); ++d) inner *= shape_[d];
        extent = shape_[static_cast<std::size_t>(axes[0])];
    } else {
        inner = n;
    }
    struct Task {
        const float* x;
        const float* mean;
        const float* dev;
        float* out;
        float eps;
        std::uint64_t inner;
        std::uint64_t extent;
        bool whole;
        VNH_HOST_DEVICE void operator()(std::uint64_t i) const noexcept {
            const std::uint64_t slot = whole ? 0 : (i / (inner * extent)) * inner + i % inner;
            out[i] = ops::div_op{}(ops::sub_op{}(x[i], mean[slot]), ops::add_op{}(dev[slot], eps));
        }
    };
    const Task task{src.ptr<float>(), m.ptr<float>(), s.ptr<float>(), out.ptr<float>(), eps, inner, extent,
                    axes.empty()};
    if (device_ == Device::CUDA) {
        const cuda::Stream stream = out.stream();
        CudaStreamGuard guard(stream);
        (void)cuda::launch_elements(n, [task](std::size_t i) { task(i); }, stream);
        VNH_CUDA_LAUNCH_CHECK(stream, "tensor.normalize");
    } else {
        for (std::uint64_t i = 0; i < n; ++i) task(i);
    }
    return out;
}

// --- norms ---------------------------------------------------------------------------------------

Tensor Tensor::norm(float p, std::span<const int> dims, bool keepdim) const {
    VNH_CONTRACT(is_valid(), "norm requires a valid tensor");
    VNH_CONTRACT(dtype_ == DataType::Float32, "norm currently supports only Float32");
    VNH_CONTRACT(!std::isnan(p), "norm order cannot be NaN");
    (void)resolve_dims(dims);
    if (p == 2.0f) {
        return mul(*this).sum(dims, keepdim).sqrt();
    }
    if (p == 1.0f) {
        return abs().sum(dims, keepdim);
    }
    if (std::isinf(p)) {
        return p > 0.0f ? abs().max(dims, keepdim) : abs().min(dims, keepdim);
    }
    if (p != 0.0f) {
        const Tensor powered = detail::eager_scalar_pow(abs(), p);
        return detail::eager_scalar_pow(powered.sum(dims, keepdim), 1.0f / p);
    }
    return detail::eager_scalar_not_equal(*this, 0.0f).to(DataType::Float32).sum(dims, keepdim);
}

Tensor Tensor::norm(float p, int dim, bool keepdim) const {
    const std::vector<int> dims{dim};
    return norm(p, std::span<const int>(dims), keepdim);
}

Tensor Tensor::norm(float p, std::initializer_list<int> dims, bool keepdim) const {
    return norm(p, std::span<const int>(dims.begin(), dims.size()), keepdim);
}

float Tensor::norm(float p) const {
    VNH_CONTRACT(is_valid(), "norm requires a valid tensor");
    VNH_CONTRACT(dtype_ == DataType::Float32, "norm currently supports only Float32");
    VNH_CONTRACT(!std::isnan(p), "norm order cannot be NaN");
    if (p == 2.0f) return std::sqrt(mul(*this).sum_scalar());
    if (p == 1.0f) return abs().sum_scalar();
    if (p == 0.0f) return detail::eager_scalar_not_equal(*this, 0.0f).sum_scalar();
    if (std::isinf(p)) return p > 0.0f ? abs().max_scalar() : abs().min_scalar();
    return std::pow(detail::eager_scalar_pow(abs(), p).sum_scalar(), 1.0f / p);
}

// --- multinomial sampling ------------------------------------------------------------------------

Tensor Tensor::multinomial(const Tensor& weights, int num_samples, bool replacement) {
    VNH_CONTRACT(weights.is_valid() && weights.ndim() == 1, "multinomial requires valid rank-1 weights");
    VNH_CONTRACT(weights.dtype() == DataType::Float32, "multinomial weights must be Float32");
    VNH_CONTRACT(num_samples > 0, "multinomial sample count must be positive");
    VNH_CONTRACT(replacement || static_cast<size_t>(num_samples) <= weights.numel(),
                 "multinomial cannot sample more entries than weights without replacement");
    Tensor scratch;
    const Tensor dense_weights = detail::TensorInternals::contiguous_read(weights, scratch);
    VNH_CONTRACT(dense_weights.is_contiguous(), "multinomial requires contiguous weights after materialize firewall");
    double weight_sum = 0.0;
    for (const float weight : dense_weights.to_vector()) {
        VNH_CONTRACT(std::isfinite(weight) && weight >= 0.0f, "multinomial weights must be finite and non-negative");
        weight_sum += weight;
    }
    VNH_CONTRACT(std::isfinite(weight_sum) && weight_sum > 0.0, "multinomial weights must have a positive finite sum");
    LoadArgs args;
    args.shape = TensorShape({static_cast<std::uint64_t>(num_samples)});
    args.device = weights.device();
    args.dtype = DataType::Int64;
    args.args = std::pair<void*, bool>(const_cast<Tensor*>(&dense_weights), replacement);
    return load(LoadOp::Multinomial, args);
}

} // namespace vnh::core
