#pragma once

// UnaryExpr: one element-wise function applied to one operand leaf. Converting it to a
// Tensor (TensorExpr's conversion) either evaluates now or, for results of at least the
// lazy size threshold, returns a deferred tensor whose closure holds the expression over
// a snapshot of the operand, so the deferred value is that of the operand at conversion
// time.
//
// Evaluation reads the operand packed (a strided operand is copied dense first) and
// applies the functor element by element: Float32, Int32 and one-byte (UInt8, Bool)
// operands, the result element type being whatever the functor yields for the operand's
// element type (float, int or a 0/1 byte). The CPU loop applies the host rule; the device
// launch applies the functor's device rule, an Int32 operand of a float function being
// read as float per element there too.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/cuda/cuda_stream_guard.hpp"
#include "core/tensor/dtype.hpp"
#include "core/tensor/element_ops.hpp"
#include "core/tensor/elementwise_launch.hpp"
#include "core/tensor/lazy/lazy_executor.hpp"
#include "core/tensor/lazy/lazy_ir.hpp"
#include "core/tensor/tensor.hpp"
#include "core/tensor/tensor_expr.hpp"
#include "core/tensor/tensor_streams.hpp"

namespace vnh::core {

namespace unary_detail {

template <class T>
inline constexpr bool is_known_element_v =
    std::is_same_v<T, float> || std::is_same_v<T, int> || std::is_same_v<T, unsigned char>;

template <class T>
constexpr DataType element_dtype() noexcept {
    if constexpr (std::is_same_v<T, float>) {
        return DataType::Float32;
    } else if constexpr (std::is_same_v<T, int>) {
        return DataType::Int32;
    } else {
        return DataType::Bool; // a 0/1 byte; UInt8 shares the layout
    }
}

// The name recorded in the lazy IR: the functor's qualified name.
template <class Op>
const std::string& qualified_op_name() {
    static const std::string name = std::string("vnh::core::ops::") + Op::name;
    return name;
}

// out[i] = op(in[i]) over packed buffers: the device launcher on `stream` (device rule), or
// the host loop (host rule).
template <class Op, class In, class Out>
void run_unary_elements(Device device, const In* in, Out* out, std::uint64_t n, Op op, cuda::Stream stream) {
    if (device == Device::CUDA) {
        tensor_ops::launch_unary_op_generic(in, out, n, op, stream);
    } else {
        tensor_ops::cpu_unary_op(in, out, n, op);
    }
}

template <class Op, class In>
void eval_unary_typed(const Tensor& input, Tensor& result, Op op, cuda::Stream stream) {
    using Stored = std::remove_cvref_t<decltype(op(In{}))>;
    static_assert(is_known_element_v<Stored>, "unary functor yields an unsupported element type");
    const DataType produced = element_dtype<Stored>();
    const bool byte_result = produced == DataType::Bool &&
                             (result.dtype() == DataType::Bool || result.dtype() == DataType::UInt8);
    if (produced != result.dtype() && !byte_result) {
        throw std::runtime_error(std::string("unary ") + Op::name + ": result dtype " +
                                 dtype_name(result.dtype()) + " does not match the operation's element type " +
                                 dtype_name(produced));
    }
    const In* in = input.template ptr<In>();
    Stored* out = result.template ptr<Stored>();
    run_unary_elements(result.device(), in, out, result.numel(), op, stream);
}

} // namespace unary_detail

template <class Operand, class Op>
class UnaryExpr : public TensorExpr<UnaryExpr<Operand, Op>> {
public:
    UnaryExpr(Operand operand, Op op, TensorShape shape, Device device, DataType dtype)
        : operand_(std::move(operand)), op_(op), shape_(shape), device_(device), dtype_(dtype) {}

    UnaryExpr(const UnaryExpr&) = default;
    UnaryExpr(UnaryExpr&&) noexcept = default;
    UnaryExpr& operator=(const UnaryExpr&) = default;
    UnaryExpr& operator=(UnaryExpr&&) noexcept = default;
    ~UnaryExpr() = default;

    [[nodiscard]] const TensorShape& shape_impl() const noexcept { return shape_; }
    [[nodiscard]] Device device_impl() const noexcept { return device_; }
    [[nodiscard]] DataType dtype_impl() const noexcept { return dtype_; }
    [[nodiscard]] cuda::Stream stream_hint_impl() const { return operand_.stream_hint_impl(); }
    [[nodiscard]] const Operand& operand() const noexcept { return operand_; }
    [[nodiscard]] Op op() const noexcept { return op_; }

    // The same expression over a snapshot of the operand.
    [[nodiscard]] UnaryExpr snapshot_impl() const {
        return UnaryExpr(operand_.snapshot_impl(), op_, shape_, device_, dtype_);
    }

    // Computes the result now.
    [[nodiscard]] Tensor eval_impl() const {
        const Tensor input = operand_.eval_impl();
        OptionalCudaStreamGuard stream_guard;
        cuda::Stream stream = nullptr;
        if (device_ == Device::CUDA) {
            stream = prepare_inputs_for_stream({&input});
            stream_guard.engage(stream);
        }
        Tensor result = Tensor::empty(shape_, device_, dtype_, true);
        if (result.numel() > 0) {
            if (device_ == Device::CUDA) {
                stream = result.stream();
            }
            switch (input.dtype()) {
            case DataType::Float32: unary_detail::eval_unary_typed<Op, float>(input, result, op_, stream); break;
            case DataType::Int32: unary_detail::eval_unary_typed<Op, int>(input, result, op_, stream); break;
            case DataType::UInt8:
            case DataType::Bool:
                unary_detail::eval_unary_typed<Op, unsigned char>(input, result, op_, stream);
                break;
            default:
                throw std::runtime_error(std::string("unary ") + Op::name + ": unsupported operand dtype " +
                                         dtype_name(input.dtype()));
            }
        }
        if (internal::lazy_ir_active()) {
            internal::lazy_ir_record_unary(input, result, unary_detail::qualified_op_name<Op>());
        }
        return result;
    }

private:
    Operand operand_;
    Op op_;
    TensorShape shape_;
    Device device_;
    DataType dtype_;
};

} // namespace vnh::core
