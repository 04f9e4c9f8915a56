// Reductions of tensors: the generic reduction, its members and scalar forms, norms,
// extreme values with their positions, running sums, closeness and finiteness tests,
// normalisation and multinomial sampling.
//
// The generic reduction only routes: host tensors go to the host reduction loops, device
// tensors to the device reduction routes. Both cut the work by the shape alone and join
// partial results in a fixed order, so a reduction gives the same bits on every run. The
// host loops accumulate Float32 sums and means in double; the device routes use their
// kernels' accumulators (mostly float), so the two devices agree closely, not bit for bit.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/contract.hpp"
#include "core/cuda_breadcrumbs.hpp"
#include "core/cuda_diagnostics.hpp"
#include "core/cuda/cuda_stream_guard.hpp"
#include "core/tensor/element_ops.hpp"
#include "core/tensor/host_reduce_loops.hpp"
#include "core/tensor/index_dispatch.hpp"
#include "core/tensor/kernels/reduce_routes.hpp"
#include "core/tensor/kernels/transform_reduce.hpp"
#include "core/tensor/lazy/lazy_executor.hpp"
#include "core/tensor/lazy/lazy_ir.hpp"
#include "core/tensor/reduction_plan.hpp"
#include "core/tensor/tensor.hpp"
#include "core/tensor_trace.hpp"
#include "core/tensor/tensor_contract.hpp"
#include "core/tensor/tensor_internals.hpp"
#include "core/tensor/tensor_streams.hpp"

namespace vnh::core {

namespace {

struct IsInf {
    bool operator()(float x) const noexcept { return std::isinf(x); }
};
struct IsNan {
    bool operator()(float x) const noexcept { return x != x; }
};

// One line along the dimension per index, summed in order; lines are independent.
template <class T>
struct CumsumLines {
    T* v;
    std::uint64_t inner;
    std::uint64_t n;
    VNH_HOST_DEVICE void operator()(std::uint64_t line) const noexcept {
        const std::uint64_t base = (line / inner) * inner * n + line % inner;
        for (std::uint64_t k = 1; k < n; ++k) {
            v[base + k * inner] = ops::add_op{}(v[base + k * inner], v[base + (k - 1) * inner]);
        }
    }
};

// In-place running sums along `dim` of dense row-major Float32 or Int32 data.
void cumsum_lines(Device device, cuda::Stream stream, void* data, const std::uint64_t* dims, std::uint64_t rank,
                  int dim, DataType dtype) {
    if (dtype != DataType::Float32 && dtype != DataType::Int32) return;
    std::uint64_t inner = 1;
    for (std::uint64_t d = static_cast<std::uint64_t>(dim) + 1; d < rank; ++d) inner *= dims[d];
    std::uint64_t outer = 1;
    for (std::uint64_t d = 0; d < static_cast<std::uint64_t>(dim); ++d) outer *= dims[d];
    const std::uint64_t n = rank == 0 ? 1 : dims[dim];
    const std::uint64_t lines = outer * inner;
    if (lines == 0 || n == 0) return;
    if (dtype == DataType::Float32) {
        tensor_ops::for_each_index(device, stream, lines, CumsumLines<float>{static_cast<float*>(data), inner, n},
                                   "tensor.ops.cumsum", n);
    } else {
        tensor_ops::for_each_index(device, stream, lines,
                                   CumsumLines<std::int32_t>{static_cast<std::int32_t*>(data), inner, n},
                                   "tensor.ops.cumsum", n);
    }
}

} // namespace

namespace tensor_ops {

void launch_cumsum(void* data, const std::uint64_t* dims, std::uint64_t rank, int dim, DataType dtype,
                   cuda::Stream stream) {
    cumsum_lines(Device::CUDA, stream, data, dims, rank, dim, dtype);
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
    debug::TensorOpTraceScope trace(reduce_op_name(op), *this, VNH_SOURCE_SITE());
    const auto reduction = [&]() -> Tensor {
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
        switch (dtype_) {
        case DataType::Float32:
            reduce_float32_cpu(dense.ptr<float>(), out.ptr<float>(), dense.shape(), plan, op, out.numel());
            if (internal::lazy_ir_active() && plan.axes.size() < shape_.rank()) {
                internal::lazy_ir_record_reduce(dense, out, reduce_op_name(op));
            }
            break;
        case DataType::Int32: {
            const RankedDims strides = dense.strides();
            reduce_int32_cpu(dense.ptr<int>(), out.data_ptr(), dense.shape(),
                             std::vector<std::size_t>(strides.begin(), strides.end()), plan, op, out.numel());
            break;
        }
        default:
            reduce_bool_cpu(dense.ptr<unsigned char>(), out.data_ptr(), dense.shape(), plan, op, out.numel());
            break;
        }
        return out;
    };
    Tensor out = reduction();
    trace.result(out);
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
    cumsum_lines(Device::CPU, nullptr, result.data_ptr(), result.shape().dims().data(), result.shape().rank(), dim,
                 dtype_);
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
    tensor_ops::for_each_index(device_, device_ == Device::CUDA ? out.stream() : nullptr, n, task, "tensor.normalize");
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
