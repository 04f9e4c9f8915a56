#pragma once

// BinaryExpr: one element-wise functor applied to two operand leaves of one data type,
// with an output shape the caller has already broadcast. Evaluation never defers (the
// callers decide that): it reads both operands dense, prepares the stream on CUDA,
// allocates the output and runs one launcher (same-shape or broadcasting) on the device
// or one host loop on the CPU.
//
// Element types follow the operands' data type: Float32 float, Float16 half, Int32 int,
// Int64 int64_t, UInt8 and Bool unsigned char (Bool only for comparisons and logic).
// A pair no route covers (UInt32, two different types, Bool arithmetic) falls to the
// float route, whose typed pointer refuses the operands before anything runs.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/export.hpp"
#include "core/cuda/cuda_stream_guard.hpp"
#include "core/tensor/dtype.hpp"
#include "core/tensor/element_ops.hpp"
#include "core/tensor/elementwise_launch.hpp"
#include "core/tensor/half.hpp"
#include "core/tensor/kernels/device_rules.hpp"
#include "core/tensor/kernels/launch_functors.hpp"
#include "core/tensor/lazy/lazy_ir.hpp"
#include "core/tensor/tensor.hpp"
#include "core/tensor/tensor_expr.hpp"
#include "core/tensor/tensor_internals.hpp"
#include "core/tensor/tensor_shape.hpp"
#include "core/tensor/tensor_streams.hpp"

namespace vnh::core {

namespace detail {

// Comparisons and logic write 0/1 bytes.
template <class Op>
inline constexpr bool is_comparison_functor_v = launch_ops::is_comparison_like<tensor_ops::device_rule_t<Op>>::value;

// The name recorded in the lazy IR for an evaluation.
template <class Op>
const std::string& binary_op_type_name() {
    static const std::string name = std::string("vnh::core::ops::") + Op::name;
    return name;
}

// The typed pointer of a tensor for writing (lazy snapshots sharing its storage are
// preserved first).
template <class T>
T* writable_ptr(Tensor& tensor) {
    TensorInternals::preserve_lazy_snapshots_before_write(tensor);
    return tensor.ptr<T>();
}

// Fills the size_t extents of a shape.
inline void shape_extents(const TensorShape& shape, std::size_t (&dims)[MAX_TENSOR_RANK]) noexcept {
    for (std::size_t d = 0; d < MAX_TENSOR_RANK; ++d) {
        dims[d] = d < shape.rank() ? static_cast<std::size_t>(shape.dims()[d]) : 0;
    }
}

// Runs op over (left, right) into out with element type In: same-shape or broadcasting,
// as a device launch on `stream` (with op's device rule) or a host loop (op's host rule).
template <class In, class Op>
void run_binary(Device device, Tensor& left, Tensor& right, Tensor& out, Op op, cuda::Stream stream) {
    using Out = std::conditional_t<is_comparison_functor_v<Op>, std::uint8_t, In>;
    const bool broadcast = left.shape() != out.shape() || right.shape() != out.shape();
    const std::size_t n = out.numel();
    TensorInternals::materialize_if_deferred(left);
    TensorInternals::materialize_if_deferred(right);
    Out* out_data = nullptr;
    const In* right_data = nullptr;
    const In* left_data = nullptr;
    // Operands are only read, so their pointers are taken read-only: lazy snapshots of
    // their storage need no copy.
    if (device == Device::CUDA) {
        out_data = writable_ptr<Out>(out);
        right_data = std::as_const(right).template ptr<In>();
        left_data = std::as_const(left).template ptr<In>();
    } else {
        left_data = std::as_const(left).template ptr<In>();
        right_data = std::as_const(right).template ptr<In>();
        out_data = writable_ptr<Out>(out);
    }
    if (n == 0) {
        return;
    }
    if (!broadcast) {
        if (device == Device::CUDA) {
            tensor_ops::launch_binary_op_generic(left_data, right_data, out_data, n, op, stream);
        } else {
            tensor_ops::cpu_binary_op(left_data, right_data, out_data, n, op);
        }
        return;
    }
    std::size_t left_dims[MAX_TENSOR_RANK];
    std::size_t right_dims[MAX_TENSOR_RANK];
    std::size_t out_dims[MAX_TENSOR_RANK];
    shape_extents(left.shape(), left_dims);
    shape_extents(right.shape(), right_dims);
    shape_extents(out.shape(), out_dims);
    if (device == Device::CUDA) {
        // Passing the device rule links to the exported instance.
        tensor_ops::launch_broadcast_binary(left_data, right_data, out_data, left_dims, right_dims, out_dims,
                                            left.shape().rank(), right.shape().rank(), out.shape().rank(), n,
                                            tensor_ops::device_functor<In>(op), stream);
    } else {
        tensor_ops::cpu_broadcast_binary(left_data, right_data, out_data, left_dims, right_dims, out_dims,
                                         left.shape().rank(), right.shape().rank(), out.shape().rank(), n, op);
    }
}

// Chooses the element type from the left operand's type, taken only when the right one
// has the same type; float otherwise.
template <class Op>
void dispatch_binary(Device device, Tensor& left, Tensor& right, Tensor& out, Op op, cuda::Stream stream) {
    const DataType type = left.dtype();
    const bool same = type == right.dtype();
    if constexpr (is_comparison_functor_v<Op>) {
        if (same && type == DataType::Bool) {
            return run_binary<std::uint8_t>(device, left, right, out, op, stream);
        }
    }
    if (same && type == DataType::Float16) {
        return run_binary<half>(device, left, right, out, op, stream);
    }
    if (same && type == DataType::Int64) {
        return run_binary<std::int64_t>(device, left, right, out, op, stream);
    }
    if constexpr (is_comparison_functor_v<Op>) {
        if (same && type == DataType::Int32) {
            return run_binary<std::int32_t>(device, left, right, out, op, stream);
        }
        if (same && type == DataType::UInt8) {
            return run_binary<std::uint8_t>(device, left, right, out, op, stream);
        }
    } else {
        if (same && type == DataType::UInt8) {
            return run_binary<std::uint8_t>(device, left, right, out, op, stream);
        }
        if (same && type == DataType::Int32) {
            return run_binary<std::int32_t>(device, left, right, out, op, stream);
        }
    }
    run_binary<float>(device, left, right, out, op, stream);
}

} // namespace detail

template <class Left, class Right, class Op>
class BinaryExpr : public TensorExpr<BinaryExpr<Left, Right, Op>> {
public:
    BinaryExpr(Left left, Right right, Op op, TensorShape shape, Device device, DataType dtype)
        : left_(std::move(left)), right_(std::move(right)), op_(op), shape_(shape), device_(device), dtype_(dtype) {}

    BinaryExpr(const BinaryExpr&) = default;
    BinaryExpr(BinaryExpr&&) noexcept = default;
    BinaryExpr& operator=(const BinaryExpr&) = default;
    BinaryExpr& operator=(BinaryExpr&&) noexcept = default;
    ~BinaryExpr() = default;

    [[nodiscard]] const TensorShape& shape_impl() const noexcept { return shape_; }
    [[nodiscard]] Device device_impl() const noexcept { return device_; }
    [[nodiscard]] DataType dtype_impl() const noexcept { return dtype_; }
    [[nodiscard]] cuda::Stream stream_hint_impl() const {
        const cuda::Stream left = left_.stream_hint_impl();
        return left != nullptr ? left : right_.stream_hint_impl();
    }
    [[nodiscard]] const Left& left() const noexcept { return left_; }
    [[nodiscard]] const Right& right() const noexcept { return right_; }

    // The same expression over snapshots of both operands.
    [[nodiscard]] BinaryExpr snapshot_impl() const {
        return BinaryExpr(left_.snapshot_impl(), right_.snapshot_impl(), op_, shape_, device_, dtype_);
    }

    // Computes op(left, right) into a new tensor now.
    [[nodiscard]] Tensor eval_impl() const {
        Tensor left = left_.eval_impl();
        Tensor right = right_.eval_impl();
        OptionalCudaStreamGuard stream_guard;
        if (device_ == Device::CUDA) {
            stream_guard.engage(prepare_inputs_for_stream({&left, &right}));
        }
        Tensor out = Tensor::empty(shape_, device_, dtype_, true);
        const cuda::Stream stream = device_ == Device::CUDA ? out.stream() : nullptr;
        detail::dispatch_binary(device_, left, right, out, op_, stream);
        if (internal::lazy_ir_active()) {
            internal::lazy_ir_record_binary(left, right, out, detail::binary_op_type_name<Op>());
        }
        return out;
    }

private:
    Left left_;
    Right right_;
    Op op_;
    TensorShape shape_;
    Device device_;
    DataType dtype_;
};

} // namespace vnh::core
