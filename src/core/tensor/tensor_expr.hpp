#pragma once

// Leaves and the common base of the element-wise tensor expressions.
//
// TensorLeaf stands for one existing tensor through a shared cell: copies of the leaf and
// the closure of a deferred result share that cell. Once the cell is registered as a lazy
// snapshot of its tensor's storage (snapshot_impl), a later in-place write to the storage
// first gives the cell a private copy, so holders of the cell keep the values of the
// moment of the snapshot.
//
// TensorExpr<Derived> is a data-free base used by static polymorphism: each member calls
// the derived type's like-named `_impl` member. Converting an expression to a Tensor
// evaluates it at once, or, for results of at least the lazy size threshold, returns a
// deferred tensor whose closure evaluates a snapshot of the expression on first use.

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "core/contract.hpp"
#include "core/cuda/runtime/device_runtime.hpp"
#include "core/export.hpp"
#include "core/tensor/dtype.hpp"
#include "core/tensor/lazy/lazy_executor.hpp"
#include "core/tensor/tensor.hpp"
#include "core/tensor/tensor_internals.hpp"
#include "core/tensor/tensor_shape.hpp"

namespace vnh::core {

template <class Derived>
class TensorExpr {
public:
    TensorExpr() noexcept = default;
    TensorExpr(const TensorExpr&) noexcept = default;
    TensorExpr(TensorExpr&&) noexcept = default;
    // The base holds nothing: assignment is the derived type's business.
    TensorExpr& operator=(const TensorExpr&) noexcept { return *this; }
    TensorExpr& operator=(TensorExpr&&) noexcept { return *this; }
    ~TensorExpr() = default;

    [[nodiscard]] Derived& derived() noexcept { return static_cast<Derived&>(*this); }
    [[nodiscard]] const Derived& derived() const noexcept { return static_cast<const Derived&>(*this); }

    [[nodiscard]] decltype(auto) shape() const { return derived().shape_impl(); }
    [[nodiscard]] Device device() const { return derived().device_impl(); }
    [[nodiscard]] DataType dtype() const { return derived().dtype_impl(); }
    [[nodiscard]] cuda::Stream stream_hint() const { return derived().stream_hint_impl(); }
    [[nodiscard]] Tensor eval() const { return derived().eval_impl(); }
    [[nodiscard]] auto snapshot() const { return derived().snapshot_impl(); }

    // Eager below the lazy size threshold (decided from shape and type alone, on every
    // device); otherwise a deferred tensor over a snapshot of the expression, carrying the
    // snapshot's stream hint.
    operator Tensor() const { // NOLINT(google-explicit-constructor): expressions convert implicitly
        Derived expr = derived();
        const TensorShape shape = expr.shape_impl();
        const Device device = expr.device_impl();
        const DataType dtype = expr.dtype_impl();
        const std::uint64_t bytes = shape.elements() * dtype_size(dtype);
        if (!internal::lazy_size_heuristic_should_defer(bytes)) {
            return expr.eval_impl();
        }
        auto snap = expr.snapshot_impl();
        const cuda::Stream hint = snap.stream_hint_impl();
        std::function<Tensor()> materializer = [deferred = std::move(snap)]() { return deferred.eval_impl(); };
        Tensor result = detail::TensorInternals::make_deferred_expr_tensor(shape, device, dtype, std::move(materializer));
        result.set_stream(hint);
        return result;
    }
};

class TensorLeaf : public TensorExpr<TensorLeaf> {
public:
    explicit TensorLeaf(Tensor tensor) : tensor_ptr_(std::make_shared<Tensor>(std::move(tensor))) {}
    explicit TensorLeaf(std::shared_ptr<Tensor> cell) : tensor_ptr_(std::move(cell)) {
        VNH_CONTRACT(tensor_ptr_ != nullptr, "TensorLeaf requires a valid tensor cell");
    }
    TensorLeaf(const TensorLeaf& other) noexcept : TensorExpr<TensorLeaf>(), tensor_ptr_(other.tensor_ptr_) {}
    TensorLeaf(TensorLeaf&& other) noexcept : TensorExpr<TensorLeaf>(), tensor_ptr_(std::move(other.tensor_ptr_)) {}
    TensorLeaf& operator=(const TensorLeaf& other) noexcept {
        std::shared_ptr<Tensor> share = other.tensor_ptr_; // before releasing ours: self-assignment
        tensor_ptr_ = std::move(share);
        return *this;
    }
    TensorLeaf& operator=(TensorLeaf&& other) noexcept {
        std::shared_ptr<Tensor> taken = std::move(other.tensor_ptr_);
        tensor_ptr_ = std::move(taken);
        return *this;
    }
    ~TensorLeaf() = default;

    [[nodiscard]] const TensorShape& shape_impl() const noexcept { return tensor_ptr_->shape(); }
    [[nodiscard]] Device device_impl() const noexcept { return tensor_ptr_->device(); }
    [[nodiscard]] DataType dtype_impl() const noexcept { return tensor_ptr_->dtype(); }

    // The home stream of the cell tensor's storage; null without a cell or storage.
    [[nodiscard]] cuda::Stream stream_hint_impl() const noexcept {
        if (tensor_ptr_ == nullptr || tensor_ptr_->storage_ == nullptr) {
            return nullptr;
        }
        return tensor_ptr_->stream();
    }

    // Dense with offset 0: a shallow copy sharing storage; otherwise a dense copy.
    [[nodiscard]] Tensor eval_impl() const {
        const Tensor& tensor = *tensor_ptr_;
        if (tensor.storage_offset() == 0 && tensor.is_contiguous()) {
            return tensor;
        }
        return tensor.contiguous();
    }

    // Registers the cell as a lazy snapshot of its tensor's storage and shares it.
    [[nodiscard]] TensorLeaf snapshot_impl() const {
        tensor_ptr_->register_lazy_snapshot_cell(tensor_ptr_);
        return TensorLeaf(*this);
    }

    [[nodiscard]] const std::shared_ptr<Tensor>& cell() const noexcept { return tensor_ptr_; }

private:
    std::shared_ptr<Tensor> tensor_ptr_;
};

} // namespace vnh::core
