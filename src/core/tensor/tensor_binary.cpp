// Element-wise arithmetic, comparison and logic between two tensors, and the two
// tensor-with-scalar forms (ne, pow).
//
// Arithmetic promotes both operands to one type and takes one of three roads: deferred
// (large same-shape Float32 add/sub/mul/div, registered for pointwise fusion), direct
// (operands already of the result type, same shape, dense: one launch or loop) or general
// (convert, broadcast, evaluate a BinaryExpr). Comparisons and logic always take the
// general road with a Bool output and are never deferred.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "core/contract.hpp"
#include "core/tensor/binary_expr.hpp"
#include "core/cuda/cuda_stream_context.hpp"
#include "core/cuda/cuda_stream_guard.hpp"
#include "core/tensor/element_ops.hpp"
#include "core/tensor/elementwise_launch.hpp"
#include "core/tensor/lazy/lazy_executor.hpp"
#include "core/tensor/lazy/lazy_expr_state.hpp"
#include "core/tensor/lazy/lazy_ir.hpp"
#include "core/tensor/tensor.hpp"
#include "core/tensor/tensor_contract.hpp"
#include "core/tensor/tensor_expr.hpp"
#include "core/tensor/tensor_internals.hpp"
#include "core/tensor/internal/tensor_impl.hpp"
#include "core/tensor/tensor_streams.hpp"
#include "core/tensor/type_promotion.hpp"

namespace vnh::core {

namespace {

template <class Op>
inline constexpr bool is_fusable_arithmetic_v = std::is_same_v<Op, ops::add_op> || std::is_same_v<Op, ops::sub_op> ||
                                                std::is_same_v<Op, ops::mul_op> || std::is_same_v<Op, ops::div_op>;

template <class Op>
constexpr internal::LazyPointwiseOpKind fusion_kind() noexcept {
    if constexpr (std::is_same_v<Op, ops::add_op>) {
        return internal::LazyPointwiseOpKind::AddTensor;
    } else if constexpr (std::is_same_v<Op, ops::sub_op>) {
        return internal::LazyPointwiseOpKind::SubTensor;
    } else if constexpr (std::is_same_v<Op, ops::mul_op>) {
        return internal::LazyPointwiseOpKind::MulTensor;
    } else {
        return internal::LazyPointwiseOpKind::DivTensor;
    }
}

// out = op(first, second) over dense operands of one shape and element type T.
template <class T, class Op>
void run_direct(Device device, const Tensor& first, const Tensor& second, Tensor& out, Op op) {
    const T* a = first.ptr<T>();
    const T* b = second.ptr<T>();
    T* o = detail::writable_ptr<T>(out);
    const std::uint64_t n = out.numel();
    if (device == Device::CUDA) {
        tensor_ops::launch_binary_op_generic(a, b, o, n, op, out.stream());
    } else {
        tensor_ops::cpu_binary_op(a, b, o, n, op);
    }
}

template <class Op>
void dispatch_direct(DataType dtype, Device device, const Tensor& first, const Tensor& second, Tensor& out, Op op) {
    switch (dtype) {
    case DataType::Float32: run_direct<float>(device, first, second, out, op); return;
    case DataType::Float16: run_direct<half>(device, first, second, out, op); return;
    case DataType::Int32: run_direct<std::int32_t>(device, first, second, out, op); return;
    case DataType::Int64: run_direct<std::int64_t>(device, first, second, out, op); return;
    case DataType::UInt8: run_direct<std::uint8_t>(device, first, second, out, op); return;
    default: break;
    }
    throw std::logic_error("direct binary path reached with an unsupported data type");
}

// The materializer of a deferred Float32 result: computes op(a, b) at once.
template <class Op>
Tensor materialize_deferred_binary(Tensor a, Tensor b, Op op, const TensorShape& shape, Device device,
                                   cuda::Stream stream) {
    detail::TensorInternals::materialize_if_deferred(a);
    detail::TensorInternals::materialize_if_deferred(b);
    OptionalCudaStreamGuard guard;
    if (device == Device::CUDA) {
        guard.engage(prepare_inputs_for_stream({&a, &b}, stream));
    }
    Tensor out = Tensor::empty(shape, device, DataType::Float32, true);
    // Operands are only read: taking their pointers read-only spares the lazy snapshots
    // of their storage a needless copy.
    float* o = detail::writable_ptr<float>(out);
    const float* right = std::as_const(b).ptr<float>();
    const float* left = std::as_const(a).ptr<float>();
    if (device == Device::CUDA) {
        tensor_ops::launch_binary_op_generic(left, right, o, out.numel(), op, out.stream());
    } else {
        tensor_ops::cpu_binary_op(left, right, o, out.numel(), op);
    }
    return out;
}

// True when the divisor holds an element equal to zero (integral and Bool types).
bool integral_divisor_contains_zero(const Tensor& divisor) {
    const Tensor host = divisor.to(Device::CPU).contiguous();
    const std::uint64_t n = host.numel();
    auto any_zero = [n](const auto* values) {
        for (std::uint64_t i = 0; i < n; ++i) {
            if (values[i] == 0) {
                return true;
            }
        }
        return false;
    };
    switch (host.dtype()) {
    case DataType::Int32: return any_zero(host.ptr<int>());
    case DataType::Int64: return any_zero(host.ptr<std::int64_t>());
    default: return any_zero(host.ptr<unsigned char>());
    }
}

bool is_integral_or_bool(DataType dtype) noexcept {
    return dtype == DataType::Int32 || dtype == DataType::Int64 || dtype == DataType::UInt8 ||
           dtype == DataType::Bool;
}

// A tensor with one scalar as the right operand: result[i] = op(x[i], scalar) over an
// operand whose elements are T (Float32 or Int32). Converting it to a Tensor defers by the
// lazy size rule.
template <class Op, class T = float>
class ScalarRightExpr : public TensorExpr<ScalarRightExpr<Op, T>> {
public:
    ScalarRightExpr(TensorLeaf operand, T scalar, Op op, DataType dtype)
        : operand_(std::move(operand)), scalar_(scalar), op_(op), dtype_(dtype) {}

    [[nodiscard]] const TensorShape& shape_impl() const noexcept { return operand_.shape_impl(); }
    [[nodiscard]] Device device_impl() const noexcept { return operand_.device_impl(); }
    [[nodiscard]] DataType dtype_impl() const noexcept { return dtype_; }
    [[nodiscard]] cuda::Stream stream_hint_impl() const noexcept { return operand_.stream_hint_impl(); }
    [[nodiscard]] ScalarRightExpr snapshot_impl() const {
        return ScalarRightExpr(operand_.snapshot_impl(), scalar_, op_, dtype_);
    }

    [[nodiscard]] Tensor eval_impl() const {
        Tensor input = operand_.eval_impl();
        const Device device = input.device();
        OptionalCudaStreamGuard guard;
        if (device == Device::CUDA) {
            guard.engage(prepare_inputs_for_stream({&input}));
        }
        Tensor out = Tensor::empty(input.shape(), device, dtype_, true);
        using Out = decltype(Op{}(T{}, T{}));
        const T* in = input.ptr<T>();
        Out* o = detail::writable_ptr<Out>(out);
        // The host rule of op on the CPU, its device rule on CUDA.
        if (device == Device::CUDA) {
            const launch_ops::scalar_right_op<tensor_ops::device_rule_t<Op>, T> kernel{scalar_, {}};
            tensor_ops::launch_unary_op_generic(in, o, out.numel(), kernel, out.stream());
        } else {
            tensor_ops::cpu_unary_op(in, o, out.numel(), launch_ops::scalar_right_op<Op, T>{scalar_, op_});
        }
        return out;
    }

private:
    TensorLeaf operand_;
    T scalar_;
    Op op_;
    DataType dtype_;
};

} // namespace

// --- drivers --------------------------------------------------------------------------------

template <class Op>
Tensor Tensor::binary_op_with_promotion(const Tensor& other, Op op, bool promote_integral_to_float) const {
    validate_binary_op(other, false, true);
    const DataType result_dtype = arithmetic_result_dtype(dtype_, other.dtype_, promote_integral_to_float);

    if constexpr (is_fusable_arithmetic_v<Op>) {
        const bool eligible = result_dtype == DataType::Float32 && dtype_ == DataType::Float32 &&
                              other.dtype_ == DataType::Float32 && shape_ == other.shape_ && is_contiguous_ &&
                              other.is_contiguous_ && device_ == other.device_ && is_valid() && numel() > 0;
        if (eligible && internal::lazy_executor_pointwise_fusion_enabled() &&
            (has_lazy_expr() || numel() * 4 >= internal::lazy_executor_size_heuristic_threshold())) {
            const Tensor a = *this;
            const Tensor b = other;
            const Device device = device_;
            const TensorShape shape = shape_;
            cuda::Stream stream = nullptr;
            if (device == Device::CUDA) {
                stream = getCurrentCUDAStream();
                if (stream == nullptr) {
                    stream = a.stream();
                }
                if (stream == nullptr) {
                    stream = b.stream();
                }
            }
            std::vector<std::uint64_t> inputs{lazy_expr_id(), other.lazy_expr_id()};
            // The closure reads its operands through lazy snapshot cells, so an in-place write
            // to either storage before materialisation leaves the recorded values intact.
            std::function<Tensor()> materializer = [sa = a.create_lazy_snapshot(), sb = b.create_lazy_snapshot(), op,
                                                    shape, device, stream]() {
                return materialize_deferred_binary(*sa, *sb, op, shape, device, stream);
            };
            Tensor result =
                make_deferred_expr_tensor(shape, device, DataType::Float32, std::move(materializer), std::move(inputs));
            if (device == Device::CUDA) {
                result.set_stream(stream);
            }
            if (result.is_deferred() && result.lazy_expr_id() != 0) {
                std::shared_ptr<Tensor> operand = internal::lazy_executor_snapshot_operand(b);
                std::weak_ptr<LazyExprState> weak = result.state_->lazy;
                internal::lazy_executor_register_pointwise_fusion_op(
                    result.lazy_expr_id(), lazy_expr_id(), a,
                    internal::LazyPointwiseOp{fusion_kind<Op>(), 0.0f, std::move(operand)}, std::move(weak));
            }
            return result;
        }
    }

    const bool direct = dtype_ == result_dtype && other.dtype_ == result_dtype && shape_ == other.shape_ &&
                        is_contiguous_ && other.is_contiguous_ && !is_deferred() && !other.is_deferred() &&
                        (result_dtype == DataType::Float32 || result_dtype == DataType::Float16 ||
                         result_dtype == DataType::Int32 || result_dtype == DataType::Int64 ||
                         result_dtype == DataType::UInt8);
    if (direct) {
        OptionalCudaStreamGuard guard;
        if (device_ == Device::CUDA && numel() > 0) {
            guard.engage(prepare_inputs_for_stream({this, &other}));
        }
        Tensor out = empty(shape_, device_, result_dtype, true);
        if (numel() > 0) {
            dispatch_direct(result_dtype, device_, *this, other, out, op);
        }
        internal::lazy_ir_record_binary(*this, other, out, "binary");
        return out;
    }

    const Tensor first = dtype_ != result_dtype ? to(result_dtype) : *this;
    const Tensor second = other.dtype_ != result_dtype ? other.to(result_dtype) : other;
    const TensorShape shape = first.broadcast_shape(second.shape());
    BinaryExpr<TensorLeaf, TensorLeaf, Op> expr(TensorLeaf(first), TensorLeaf(second), op, shape, first.device(),
                                                result_dtype);
    Tensor out = expr.eval_impl();
    internal::lazy_ir_record_binary(first, second, out, "binary");
    return out;
}

template <class Op>
Tensor Tensor::comparison_op(const Tensor& other, Op op) const {
    validate_binary_op(other, false, true);
    const DataType common = promote_types(dtype_, other.dtype_);
    const Tensor left = dtype_ != common ? to(common) : *this;
    const Tensor right = other.dtype_ != common ? other.to(common) : other;
    const TensorShape shape = left.broadcast_shape(right.shape());
    BinaryExpr<TensorLeaf, TensorLeaf, Op> expr(TensorLeaf(left), TensorLeaf(right), op, shape, left.device(),
                                                DataType::Bool);
    Tensor out = expr.eval_impl();
    internal::lazy_ir_record_binary(left, right, out, "comparison");
    return out;
}

// --- arithmetic -------------------------------------------------------------------------------

Tensor Tensor::add(const Tensor& other) const { return binary_op_with_promotion(other, ops::add_op{}, false); }
Tensor Tensor::sub(const Tensor& other) const { return binary_op_with_promotion(other, ops::sub_op{}, false); }
Tensor Tensor::mul(const Tensor& other) const { return binary_op_with_promotion(other, ops::mul_op{}, false); }
// Integral and Bool operands divide in Float32.
Tensor Tensor::div(const Tensor& other) const { return binary_op_with_promotion(other, ops::div_op{}, true); }
Tensor Tensor::pow(const Tensor& other) const { return binary_op_with_promotion(other, ops::pow_op{}, false); }
Tensor Tensor::maximum(const Tensor& other) const {
    return binary_op_with_promotion(other, ops::maximum_op{}, false);
}
Tensor Tensor::minimum(const Tensor& other) const {
    return binary_op_with_promotion(other, ops::minimum_op{}, false);
}

Tensor Tensor::mod(const Tensor& other) const {
    if (is_valid() && other.is_valid() && is_integral_or_bool(dtype_) && is_integral_or_bool(other.dtype_)) {
        const bool contains_zero = integral_divisor_contains_zero(other);
        VNH_CONTRACT(!contains_zero, "integer modulo divisor must not contain zero");
    }
    return binary_op_with_promotion(other, ops::mod_op{}, false);
}

// --- comparison and logic -----------------------------------------------------------------------

Tensor Tensor::eq(const Tensor& other) const { return comparison_op(other, ops::equal_op{}); }
Tensor Tensor::ne(const Tensor& other) const { return comparison_op(other, ops::not_equal_op{}); }
Tensor Tensor::gt(const Tensor& other) const { return comparison_op(other, ops::greater_op{}); }
Tensor Tensor::ge(const Tensor& other) const { return comparison_op(other, ops::greater_equal_op{}); }
Tensor Tensor::lt(const Tensor& other) const { return comparison_op(other, ops::less_op{}); }
Tensor Tensor::le(const Tensor& other) const { return comparison_op(other, ops::less_equal_op{}); }

Tensor Tensor::logical_and(const Tensor& other) const {
    VNH_CONTRACT(dtype_ == DataType::Bool && other.dtype() == DataType::Bool, "logical_and requires Bool tensors");
    return comparison_op(other, ops::logical_and_op{});
}

Tensor Tensor::logical_or(const Tensor& other) const {
    VNH_CONTRACT(dtype_ == DataType::Bool && other.dtype() == DataType::Bool, "logical_or requires Bool tensors");
    return comparison_op(other, ops::logical_or_op{});
}

Tensor Tensor::logical_xor(const Tensor& other) const {
    VNH_CONTRACT(dtype_ == DataType::Bool && other.dtype() == DataType::Bool, "logical_xor requires Bool tensors");
    return comparison_op(other, ops::logical_xor_op{});
}

Tensor Tensor::operator~() const {
    VNH_CONTRACT(is_valid(), "bitwise NOT requires a valid tensor");
    VNH_CONTRACT(dtype_ == DataType::Bool, "bitwise NOT requires Bool dtype");
    return logical_not();
}

Tensor Tensor::operator|(const Tensor& other) const {
    VNH_CONTRACT(is_valid() && other.is_valid(), "bitwise OR requires valid tensors");
    VNH_CONTRACT(dtype_ == DataType::Bool && other.dtype() == DataType::Bool, "bitwise OR requires Bool tensors");
    VNH_CONTRACT(device_ == other.device(), "bitwise OR requires tensors on the same device");
    return logical_or(other);
}

// Both sides are always evaluated: these are element-wise, not short-circuit.
Tensor Tensor::operator&&(const Tensor& other) const { return logical_and(other); }
Tensor Tensor::operator||(const Tensor& other) const { return logical_or(other); }

// --- tensor with scalar -----------------------------------------------------------------------

template <class Scalar>
    requires std::is_arithmetic_v<Scalar>
Tensor Tensor::ne(Scalar value) const {
    if constexpr (std::is_integral_v<Scalar>) {
        // Integer scalars compare exactly: integral and Bool elements as Int32.
        const Scalar checked = validated_scalar_operand(
            value, "ne", {DataType::Float32, DataType::Int32, DataType::UInt8, DataType::Bool});
        if (numel() == 0) {
            return empty(shape_, device_, DataType::Bool);
        }
        if (dtype_ == DataType::Float32) {
            return ScalarRightExpr<ops::not_equal_op>(TensorLeaf(*this), static_cast<float>(checked),
                                                      ops::not_equal_op{}, DataType::Bool);
        }
        const Tensor operand = dtype_ == DataType::Int32 ? *this : to(DataType::Int32);
        return ScalarRightExpr<ops::not_equal_op, std::int32_t>(TensorLeaf(operand), static_cast<std::int32_t>(checked),
                                                                ops::not_equal_op{}, DataType::Bool);
    }
    if (!is_valid()) {
        throw std::runtime_error("Unary operation on invalid tensor");
    }
    tensor_contract::require_dtype(*this, {DataType::Float32, DataType::Int32, DataType::UInt8, DataType::Bool}, "ne",
                                   "input");
    if (numel() == 0) {
        return empty(shape_, device_, DataType::Bool);
    }
    const Tensor operand = dtype_ == DataType::Float32 ? *this : to(DataType::Float32);
    return ScalarRightExpr<ops::not_equal_op>(TensorLeaf(operand), static_cast<float>(value), ops::not_equal_op{},
                                              DataType::Bool);
}

template <class Scalar>
    requires std::is_arithmetic_v<Scalar>
Tensor Tensor::pow(Scalar exponent) const {
    if (!is_valid()) {
        throw std::runtime_error("Unary operation on invalid tensor");
    }
    tensor_contract::require_dtype(*this, {DataType::Float32, DataType::Int32}, "pow", "input");
    if (numel() == 0) {
        return empty(shape_, device_, DataType::Float32);
    }
    const Tensor operand = dtype_ == DataType::Float32 ? *this : to(DataType::Float32);
    Tensor result = ScalarRightExpr<ops::pow_op>(TensorLeaf(operand), static_cast<float>(exponent), ops::pow_op{},
                                                 DataType::Float32);
    link_deferred_result_to_inputs(result, {operand.lazy_expr_id()});
    return result;
}

template VNH_CORE_API Tensor Tensor::ne<float>(float) const;
template VNH_CORE_API Tensor Tensor::ne<double>(double) const;
template VNH_CORE_API Tensor Tensor::ne<int>(int) const;
template VNH_CORE_API Tensor Tensor::pow<float>(float) const;
template VNH_CORE_API Tensor Tensor::pow<double>(double) const;
template VNH_CORE_API Tensor Tensor::pow<int>(int) const;

} // namespace vnh::core
