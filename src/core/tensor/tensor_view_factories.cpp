// The view factories every reshape, permutation, slice and broadcast ends in. A view
// copies no elements: it shares the source's storage owner and StorageMeta and carries
// its own shape, strides and state. Only create_view of a non-contiguous source views a
// dense copy instead; a deferred source gives a deferred view.

#include <fmt/format.h>

#include "core/contract.hpp"
#include "core/cuda/cuda_stream_context.hpp"
#include "core/tensor/lazy/lazy_expr_state.hpp"
#include "core/tensor/tensor.hpp"
#include "core/tensor/tensor_contract.hpp"

namespace vnh::core {

namespace {

// Every dimension counts, extents of 1 and 0 included.
bool strides_are_row_major(const TensorShape& shape, const RankedDims& strides) noexcept {
    std::uint64_t expected = 1;
    for (std::uint64_t i = shape.rank(); i-- > 0;) {
        if (strides[i] != expected) {
            return false;
        }
        expected *= shape.dims()[i];
    }
    return true;
}

} // namespace

Tensor Tensor::create_view(const TensorShape& new_shape) const {
    if (is_deferred()) {
        const std::uint64_t source_id = lazy_expr_id();
        const Tensor source = *this; // shares the state and so the pending expression
        Tensor view = make_deferred_expr_tensor(
            new_shape, device_, dtype_,
            [source, new_shape]() {
                Tensor materialized = source;
                materialized.materialize_if_deferred();
                return materialized.create_view(new_shape);
            },
            source_id != 0 ? std::vector<std::uint64_t>{source_id} : std::vector<std::uint64_t>{});
        view.ensure_state().stream = stream();
        return view;
    }
    if (!is_contiguous_) {
        return contiguous().create_view(new_shape);
    }
    Tensor view(data_, new_shape, device_, dtype_, nullptr);
    view.storage_ = storage_;
    view.storage_offset_ = storage_offset_;
    view.is_view_ = true;
    view.is_contiguous_ = true;
    propagate_view_meta(view);
    return view;
}

Tensor Tensor::create_strided_view(const TensorShape& new_shape, RankedDims new_strides) const {
    VNH_CONTRACT(new_strides.size() == new_shape.rank(), "strided view shape and stride ranks must match");
    VNH_CONTRACT(new_shape.elements() == numel(), "metadata-only view must preserve the logical element count");
    if (is_deferred()) {
        if (new_shape == shape_ && (new_strides == strides_ || new_strides == new_shape.strides())) {
            return create_view(new_shape);
        }
        const_cast<Tensor*>(this)->materialize_deferred_slow();
    }
    Tensor view;
    view.data_ = data_;
    view.storage_ = storage_;
    view.shape_ = new_shape;
    view.strides_ = new_strides;
    view.storage_offset_ = storage_offset_;
    view.device_ = device_;
    view.dtype_ = dtype_;
    view.is_view_ = true;
    view.id_ = profiling_enabled() ? next_id_.fetch_add(1, std::memory_order_relaxed) : 0;
    view.is_contiguous_ = strides_are_row_major(new_shape, new_strides);
    propagate_view_meta(view);
    return view;
}

Tensor Tensor::create_strided_view(const TensorShape& new_shape, const std::vector<std::uint64_t>& new_strides) const {
    return create_strided_view(new_shape, RankedDims(new_strides));
}

Tensor Tensor::create_broadcast_view(const TensorShape& target_shape, std::vector<std::uint64_t> new_strides) const {
    VNH_CONTRACT(new_strides.size() == target_shape.rank(), "broadcast view shape and stride ranks must match");
    if (is_deferred()) {
        const_cast<Tensor*>(this)->materialize_deferred_slow();
    }
    VNH_CONTRACT(is_valid(), "broadcast view requires a valid source tensor");
    Tensor view;
    view.data_ = data_;
    view.storage_ = storage_;
    view.shape_ = target_shape;
    view.strides_.assign(new_strides);
    view.storage_offset_ = storage_offset_;
    view.device_ = device_;
    view.dtype_ = dtype_;
    view.is_view_ = true;
    view.id_ = profiling_enabled() ? next_id_.fetch_add(1, std::memory_order_relaxed) : 0;
    bool contiguous = strides_are_row_major(target_shape, view.strides_);
    if (target_shape.elements() > 1) {
        for (const std::uint64_t stride : new_strides) {
            if (stride == 0) {
                contiguous = false;
            }
        }
    }
    view.is_contiguous_ = contiguous;
    propagate_view_meta(view);
    return view;
}

const Tensor& Tensor::contiguous_read(Tensor& scratch) const {
    if (is_contiguous_) {
        return *this;
    }
    scratch = contiguous();
    const Tensor& materialized = scratch;
    VNH_CONTRACT(materialized.is_contiguous(), "non-contiguous read materialization must produce dense storage");
    return materialized;
}

Tensor Tensor::ensure_same_device(const Tensor& other) const {
    if (other.device_ == device_) {
        return other;
    }
    return other.to(device_, nullptr);
}

Tensor Tensor::empty_like(const Tensor& other) {
    tensor_contract::require_valid(other, "empty_like", "template");
    const cuda::Stream home = other.stream();
    CurrentCudaStreamGuard guard(home);
    Tensor result = empty(other.shape_, other.device_, other.dtype_, true);
    result.ensure_state().stream = home;
    return result;
}

} // namespace vnh::core
