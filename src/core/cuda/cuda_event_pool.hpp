#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/export.hpp"

namespace vnh::core {

// Process-wide pool of reusable CUDA events, so that an ordering edge between two streams
// does not create and destroy an event each time. Events are created with timing
// disabled: they only order work.
class VNH_CORE_API CudaEventPool {
public:
    struct Stats {
        std::atomic<std::uint64_t> created{0};  // events created by the pool
        std::atomic<std::uint64_t> reused{0};   // acquisitions served from the free list
    };

    static constexpr std::uint64_t MAX_POOL_SIZE = 512;

    // Created on first use; its destruction at exit runs shutdown.
    static CudaEventPool& instance();

    // An event, or null when none can be had: the caller then synchronises instead.
    [[nodiscard]] cuda::Event acquire() noexcept;
    // Pools the event, or destroys it when the pool is full or shut down. Never throws.
    void release(cuda::Event event) noexcept;
    // Destroys every pooled event, once. Afterwards acquire creates and release destroys.
    void shutdown() noexcept;
    [[nodiscard]] std::uint64_t pooled_count() const;
    [[nodiscard]] Stats& stats() noexcept { return stats_; }

    CudaEventPool(const CudaEventPool&) = delete;
    CudaEventPool& operator=(const CudaEventPool&) = delete;

private:
    CudaEventPool();
    ~CudaEventPool();

    mutable std::mutex mutex_;
    std::vector<cuda::Event> free_list_;  // used last-in first-out
    std::atomic<bool> shut_down_{false};
    Stats stats_;
};

// Test hook: while set, acquire returns null without touching CUDA.
VNH_CORE_API void set_cuda_event_acquire_failure_for_testing(bool fail) noexcept;

}  // namespace vnh::core
