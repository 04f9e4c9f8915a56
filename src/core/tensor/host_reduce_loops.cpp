#include "core/tensor/host_reduce_loops.hpp"

#include <algorithm>
#include <limits>
#include <memory>

#include "core/contract.hpp"
#include "core/tensor/element_bits.hpp"
#include "core/tensor/index_dispatch.hpp"

namespace vnh::core {
namespace {

// Every reduction is cut into tasks by the shape alone, never by the thread count: a task
// folds one fixed run of a slice (or whole short slices), and the runs of one slice are
// joined in run order, so a reduction gives the same bits on every run and every pool size.
// Elements one task folds at most:
constexpr std::uint64_t kChunk = 4096;
// Outputs folded side by side when neighbouring outputs are closer in memory than
// neighbouring elements of a slice, so each pass over the input reads whole cache lines.
constexpr std::uint64_t kOutputBlock = 64;
// A fold step waits for the one before it: it costs the pool about as much as streaming
// four elements, so a task's work is its element count times this.
constexpr std::uint64_t kFoldCost = 4;

struct Dim {
    std::uint64_t size;
    std::uint64_t stride;
};

// Kept dimensions give the output index, reduced ones the position within a slice (last
// one fastest). Size-1 dimensions are dropped and neighbours that walk memory as one are
// merged: the walk visits the same elements in the same order with fewer digits.
struct Geometry {
    std::uint64_t out_count = 1;
    std::uint64_t reduce_count = 1;
    int kept_rank = 0;
    int red_rank = 0;
    Dim kept[MAX_TENSOR_RANK] = {};
    Dim red[MAX_TENSOR_RANK] = {};

    [[nodiscard]] std::uint64_t base(std::uint64_t o) const noexcept {
        std::uint64_t offset = 0;
        for (int d = kept_rank - 1; d >= 0; --d) {
            offset += (o % kept[d].size) * kept[d].stride;
            o /= kept[d].size;
        }
        return offset;
    }
};

void push_dim(Dim* dims, int& rank, Dim dim) {
    if (dim.size == 1) return;
    if (rank > 0 && dims[rank - 1].stride == dim.stride * dim.size) {
        dims[rank - 1] = Dim{dims[rank - 1].size * dim.size, dim.stride};
        return;
    }
    dims[rank++] = dim;
}

bool is_reduced(const ReductionPlan& plan, std::uint64_t dim) {
    return std::find(plan.axes.begin(), plan.axes.end(), static_cast<int>(dim)) != plan.axes.end();
}

Geometry make_geometry(const TensorShape& shape, const std::vector<std::size_t>& strides, const ReductionPlan& plan,
                       std::size_t output_elements) {
    Geometry g;
    for (std::uint64_t d = 0; d < shape.rank(); ++d) {
        const Dim dim{shape[d], strides[d]};
        if (is_reduced(plan, d)) {
            g.reduce_count *= dim.size;
            push_dim(g.red, g.red_rank, dim);
        } else {
            g.out_count *= dim.size;
            push_dim(g.kept, g.kept_rank, dim);
        }
    }
    // Never write past the caller's output.
    g.out_count = std::min<std::uint64_t>(g.out_count, output_elements);
    return g;
}

std::vector<std::size_t> row_major_strides(const TensorShape& shape) {
    std::vector<std::size_t> strides(shape.rank(), 1);
    std::size_t running = 1;
    for (std::uint64_t d = shape.rank(); d-- > 0;) {
        strides[d] = running;
        running *= static_cast<std::size_t>(shape[d]);
    }
    return strides;
}

// Walks the reduced positions of a slice in order, keeping the offset they add.
struct Cursor {
    std::uint64_t digits[MAX_TENSOR_RANK] = {};
    std::uint64_t offset = 0;

    Cursor(const Geometry& g, std::uint64_t position) noexcept {
        for (int d = g.red_rank - 1; d >= 0; --d) {
            digits[d] = position % g.red[d].size;
            position /= g.red[d].size;
            offset += digits[d] * g.red[d].stride;
        }
    }

    void advance(const Geometry& g) noexcept {
        int d = g.red_rank - 1;
        ++digits[d];
        offset += g.red[d].stride;
        while (digits[d] == g.red[d].size && d > 0) {
            offset -= digits[d] * g.red[d].stride;
            digits[d] = 0;
            --d;
            ++digits[d];
            offset += g.red[d].stride;
        }
    }
};

// --- folds ------------------------------------------------------------------------------------
// init starts a run with its first element, fold adds the next, combine joins two runs in
// order, finish turns a whole slice into its output; empty is the fold of no element.

struct LiftSame {
    template <class Acc, class In>
    static Acc apply(In x) noexcept {
        return static_cast<Acc>(x);
    }
};
// Bool bytes: any nonzero byte is true.
struct LiftTruth {
    template <class Acc, class In>
    static Acc apply(In x) noexcept {
        return x != 0 ? 1 : 0;
    }
};

struct JoinAdd {
    template <class A> static A apply(A a, A b) noexcept { return a + b; }
    template <class A> static A identity() noexcept { return A(0); }
};
// Integer sums and products wrap in two's complement instead of overflowing.
struct JoinWrapAdd {
    template <class A> static A apply(A a, A b) noexcept { return element_bits::wrapping_add(a, b); }
    template <class A> static A identity() noexcept { return A(0); }
};
struct JoinWrapMul {
    template <class A> static A apply(A a, A b) noexcept { return element_bits::wrapping_mul(a, b); }
    template <class A> static A identity() noexcept { return A(1); }
};
struct JoinMul {
    template <class A> static A apply(A a, A b) noexcept { return a * b; }
    template <class A> static A identity() noexcept { return A(1); }
};
struct JoinMaxF {
    template <class A> static A apply(A a, A b) noexcept { return reduce_max_combine(a, b); }
    template <class A> static A identity() noexcept { return -std::numeric_limits<A>::infinity(); }
};
struct JoinMinF {
    template <class A> static A apply(A a, A b) noexcept { return reduce_min_combine(a, b); }
    template <class A> static A identity() noexcept { return std::numeric_limits<A>::infinity(); }
};
// The first largest (smallest) integer stays.
struct JoinMax {
    template <class A> static A apply(A a, A b) noexcept { return b > a ? b : a; }
    template <class A> static A identity() noexcept { return std::numeric_limits<A>::lowest(); }
};
struct JoinMin {
    template <class A> static A apply(A a, A b) noexcept { return b < a ? b : a; }
    template <class A> static A identity() noexcept { return std::numeric_limits<A>::max(); }
};
struct JoinAll {
    template <class A> static A apply(A a, A b) noexcept { return (a != 0 && b != 0) ? 1 : 0; }
    template <class A> static A identity() noexcept { return A(1); }
};
struct JoinAny {
    template <class A> static A apply(A a, A b) noexcept { return (a != 0 || b != 0) ? 1 : 0; }
    template <class A> static A identity() noexcept { return A(0); }
};

template <class InT, class AccT, class OutT, class Join, class Lift = LiftSame>
struct Fold {
    using In = InT;
    using Acc = AccT;
    using Out = OutT;
    static Acc init(In x) noexcept { return Lift::template apply<Acc>(x); }
    static Acc fold(Acc a, In x) noexcept { return Join::apply(a, Lift::template apply<Acc>(x)); }
    static Acc combine(Acc a, Acc b) noexcept { return Join::apply(a, b); }
    static Acc empty() noexcept { return Join::template identity<Acc>(); }
    static Out finish(Acc a, std::uint64_t) noexcept { return static_cast<Out>(a); }
};

// Float32 sums and means accumulate in double.
using SumF = Fold<float, double, float, JoinAdd>;
struct MeanF : SumF {
    static Out finish(Acc a, std::uint64_t n) noexcept { return static_cast<float>(a / static_cast<double>(n)); }
};
using MaxF = Fold<float, float, float, JoinMaxF>;
using MinF = Fold<float, float, float, JoinMinF>;
using ProdF = Fold<float, float, float, JoinMul>;
using SumI32 = Fold<std::int32_t, std::int64_t, std::int64_t, JoinWrapAdd>;
using ProdI32 = Fold<std::int32_t, std::int64_t, std::int64_t, JoinWrapMul>;
using MaxI32 = Fold<std::int32_t, std::int32_t, std::int32_t, JoinMax>;
using MinI32 = Fold<std::int32_t, std::int32_t, std::int32_t, JoinMin>;
using CountB = Fold<std::uint8_t, std::int64_t, std::int64_t, JoinAdd, LiftTruth>;
using ProdB = Fold<std::uint8_t, std::int64_t, std::int64_t, JoinAll, LiftTruth>;
using AnyB = Fold<std::uint8_t, std::uint8_t, std::uint8_t, JoinAny, LiftTruth>;
using AllB = Fold<std::uint8_t, std::uint8_t, std::uint8_t, JoinAll, LiftTruth>;

// --- tasks ------------------------------------------------------------------------------------

// Folds positions [begin, end) (begin < end) of the slice that starts at `base`.
template <class P>
typename P::Acc fold_range(const Geometry& g, const typename P::In* in, std::uint64_t base, std::uint64_t begin,
                           std::uint64_t end) noexcept {
    using Acc = typename P::Acc;
    if (g.red_rank <= 1) {
        const std::uint64_t stride = g.red_rank == 0 ? 0 : g.red[0].stride;
        const typename P::In* x = in + base;
        Acc acc = P::init(x[begin * stride]);
        if (stride == 1) {
            for (std::uint64_t r = begin + 1; r < end; ++r) acc = P::fold(acc, x[r]);
        } else {
            for (std::uint64_t r = begin + 1; r < end; ++r) acc = P::fold(acc, x[r * stride]);
        }
        return acc;
    }
    Cursor cursor(g, begin);
    Acc acc = P::init(in[base + cursor.offset]);
    for (std::uint64_t r = begin + 1; r < end; ++r) {
        cursor.advance(g);
        acc = P::fold(acc, in[base + cursor.offset]);
    }
    return acc;
}

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

// One task folds one run of `run_length` positions for one unit, or (with a single run per
// slice) whole slices for `units_per_task` units. A unit is one output, or, when outputs
// are innermost, a block of up to kOutputBlock neighbouring outputs folded together one
// reduced position at a time; each output still folds its own elements in slice order.
template <class P>
struct ReduceTask {
    Geometry g;
    const typename P::In* in;
    typename P::Out* out;
    typename P::Acc* partials;  // [output][run]; unused with one run per slice
    std::uint64_t runs;
    std::uint64_t run_length;
    std::uint64_t units;
    std::uint64_t units_per_task;
    bool blocked;

    void operator()(std::uint64_t task) const noexcept {
        if (runs == 1) {
            const std::uint64_t first = task * units_per_task;
            const std::uint64_t last = std::min(first + units_per_task, units);
            for (std::uint64_t u = first; u < last; ++u) fold_unit(u, 0);
            return;
        }
        fold_unit(task / runs, task % runs);
    }

    void fold_unit(std::uint64_t unit, std::uint64_t run) const noexcept {
        const std::uint64_t begin = run * run_length;
        const std::uint64_t end = std::min(begin + run_length, g.reduce_count);
        if (!blocked) {
            store(unit, run, fold_range<P>(g, in, g.base(unit), begin, end));
            return;
        }
        using Acc = typename P::Acc;
        const std::uint64_t o0 = unit * kOutputBlock;
        const std::uint64_t n = std::min(g.out_count - o0, kOutputBlock);
        std::uint64_t base[kOutputBlock];
        Acc acc[kOutputBlock];
        bool unit_step = true;
        for (std::uint64_t j = 0; j < n; ++j) {
            base[j] = g.base(o0 + j);
            unit_step = unit_step && base[j] == base[0] + j;
        }
        Cursor cursor(g, begin);
        if (unit_step && n == kOutputBlock) {
            fold_rows<kOutputBlock>(in + base[0], cursor, begin, end, kOutputBlock, acc);
        } else if (unit_step) {
            fold_rows<0>(in + base[0], cursor, begin, end, n, acc);
        } else {
            for (std::uint64_t j = 0; j < n; ++j) acc[j] = P::init(in[base[j] + cursor.offset]);
            for (std::uint64_t r = begin + 1; r < end; ++r) {
                cursor.advance(g);
                for (std::uint64_t j = 0; j < n; ++j) acc[j] = P::fold(acc[j], in[base[j] + cursor.offset]);
            }
        }
        for (std::uint64_t j = 0; j < n; ++j) store(o0 + j, run, acc[j]);
    }

    // The block is one contiguous run of outputs: plain loops over a row, which the
    // compiler vectorises when the width is a constant (Width 0: `n` at run time).
    template <std::uint64_t Width>
    void fold_rows(const typename P::In* row, Cursor& cursor, std::uint64_t begin, std::uint64_t end, std::uint64_t n,
                   typename P::Acc* acc) const noexcept {
        const std::uint64_t width = Width == 0 ? n : Width;
        for (std::uint64_t j = 0; j < width; ++j) acc[j] = P::init(row[cursor.offset + j]);
        for (std::uint64_t r = begin + 1; r < end; ++r) {
            cursor.advance(g);
            const typename P::In* x = row + cursor.offset;
            for (std::uint64_t j = 0; j < width; ++j) acc[j] = P::fold(acc[j], x[j]);
        }
    }

    void store(std::uint64_t o, std::uint64_t run, typename P::Acc acc) const noexcept {
        if (runs == 1) {
            out[o] = P::finish(acc, g.reduce_count);
        } else {
            partials[o * runs + run] = acc;
        }
    }
};

// Joins the runs of each slice in run order.
template <class P>
struct JoinTask {
    const typename P::Acc* partials;
    typename P::Out* out;
    std::uint64_t runs;
    std::uint64_t reduce_count;

    void operator()(std::uint64_t o) const noexcept {
        typename P::Acc acc = partials[o * runs];
        for (std::uint64_t c = 1; c < runs; ++c) acc = P::combine(acc, partials[o * runs + c]);
        out[o] = P::finish(acc, reduce_count);
    }
};

// Whether neighbouring outputs are closer in memory than neighbouring slice elements.
bool outputs_are_innermost(const Geometry& g) {
    if (g.out_count < 2 || g.red_rank == 0 || g.kept_rank == 0) return false;
    std::uint64_t kept = UINT64_MAX;
    std::uint64_t reduced = UINT64_MAX;
    for (int d = 0; d < g.kept_rank; ++d) kept = std::min(kept, g.kept[d].stride);
    for (int d = 0; d < g.red_rank; ++d) reduced = std::min(reduced, g.red[d].stride);
    return kept < reduced;
}

template <class P>
void reduce_with(const Geometry& g, const typename P::In* in, typename P::Out* out) {
    if (g.out_count == 0) return;
    if (g.reduce_count == 0) {
        std::fill(out, out + g.out_count, P::finish(P::empty(), 0));
        return;
    }
    const bool blocked = outputs_are_innermost(g);
    const std::uint64_t width = blocked ? std::min(g.out_count, kOutputBlock) : 1;
    const std::uint64_t run_length = std::max<std::uint64_t>(1, kChunk / width);
    const std::uint64_t runs = ceil_div(g.reduce_count, run_length);
    const std::uint64_t units = blocked ? ceil_div(g.out_count, kOutputBlock) : g.out_count;
    const std::uint64_t unit_work = std::min(g.reduce_count, run_length) * width;
    const std::uint64_t units_per_task = runs == 1 ? std::max<std::uint64_t>(1, kChunk / unit_work) : 1;
    std::unique_ptr<typename P::Acc[]> partials;
    if (runs > 1) partials = std::make_unique_for_overwrite<typename P::Acc[]>(g.out_count * runs);
    const ReduceTask<P> task{g, in, out, partials.get(), runs, run_length, units, units_per_task, blocked};
    const std::uint64_t tasks = runs == 1 ? ceil_div(units, units_per_task) : units * runs;
    tensor_ops::for_each_host_index(tasks, task, units_per_task * unit_work * kFoldCost);
    if (runs > 1) {
        tensor_ops::for_each_host_index(g.out_count, JoinTask<P>{partials.get(), out, runs, g.reduce_count},
                                        runs * kFoldCost);
    }
}

void require_int64(const ReductionPlan& plan, const char* message) {
    VNH_CONTRACT_TEXT(plan.result_dtype == DataType::Int64, "plan.result_dtype == DataType::Int64", message);
}
void require_int32(const ReductionPlan& plan, const char* message) {
    VNH_CONTRACT_TEXT(plan.result_dtype == DataType::Int32, "plan.result_dtype == DataType::Int32", message);
}

} // namespace

void reduce_int32_cpu(const std::int32_t* input, void* output, const TensorShape& shape,
                      const std::vector<std::size_t>& strides, const ReductionPlan& plan, ReduceOp op,
                      std::size_t output_elements) {
    VNH_CONTRACT_TEXT(input != nullptr && output != nullptr, "input != nullptr && output != nullptr",
                      "Int32 CPU reduction requires valid input and output pointers");
    VNH_CONTRACT_TEXT(strides.size() == shape.rank(), "strides.size() == rank",
                      "Int32 CPU reduction shape and stride ranks must match");
    const bool full = plan.axes.size() == shape.rank();
    if (full) VNH_CONTRACT(output_elements == 1, "full Int32 reduction must produce one output element");
    const Geometry g = make_geometry(shape, strides, plan, output_elements);
    switch (op) {
    case ReduceOp::Sum:
        require_int64(plan, "Int32 sum requires Int64 output");
        reduce_with<SumI32>(g, input, static_cast<std::int64_t*>(output));
        return;
    case ReduceOp::Prod:
        require_int64(plan, "Int32 product requires Int64 output");
        reduce_with<ProdI32>(g, input, static_cast<std::int64_t*>(output));
        return;
    case ReduceOp::Max:
        require_int32(plan, "Int32 max requires Int32 output");
        reduce_with<MaxI32>(g, input, static_cast<std::int32_t*>(output));
        return;
    case ReduceOp::Min:
        require_int32(plan, "Int32 min requires Int32 output");
        reduce_with<MinI32>(g, input, static_cast<std::int32_t*>(output));
        return;
    default:
        VNH_CONTRACT_TEXT(false, "false",
                          full ? "full Int32 CPU reduction encountered an unsupported operation"
                               : "Int32 CPU reduction encountered an unsupported operation");
    }
}

void reduce_float32_cpu(const float* input, float* output, const TensorShape& shape, const ReductionPlan& plan,
                        ReduceOp op, std::size_t output_elements) {
    const Geometry g = make_geometry(shape, row_major_strides(shape), plan, output_elements);
    switch (op) {
    case ReduceOp::Sum: reduce_with<SumF>(g, input, output); return;
    case ReduceOp::Mean: reduce_with<MeanF>(g, input, output); return;
    case ReduceOp::Max: reduce_with<MaxF>(g, input, output); return;
    case ReduceOp::Min: reduce_with<MinF>(g, input, output); return;
    case ReduceOp::Prod: reduce_with<ProdF>(g, input, output); return;
    default:
        VNH_CONTRACT_TEXT(false, "false",
                          plan.axes.size() == shape.rank()
                              ? "full CPU Float32 reduction encountered an unsupported operation"
                              : "CPU Float32 reduction encountered an unsupported operation");
    }
}

void reduce_bool_cpu(const std::uint8_t* input, void* output, const TensorShape& shape, const ReductionPlan& plan,
                     ReduceOp op, std::size_t output_elements) {
    const Geometry g = make_geometry(shape, row_major_strides(shape), plan, output_elements);
    switch (op) {
    case ReduceOp::Sum: reduce_with<CountB>(g, input, static_cast<std::int64_t*>(output)); return;
    case ReduceOp::Prod: reduce_with<ProdB>(g, input, static_cast<std::int64_t*>(output)); return;
    case ReduceOp::Any: reduce_with<AnyB>(g, input, static_cast<std::uint8_t*>(output)); return;
    case ReduceOp::All: reduce_with<AllB>(g, input, static_cast<std::uint8_t*>(output)); return;
    default: VNH_CONTRACT_TEXT(false, "false", "CPU Bool reduction encountered an unsupported operation");
    }
}

} // namespace vnh::core
