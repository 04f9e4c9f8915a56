#pragma once

// The pending expression of a deferred tensor, shared by every copy of that tensor
// through its TensorState. The first access that needs data runs the materializer once
// under `mutex`; the other copies then take `materialized`.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/tensor/lazy/lazy_executor.hpp"
#include "core/tensor/tensor.hpp"

namespace vnh::core {

struct LazyExprState {
    std::mutex mutex;
    // The thread running the materializer; 0 when none. Tested before locking, so a
    // materializer that needs its own result fails instead of deadlocking.
    std::atomic<std::uint64_t> materializing_thread{0};
    std::uint64_t expr_id = 0; // lazy IR node of the expression; 0 when not recorded
    std::function<Tensor()> materializer;
    Tensor materialized;
    bool materializer_unregistered = false;

    // Lazy snapshots taken of the tensor while it had no storage yet. Once `materialized`
    // exists they are registered on its storage (snapshot_cells_forwarded is then set and
    // later cells go there directly), so an in-place write to the value still gives them
    // their own copy first. Guarded by snapshot_mutex, never held while taking `mutex`.
    std::mutex snapshot_mutex;
    std::vector<std::weak_ptr<Tensor>> pending_snapshot_cells;
    bool snapshot_cells_forwarded = false;

    LazyExprState() = default;
    LazyExprState(const LazyExprState&) = delete;
    LazyExprState& operator=(const LazyExprState&) = delete;
    // The executor holds only weak references; a dying expression takes its still
    // registered materializer with it.
    ~LazyExprState() {
        if (expr_id != 0 && !materializer_unregistered) {
            try {
                internal::lazy_executor_unregister_deferred_materializer(expr_id);
            } catch (...) {
                // Out of memory while pruning: the entry expires with this state anyway.
            }
        }
    }
};

} // namespace vnh::core
