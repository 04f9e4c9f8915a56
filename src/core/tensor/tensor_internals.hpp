#pragma once

// The door through which internal code of the tensor library (lazy IR and executor,
// serialisation, operation drivers) reaches private members of Tensor. Not for use
// outside src/core/tensor.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

#include "core/tensor/lazy/lazy_ir.hpp"
#include "core/tensor/tensor.hpp"

namespace vnh::core::detail {

struct TensorInternals {
    // What the lazy IR reads of a tensor, with the tensor's registered flag.
    [[nodiscard]] static internal::LazyIrTensorRef lazy_ir_ref(const Tensor& tensor) {
        internal::LazyIrTensorRef ref;
        ref.id = tensor.id_;
        ref.device = tensor.device_;
        ref.dtype = tensor.dtype_;
        ref.shape = tensor.shape_;
        ref.registered = &tensor.lazy_ir_registered_;
        return ref;
    }
    [[nodiscard]] static bool lazy_ir_registered(const Tensor& tensor) noexcept { return tensor.lazy_ir_registered_; }

    [[nodiscard]] static const std::shared_ptr<Tensor::TensorState>& state(const Tensor& tensor) noexcept {
        return tensor.state_;
    }
    [[nodiscard]] static const std::shared_ptr<StorageMeta>& storage_meta(const Tensor& tensor) noexcept {
        return tensor.storage_meta_;
    }
    [[nodiscard]] static const std::shared_ptr<void>& storage(const Tensor& tensor) noexcept {
        return tensor.storage_;
    }
    // The storage base, without the offset and without any check.
    [[nodiscard]] static void* raw_data(const Tensor& tensor) noexcept { return tensor.data_; }

    static void materialize_if_deferred(const Tensor& tensor) { tensor.materialize_if_deferred(); }
    static void materialize_deferred_slow(Tensor& tensor) { tensor.materialize_deferred_slow(); }
    [[nodiscard]] static Tensor make_deferred_expr_tensor(TensorShape shape, Device device, DataType dtype,
                                                          std::function<Tensor()> materializer,
                                                          std::vector<std::uint64_t> input_ids = {}) {
        return Tensor::make_deferred_expr_tensor(shape, device, dtype, std::move(materializer), std::move(input_ids));
    }
    static void link_deferred_result_to_inputs(Tensor& result, std::initializer_list<std::uint64_t> input_ids) {
        Tensor::link_deferred_result_to_inputs(result, input_ids);
    }
    static void preserve_lazy_snapshots_before_write(Tensor& tensor) { tensor.preserve_lazy_snapshots_before_write(); }
    [[nodiscard]] static std::shared_ptr<Tensor> create_lazy_snapshot(const Tensor& tensor) {
        return tensor.create_lazy_snapshot();
    }

    // --- views ---
    [[nodiscard]] static Tensor create_view(const Tensor& base, const TensorShape& shape) {
        return base.create_view(shape);
    }
    [[nodiscard]] static Tensor create_strided_view(const Tensor& base, const TensorShape& shape,
                                                    const RankedDims& strides) {
        return base.create_strided_view(shape, strides);
    }
    [[nodiscard]] static Tensor create_broadcast_view(const Tensor& base, const TensorShape& shape,
                                                      std::vector<std::uint64_t> strides) {
        return base.create_broadcast_view(shape, std::move(strides));
    }
    [[nodiscard]] static std::uint64_t calculate_offset(const Tensor& tensor,
                                                        const std::vector<std::uint64_t>& indices) {
        return tensor.calculate_offset(indices);
    }
    [[nodiscard]] static bool is_contiguous_slice(const Tensor& tensor, const std::vector<std::uint64_t>& starts,
                                                  const std::vector<std::uint64_t>& ends) {
        return tensor.is_contiguous_slice(starts, ends);
    }
    [[nodiscard]] static Tensor copy_slice(const Tensor& tensor, const std::vector<std::uint64_t>& starts,
                                           const std::vector<std::uint64_t>& ends,
                                           const std::vector<std::uint64_t>& new_shape) {
        return tensor.copy_slice(starts, ends, new_shape);
    }
    // A view over the base's storage starting `offset` elements further.
    [[nodiscard]] static Tensor create_offset_view(const Tensor& base, const TensorShape& shape,
                                                   const RankedDims& strides, std::uint64_t offset) {
        Tensor view = base.create_strided_view(base.shape_, base.strides_);
        view.shape_ = shape;
        view.strides_ = strides;
        view.storage_offset_ = offset;
        view.is_contiguous_ = strides == shape.strides();
        return view;
    }
    [[nodiscard]] static const Tensor& contiguous_read(const Tensor& tensor, Tensor& scratch) {
        return tensor.contiguous_read(scratch);
    }
    [[nodiscard]] static Tensor ensure_same_device(const Tensor& tensor, const Tensor& other) {
        return tensor.ensure_same_device(other);
    }
    [[nodiscard]] static std::pair<Tensor, Tensor> broadcasted(const Tensor& tensor, const Tensor& other,
                                                               bool promote) {
        return tensor._broadcasted(other, promote);
    }

    // --- storage ---
    [[nodiscard]] static std::uint64_t storage_allocation_bytes(const TensorShape& shape, std::uint64_t capacity,
                                                                DataType dtype) {
        return Tensor::storage_allocation_bytes(shape, capacity, dtype);
    }
    static void record_storage_allocation(Tensor::StorageAccountingKind kind, std::uint64_t bytes) noexcept {
        Tensor::record_storage_allocation(kind, bytes);
    }
    static void record_storage_deallocation(Tensor::StorageAccountingKind kind, std::uint64_t bytes) noexcept {
        Tensor::record_storage_deallocation(kind, bytes);
    }
    static void bump_storage_generation(Tensor& tensor) { tensor.bump_storage_generation(); }
    static void assert_view_not_stale(const Tensor& tensor) { tensor.assert_view_not_stale(); }

    // --- validation ---
    static void validate_unary_op(const Tensor& tensor) { tensor.validate_unary_op(); }
    static void validate_binary_op(const Tensor& tensor, const Tensor& other, bool require_same_shape,
                                   bool require_same_device) {
        tensor.validate_binary_op(other, require_same_shape, require_same_device);
    }
    static void validate_ternary_op(const Tensor& tensor, const Tensor& b, const Tensor& c) {
        tensor.validate_ternary_op(b, c);
    }

    // Drops the storage metadata, as a tensor made before it had one.
    static void reset_storage_meta_for_testing(Tensor& tensor) noexcept { tensor.storage_meta_.reset(); }
};

} // namespace vnh::core::detail
