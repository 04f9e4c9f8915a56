#include "core/tensor/reduction_plan.hpp"

#include <algorithm>
#include <bit>
#include <bitset>
#include <cstddef>
#include <limits>

#include <fmt/format.h>

#include "core/contract.hpp"
#include "core/cuda/cuda_stream_guard.hpp"
#include "core/tensor/element_convert.hpp"
#include "core/tensor/element_ops.hpp"
#include "core/tensor/index_dispatch.hpp"
#include "core/tensor/lazy/lazy_ir.hpp"
#include "core/tensor/tensor_contract.hpp"
#include "core/tensor/tensor_internals.hpp"
#include "core/tensor/tensor_streams.hpp"

namespace vnh::core {

namespace {

// One element rule over a dense operand into a fresh output, where the output lives.
template <class Kernel>
void run_elementwise(const Tensor& out, std::uint64_t count, const Kernel& kernel, const char* tag) {
    const bool device = out.device() == Device::CUDA;
    tensor_ops::for_each_index(out.device(), device ? out.stream() : nullptr, count, kernel, tag);
}

// `op` with the scalar as its right operand.
template <class Op, class T>
struct scalar_right_op {
    T scalar;
    VNH_HOST_DEVICE auto operator()(T x) const noexcept { return Op{}(x, scalar); }
};

void record_scalar_unary(const Tensor& operand, const Tensor& out, const char* name) {
    if (internal::lazy_ir_active()) {
        internal::lazy_ir_record_unary(operand, out, name);
    }
}

} // namespace

const char* reduce_op_name(ReduceOp op) noexcept {
    switch (op) {
    case ReduceOp::Sum: return "sum";
    case ReduceOp::Mean: return "mean";
    case ReduceOp::Max: return "max";
    case ReduceOp::Min: return "min";
    case ReduceOp::Prod: return "prod";
    case ReduceOp::Any: return "any";
    case ReduceOp::All: return "all";
    case ReduceOp::Std: return "std";
    case ReduceOp::Var: return "var";
    case ReduceOp::Argmax: return "argmax";
    case ReduceOp::Argmin: return "argmin";
    case ReduceOp::CountNonzero: return "count_nonzero";
    case ReduceOp::Norm: return "norm";
    }
    return "unknown";
}

ReductionPlan make_reduction_plan(const TensorShape& shape, DataType dtype, ReduceOp op, const ReduceArgs& args) {
    const std::size_t rank = shape.rank();
    VNH_CONTRACT(rank <= static_cast<size_t>(std::numeric_limits<int>::max()),
                 "reduction rank exceeds supported axis index range");

    ReductionPlan plan;
    std::bitset<MAX_TENSOR_RANK> reduced;
    if (args.axes.empty()) {
        for (std::size_t i = 0; i < rank; ++i) {
            plan.axes.push_back(static_cast<int>(i));
            reduced.set(i);
        }
    } else if (rank == 0) {
        bool scalar_axis_seen = false;
        for (const int axis : args.axes) {
            const int resolved = axis < 0 ? axis + 1 : axis;
            VNH_CONTRACT(detail::tensor_dim_is_valid(resolved, rank),
                         fmt::format("reduce axis {} is out of range for rank {}", axis, 0));
            VNH_CONTRACT(!scalar_axis_seen, "reduce axes must be unique");
            scalar_axis_seen = true;
        }
    } else {
        for (const int axis : args.axes) {
            const int resolved = axis < 0 ? axis + static_cast<int>(rank) : axis;
            VNH_CONTRACT(resolved >= 0 && resolved < static_cast<int>(rank),
                         fmt::format("reduce axis {} is out of range for rank {}", axis, rank));
            VNH_CONTRACT(!reduced[static_cast<size_t>(resolved)], "reduce axes must be unique");
            reduced.set(static_cast<std::size_t>(resolved));
            plan.axes.push_back(resolved);
        }
        std::sort(plan.axes.begin(), plan.axes.end());
    }

    for (std::size_t i = 0; i < rank; ++i) {
        if (reduced[i]) {
            plan.reduce_count *= shape[i];
            if (args.keepdim) plan.output_dims.push_back(1);
        } else {
            plan.output_dims.push_back(shape[i]);
        }
    }

    const DataType input_dtype = dtype;
    const bool narrow_integral =
        input_dtype == DataType::Int32 || input_dtype == DataType::UInt8 || input_dtype == DataType::Bool;
    if (op == ReduceOp::Mean) {
        VNH_CONTRACT(input_dtype == DataType::Float32 || input_dtype == DataType::Float16,
                     "mean requires a floating-point tensor");
        plan.result_dtype = input_dtype;
    } else if (op == ReduceOp::Any || op == ReduceOp::All) {
        plan.result_dtype = DataType::Bool;
    } else if ((op == ReduceOp::Max || op == ReduceOp::Min) && input_dtype == DataType::Bool) {
        plan.result_dtype = DataType::Bool;
    } else if ((op == ReduceOp::Sum || op == ReduceOp::Prod) && narrow_integral) {
        plan.result_dtype = DataType::Int64;
    } else if (input_dtype == DataType::Bool) {
        plan.result_dtype = DataType::Int64;
    } else {
        plan.result_dtype = input_dtype;
    }
    return plan;
}

Tensor make_empty_reduction_result(const ReductionPlan& plan, Device device, ReduceOp op) {
    const TensorShape shape(plan.output_dims);
    if (shape.elements() == 0) {
        return Tensor::empty(shape, device, plan.result_dtype, true);
    }
    float value = 0.0f;
    switch (op) {
    case ReduceOp::Sum:
    case ReduceOp::Any: value = 0.0f; break;
    case ReduceOp::Prod:
    case ReduceOp::All: value = 1.0f; break;
    case ReduceOp::Mean:
    case ReduceOp::Std:
    case ReduceOp::Var: value = std::bit_cast<float>(0x7FC00000u); break;
    case ReduceOp::Max:
    case ReduceOp::Min: VNH_CONTRACT(false, "max/min reduction has no identity for an empty reduction slice"); break;
    default: VNH_CONTRACT(false, "empty reduction encountered an unsupported operation"); break;
    }
    return Tensor::full(shape, value, device, plan.result_dtype);
}

Tensor allocate_reduction_output(const TensorShape& shape, Device device, DataType dtype, const Tensor& input) {
    if (device != Device::CUDA) {
        return Tensor::empty(shape, device, dtype, true);
    }
    const cuda::Stream stream = prepare_inputs_for_stream({&input});
    CudaStreamGuard guard(stream);
    return Tensor::empty(shape, Device::CUDA, dtype, true);
}

namespace detail {

Tensor eager_scalar_not_equal(const Tensor& operand, float value) {
    tensor_contract::require_valid(operand, "ne", "tensor");
    Tensor scratch;
    const Tensor& src = TensorInternals::contiguous_read(operand, scratch);
    Tensor out = allocate_reduction_output(src.shape(), src.device(), DataType::Bool, src);
    const std::uint64_t n = src.numel();
    if (n != 0) {
        auto* dst = out.ptr<unsigned char>();
        switch (src.dtype()) {
        case DataType::Float32: {
            const scalar_right_op<ops::not_equal_op, float> op{value};
            const float* in = src.ptr<float>();
            run_elementwise(out, n, [=](std::uint64_t i) { dst[i] = op(in[i]); }, "tensor.scalar.not_equal");
            break;
        }
        case DataType::Float16: {
            const scalar_right_op<ops::not_equal_op, float> op{value};
            const half* in = src.ptr<half>();
            run_elementwise(out, n, [=](std::uint64_t i) { dst[i] = op(static_cast<float>(in[i])); },
                            "tensor.scalar.not_equal");
            break;
        }
        case DataType::Int32: {
            const scalar_right_op<ops::not_equal_op, std::int32_t> op{
                convert::float_to_int_saturating<std::int32_t>(value)};
            const int* in = src.ptr<int>();
            run_elementwise(out, n, [=](std::uint64_t i) { dst[i] = op(in[i]); }, "tensor.scalar.not_equal");
            break;
        }
        case DataType::Int64: {
            const scalar_right_op<ops::not_equal_op, std::int64_t> op{
                convert::float_to_int_saturating<std::int64_t>(value)};
            const std::int64_t* in = src.ptr<std::int64_t>();
            run_elementwise(out, n, [=](std::uint64_t i) { dst[i] = op(in[i]); }, "tensor.scalar.not_equal");
            break;
        }
        case DataType::UInt8:
        case DataType::Bool: {
            // The scalar goes through int to a byte, as the byte element types compare.
            const auto byte = static_cast<std::uint8_t>(convert::float_to_int_saturating<std::int32_t>(value));
            const scalar_right_op<ops::not_equal_op, std::uint8_t> op{byte};
            const unsigned char* in = src.ptr<unsigned char>();
            run_elementwise(out, n, [=](std::uint64_t i) { dst[i] = op(in[i]); }, "tensor.scalar.not_equal");
            break;
        }
        default:
            VNH_CONTRACT(false, fmt::format("scalar not-equal does not support {}", dtype_name(src.dtype())));
        }
    }
    record_scalar_unary(operand, out, "scalar_right_op<not_equal_op>");
    return out;
}

Tensor eager_scalar_pow(const Tensor& operand, float exponent) {
    tensor_contract::require_valid(operand, "pow", "tensor");
    Tensor scratch;
    const Tensor& src = TensorInternals::contiguous_read(operand, scratch);
    const DataType dtype = src.dtype();
    VNH_CONTRACT(dtype == DataType::Float32 || dtype == DataType::Int32,
                 "scalar power supports only Float32 and Int32");
    Tensor out = allocate_reduction_output(src.shape(), src.device(), dtype, src);
    const std::uint64_t n = src.numel();
    if (n != 0) {
        if (dtype == DataType::Float32) {
            const scalar_right_op<ops::pow_op, float> op{exponent};
            const float* in = src.ptr<float>();
            float* dst = out.ptr<float>();
            run_elementwise(out, n, [=](std::uint64_t i) { dst[i] = op(in[i]); }, "tensor.scalar.pow");
        } else {
            // Integer exponent by truncation; NaN and out-of-range exponents saturate
            // instead of being undefined.
            const scalar_right_op<ops::pow_op, std::int32_t> op{
                convert::float_to_int_saturating<std::int32_t>(exponent)};
            const int* in = src.ptr<int>();
            int* dst = out.ptr<int>();
            run_elementwise(out, n, [=](std::uint64_t i) { dst[i] = op(in[i]); }, "tensor.scalar.pow");
        }
    }
    record_scalar_unary(operand, out, "scalar_right_op<pow_op>");
    return out;
}

} // namespace detail

} // namespace vnh::core
