// Lazy snapshots: cells holding a tensor that aliases another tensor's storage, registered
// on the storage so that a write first gives each live cell its own copy of the values.

#include <memory>
#include <mutex>
#include <vector>

#include "core/tensor/lazy/lazy_expr_state.hpp"
#include "core/tensor/tensor.hpp"

namespace vnh::core {

std::shared_ptr<Tensor> Tensor::create_lazy_snapshot() const {
    auto cell = std::make_shared<Tensor>(*this);
    register_lazy_snapshot_cell(cell);
    return cell;
}

void Tensor::register_lazy_snapshot_cell(const std::shared_ptr<Tensor>& cell) const {
    if (cell == nullptr || !is_valid() || numel() == 0) {
        return;
    }
    if (is_deferred()) {
        // No storage to register on yet: the expression keeps the cell until its value
        // exists, or hands it straight to the value when another copy already made it.
        const std::shared_ptr<LazyExprState> lazy = state_->lazy;
        {
            std::lock_guard lock(lazy->snapshot_mutex);
            if (!lazy->snapshot_cells_forwarded) {
                std::erase_if(lazy->pending_snapshot_cells,
                              [](const std::weak_ptr<Tensor>& weak) { return weak.expired(); });
                lazy->pending_snapshot_cells.push_back(cell);
                return;
            }
        }
        lazy->materialized.register_lazy_snapshot_cell(cell);
        return;
    }
    const std::shared_ptr<StorageMeta> meta = ensure_storage_meta();
    std::lock_guard lock(meta->snapshot_mutex);
    std::erase_if(meta->snapshot_cells, [](const std::weak_ptr<Tensor>& weak) { return weak.expired(); });
    meta->snapshot_cells.push_back(cell);
    meta->snapshot_count.store(static_cast<std::uint32_t>(meta->snapshot_cells.size()), std::memory_order_release);
}

void Tensor::preserve_lazy_snapshots_before_write() {
    if (storage_meta_ == nullptr || storage_meta_->snapshot_count.load(std::memory_order_acquire) == 0) {
        return;
    }
    std::vector<std::weak_ptr<Tensor>> cells;
    {
        std::lock_guard lock(storage_meta_->snapshot_mutex);
        cells.swap(storage_meta_->snapshot_cells);
        storage_meta_->snapshot_count.store(0, std::memory_order_release);
    }
    for (const std::weak_ptr<Tensor>& weak : cells) {
        if (const std::shared_ptr<Tensor> cell = weak.lock()) {
            cell->replace_lazy_snapshot_storage(cell->clone());
        }
    }
}

void Tensor::replace_lazy_snapshot_storage(Tensor&& replacement) {
    // Rebinds the handle; an assignment could write through into the shared storage.
    release_lazy_ir_registration();
    const std::uint64_t id = id_;
    take_members(std::move(replacement));
    is_view_ = false;
    id_ = id;
}

} // namespace vnh::core
