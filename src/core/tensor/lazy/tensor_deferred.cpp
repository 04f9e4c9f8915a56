// Deferred tensors: a valid tensor without storage whose shared lazy state holds the
// function that produces its values; the first access that needs data runs it once and
// installs the result's storage in the tensor object.

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/contract.hpp"
#include "core/cuda_breadcrumbs.hpp"
#include "core/tensor/lazy/lazy_executor.hpp"
#include "core/tensor/lazy/lazy_expr_state.hpp"
#include "core/tensor/lazy/lazy_ir.hpp"
#include "core/tensor/permutation_expr.hpp"
#include "core/tensor/tensor.hpp"
#include "core/tensor/tensor_internals.hpp"

namespace vnh::core {

namespace {

std::uint64_t calling_thread_mark() noexcept {
    // Never 0, which means "nobody".
    return static_cast<std::uint64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id())) | 1U;
}

void check_materialized(const Tensor& materialized) {
    VNH_CONTRACT(materialized.is_valid(), "Deferred tensor materializer returned invalid tensor");
    VNH_CONTRACT(!materialized.is_deferred(), "Deferred tensor materializer returned a deferred tensor");
}

} // namespace

Tensor Tensor::make_deferred_expr_tensor(TensorShape shape, Device device, DataType dtype,
                                         std::function<Tensor()> materializer) {
    return make_deferred_expr_tensor(shape, device, dtype, std::move(materializer), {});
}

Tensor Tensor::make_deferred_expr_tensor(TensorShape shape, Device device, DataType dtype,
                                         std::function<Tensor()> materializer, std::vector<std::uint64_t> input_ids) {
    if (!materializer) {
        throw std::runtime_error("make_deferred_expr_tensor: materializer is empty");
    }
    Tensor result;
    result.shape_ = shape;
    result.strides_ = shape.strides();
    result.device_ = device;
    result.dtype_ = dtype;
    TensorState& state = result.ensure_state();
    state.lazy = std::make_shared<LazyExprState>();
    state.lazy->materializer = std::move(materializer);
    result.id_ = next_id_.fetch_add(1, std::memory_order_relaxed);
    state.lazy->expr_id =
        internal::lazy_ir_record_deferred(detail::TensorInternals::lazy_ir_ref(result), "deferred_expr", input_ids);
    if (state.lazy->expr_id != 0) {
        internal::lazy_executor_register_deferred_materializer(state.lazy->expr_id, state.lazy->materializer,
                                                               std::weak_ptr<LazyExprState>(state.lazy));
    }
    return result;
}

void Tensor::link_deferred_result_to_inputs(Tensor& result, std::initializer_list<std::uint64_t> input_ids) {
    if (!result.is_deferred()) {
        return;
    }
    std::uint64_t id = result.state_->lazy->expr_id;
    if (id == 0) {
        id = internal::lazy_ir_bound_node(result.id_);
    }
    if (id == 0) {
        return;
    }
    std::vector<std::uint64_t> inputs;
    for (const std::uint64_t input : input_ids) {
        if (input != 0 && std::find(inputs.begin(), inputs.end(), input) == inputs.end()) {
            inputs.push_back(input);
        }
    }
    if (!inputs.empty()) {
        (void)internal::lazy_ir_set_node_inputs(id, inputs);
    }
}

std::uint64_t Tensor::lazy_expr_id() const {
    if (is_deferred() && state_->lazy->expr_id != 0) {
        return state_->lazy->expr_id;
    }
    return internal::lazy_ir_bound_node(id_);
}

std::optional<internal::LazyExprDebugInfo> Tensor::lazy_expr_info() const {
    const std::uint64_t id = lazy_expr_id();
    if (id == 0) {
        return std::nullopt;
    }
    return internal::lazy_ir_node_info(id);
}

void Tensor::materialize_deferred_slow() {
    const std::shared_ptr<LazyExprState> lazy = state_ ? state_->lazy : nullptr;
    if (lazy == nullptr) {
        return;
    }
    const std::uint64_t self = calling_thread_mark();
    if (lazy->materializing_thread.load(std::memory_order_acquire) == self) {
        throw std::runtime_error("Recursive deferred tensor materialization detected");
    }
    std::uint64_t id = lazy->expr_id;
    if (id == 0) {
        id = internal::tensor_lazy_expr_id(*this);
    }
    // Drops the executor's copy of the materializer once this expression has its value.
    const auto unregister = [&lazy, id] {
        if (id != 0 && !lazy->materializer_unregistered) {
            internal::lazy_executor_unregister_deferred_materializer(id);
            lazy->materializer_unregistered = true;
        }
    };
    // Snapshots taken while there was no value move onto the value's storage before any
    // copy of it can be handed out and written through.
    const auto forward_snapshot_cells = [&lazy] {
        std::vector<std::weak_ptr<Tensor>> pending;
        {
            std::lock_guard lock(lazy->snapshot_mutex);
            if (lazy->snapshot_cells_forwarded) {
                return;
            }
            // Made now, so every later copy of the value shares one snapshot list.
            (void)lazy->materialized.ensure_storage_meta();
            pending.swap(lazy->pending_snapshot_cells);
            lazy->snapshot_cells_forwarded = true;
        }
        for (const std::weak_ptr<Tensor>& weak : pending) {
            if (const std::shared_ptr<Tensor> cell = weak.lock()) {
                lazy->materialized.register_lazy_snapshot_cell(cell);
            }
        }
    };
    Tensor result;
    {
        std::lock_guard lock(lazy->mutex);
        lazy->materializing_thread.store(self, std::memory_order_release);
        struct ClearMark {
            LazyExprState& state;
            ~ClearMark() { state.materializing_thread.store(0, std::memory_order_release); }
        } clear_mark{*lazy};

        if (lazy->materialized.is_valid()) {
            forward_snapshot_cells();
            result = lazy->materialized;
            unregister();
        } else {
            Tensor cached;
            if (id != 0 && internal::lazy_executor_lookup_cached_materialization(id, cached)) {
                check_materialized(cached);
                lazy->materialized = std::move(cached);
                forward_snapshot_cells();
                result = lazy->materialized;
                unregister();
            }
        }
        if (!result.is_valid()) {
            if (!lazy->materializer) {
                throw std::runtime_error("Deferred tensor has no materializer");
            }
            std::function<Tensor()> materializer = std::move(lazy->materializer);
            lazy->materializer = nullptr;
            try {
                Tensor produced = internal::lazy_planner_execute_plan_for_tensor(*this, materializer);
                check_materialized(produced);
                lazy->materialized = std::move(produced);
                forward_snapshot_cells();
                if (id != 0) {
                    internal::lazy_executor_cache_materialization(id, lazy->materialized);
                }
            } catch (...) {
                // Leave the tensor deferred so a later use tries again.
                if (!lazy->materialized.is_valid()) {
                    lazy->materializer = std::move(materializer);
                }
                throw;
            }
            result = lazy->materialized;
            unregister();
        }
    }
    record_cuda_breadcrumb("tensor.deferred.storage_move", __FILE__, __LINE__, nullptr,
                           reinterpret_cast<std::uint64_t>(data_), reinterpret_cast<std::uint64_t>(result.data_),
                           result.numel() * dtype_size(result.dtype_));

    data_ = result.data_;
    storage_ = result.storage_;
    shape_ = result.shape_;
    strides_ = result.strides_;
    storage_offset_ = result.storage_offset_;
    is_contiguous_ = result.is_contiguous_;
    device_ = result.device_;
    dtype_ = result.dtype_;
    is_view_ = result.is_view_;
    storage_meta_ = result.storage_meta_;
    TensorState& state = ensure_state();
    if (result.state_ != nullptr) {
        const TensorState& produced = *result.state_;
        state.capacity = produced.capacity;
        state.logical_size = produced.logical_size;
        state.tracked = produced.tracked || state.tracked;
        if (state.name.empty()) {
            state.name = produced.name;
        }
        if (produced.stream != nullptr) {
            state.stream = produced.stream;
        }
    }
    // Copies sharing this state are still deferred and take `materialized` on first use.
    if (state_.use_count() <= 1) {
        state.lazy.reset();
    }
}

PermutationExpr<TensorLeaf, TensorLeaf> Tensor::gather_lazy(const Tensor& indices) const {
    VNH_CONTRACT(is_valid() && indices.is_valid(), "gather_lazy requires valid tensors");
    VNH_CONTRACT(indices.dtype() == DataType::Int32, "gather_lazy indices must be Int32");
    VNH_CONTRACT(indices.device() == device_, "gather_lazy indices must be on the input device");
    return PermutationExpr<TensorLeaf, TensorLeaf>(TensorLeaf(*this), TensorLeaf(indices), indices.shape(), device_,
                                                   dtype_);
}

} // namespace vnh::core
