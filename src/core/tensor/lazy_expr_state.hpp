#pragma once

// The pending expression of a deferred tensor, shared by every copy of that tensor
// through its TensorState. The first access that needs data runs the materializer once
// under `mutex`; the other copies then take `materialized`.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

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
};

} // namespace vnh::core
