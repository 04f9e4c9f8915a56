#pragma once

// The single place through which device memory for tensors and GPU work buffers is
// obtained and released. Every block is stream-ordered: it belongs to the stream it was
// allocated on and is released on that stream, so freeing never synchronises the device.
// Requests are routed by size to a slab tier (at most 256 KiB), a cache of rounded
// blocks (at most 16 GiB), an exact stream-ordered allocation, and a plain allocation as
// the last resort. Every pointer handed out is remembered with its tier and stream and
// reported to the VRAM profiler under the calling thread's allocation label.
//
// Stream obligations: free a block on the stream that owns it; a user that touches it on
// another stream calls record_stream, one that hands it over calls rehome_stream, and the
// owner of a stream calls release_stream before destroying it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/export.hpp"
#include "core/cuda/allocation_failure.hpp"
#include "diagnostics/vram_allocation_method.hpp"

namespace vnh::core {

// The tier that produced a block.
enum class AllocMethod : std::uint8_t {
    Slab = 0,
    Bucketed = 1,
    Async = 2,
    Direct = 3,
};

// The route of allocate_cuda_storage.
enum class CudaStorageMode : std::uint8_t {
    Pooled = 0,     // through the pool's tiers
    ExactAsync = 1, // one stream-ordered allocation of exactly the size asked for
    Direct = 2,     // an untracked plain allocation that its owner releases
};

// Requests of at most this many bytes try the slab tier.
inline constexpr std::uint64_t kSlabRouteMaxBytes = 256 * 1024;
// What the device's default pool keeps of freed memory past a synchronisation.
inline constexpr std::uint64_t kDefaultPoolReleaseThreshold = 64ull * 1024 * 1024;

class VNH_CORE_API CudaMemoryPool {
public:
    struct AllocationInfo {
        std::uint64_t bytes = 0;  // as requested, not as rounded
        AllocMethod method = AllocMethod::Async;
        cuda::Stream owner_stream = nullptr;       // null: the legacy default stream
        std::vector<cuda::Stream> recorded_streams; // other users; no duplicates, never the owner
    };

    // Everything the tiers did, for statistics; the counters only grow.
    struct Counters {
        std::uint64_t slab_allocs = 0;
        std::uint64_t slab_bytes = 0;
        std::uint64_t bucket_allocs = 0;
        std::uint64_t bucket_hits = 0;
        std::uint64_t bucket_bytes = 0;
        std::uint64_t bucket_waste_bytes = 0;
        std::uint64_t async_allocs = 0;
        std::uint64_t async_bytes = 0;
        std::uint64_t direct_allocs = 0;
        std::uint64_t direct_bytes = 0;
    };

    // Scope object naming the allocations of the calling thread for the VRAM profiler.
    // Nests: the label in force before is restored at the end of the scope.
    class VNH_CORE_API LabelGuard {
    public:
        explicit LabelGuard(std::string_view label);
        ~LabelGuard();
        LabelGuard(const LabelGuard&) = delete;
        LabelGuard& operator=(const LabelGuard&) = delete;

    private:
        std::string saved_;
    };

    // The process-wide pool. Brings up the profiler, the event pool and both caching tiers
    // first, so that they outlive it.
    static CudaMemoryPool& instance();
    // The calling thread's allocation label; valid until the label changes.
    static std::string_view current_label() noexcept;

    CudaMemoryPool(const CudaMemoryPool&) = delete;
    CudaMemoryPool& operator=(const CudaMemoryPool&) = delete;
    CudaMemoryPool(CudaMemoryPool&&) = delete;
    CudaMemoryPool& operator=(CudaMemoryPool&&) = delete;

    // Sets up the device's default pool; run by the constructor.
    void configure();

    // A block of `bytes` on `stream`; throws MemoryAllocationError when out of memory and
    // std::runtime_error for any other failure. Null only for 0 bytes.
    [[nodiscard]] void* allocate(std::uint64_t bytes, cuda::Stream stream);
    // As allocate, but null on failure with the CUDA status in `status_out`.
    [[nodiscard]] void* try_allocate(std::uint64_t bytes, cuda::Stream stream,
                                     cuda::Status* status_out = nullptr) noexcept;
    // Exactly `bytes` from the stream-ordered allocator, without caching or fallback.
    [[nodiscard]] void* try_allocate_exact_async(std::uint64_t bytes, cuda::Stream stream,
                                                 cuda::Status* status_out = nullptr) noexcept;

    // A tracked block goes back on its owner stream; `stream` is used only for pointers
    // the pool does not know.
    void deallocate(void* ptr, cuda::Stream stream) noexcept;
    void deallocate(void* ptr, std::uint64_t bytes, cuda::Stream stream) noexcept;

    // The block is also used on `stream`; its release waits for that stream.
    void record_stream(void* ptr, cuda::Stream stream) noexcept;
    // `stream` becomes the block's owner; the old owner counts as a user.
    void rehome_stream(void* ptr, cuda::Stream stream) noexcept;
    // Forgets `stream` everywhere; call before destroying it. Waits for every allocation
    // and free in progress.
    void release_stream(cuda::Stream stream) noexcept;

    // For a process about to exit without tearing the GPU down: frees only drop records.
    void suspend_deallocations_for_process_exit() noexcept;
    // One-time teardown; afterwards allocations fail and frees return at once.
    void shutdown() noexcept;

    [[nodiscard]] bool is_shut_down() const noexcept { return shut_down_.load(std::memory_order_acquire); }
    [[nodiscard]] bool slab_routing_enabled() const noexcept {
        return slab_routing_enabled_.load(std::memory_order_acquire);
    }
    [[nodiscard]] Counters counters() const noexcept;
    // A copy of the record of a live pointer.
    [[nodiscard]] std::optional<AllocationInfo> find_allocation(const void* ptr) const;
    [[nodiscard]] std::size_t live_allocation_count() const;

    [[nodiscard]] static diagnostics::VramAllocationMethod to_vram_method(AllocMethod method) noexcept;

    // Hooks kept for callers that report the training iteration and tensor allocations;
    // the pool records neither.
    void set_iteration(std::int32_t /*iteration*/) noexcept {}
    void record_tensor(const void* /*ptr*/, const std::vector<std::uint64_t>& /*shape*/, std::uint64_t /*bytes*/,
                       const std::string& /*label*/) noexcept {}

private:
    CudaMemoryPool();
    ~CudaMemoryPool();

    [[nodiscard]] void* try_allocate_direct(std::uint64_t bytes, cuda::Status* status_out) noexcept;
    // False when the record could not be stored (host memory exhausted).
    bool track_allocation(void* ptr, std::uint64_t bytes, AllocMethod method, cuda::Stream stream) noexcept;
    // Records a fresh block, or hands it back to its tier when it cannot be recorded.
    void* adopt(void* ptr, std::uint64_t bytes, AllocMethod method, cuda::Stream stream,
                cuda::Status* status_out) noexcept;
    bool take_allocation(void* ptr, AllocationInfo& info) noexcept;
    void free_routed(void* ptr, AllocationInfo& info) noexcept;

    struct Table;
    std::unique_ptr<Table> table_;
    // Shared by every allocation and free, exclusive in release_stream.
    mutable std::shared_mutex routing_lock_;
    std::atomic<bool> slab_routing_enabled_{false};
    std::atomic<bool> shut_down_{false};
    std::atomic<bool> deallocations_suspended_{false};

    std::atomic<std::uint64_t> slab_allocs_{0};
    std::atomic<std::uint64_t> slab_bytes_{0};
    std::atomic<std::uint64_t> bucket_allocs_{0};
    std::atomic<std::uint64_t> bucket_hits_{0};
    std::atomic<std::uint64_t> bucket_bytes_{0};
    std::atomic<std::uint64_t> bucket_waste_bytes_{0};
    std::atomic<std::uint64_t> async_allocs_{0};
    std::atomic<std::uint64_t> async_bytes_{0};
    std::atomic<std::uint64_t> direct_allocs_{0};
    std::atomic<std::uint64_t> direct_bytes_{0};
};

// The front door of tensor storage: a probe for simulated failures, one round of
// memory-pressure relief with a single retry, and typed failures (MemoryAllocationError
// for out of memory, std::runtime_error for anything else). Null only for 0 bytes.
// `label` and `operation` are static texts.
[[nodiscard]] VNH_CORE_API void* allocate_cuda_storage(std::uint64_t bytes, cuda::Stream stream,
                                                       CudaStorageMode mode, const char* label,
                                                       const char* operation);

// An untracked plain allocation for Direct storage; null with the status on failure.
[[nodiscard]] VNH_CORE_API void* try_allocate_direct_cuda_storage(std::uint64_t bytes,
                                                                  cuda::Status* status_out) noexcept;

// Takes the pool's published address (once) and shuts it down; never creates the pool.
// The GPU teardown reaches it through the tensor layer.
VNH_CORE_API void shutdown_memory_pool() noexcept;

// Process-wide counts of how often, and for how long, training trimmed cached memory.
class VNH_CORE_API TrainingChurnMetrics {
public:
    static TrainingChurnMetrics& instance() noexcept;

    void record_trim(std::uint64_t elapsed_us) noexcept {
        trim_count_.fetch_add(1, std::memory_order_relaxed);
        trim_time_us_.fetch_add(elapsed_us, std::memory_order_relaxed);
    }
    [[nodiscard]] std::uint64_t trim_count() const noexcept { return trim_count_.load(std::memory_order_relaxed); }
    [[nodiscard]] std::uint64_t trim_time_us() const noexcept {
        return trim_time_us_.load(std::memory_order_relaxed);
    }

private:
    std::atomic<std::uint64_t> trim_count_{0};
    std::atomic<std::uint64_t> trim_time_us_{0};
};

} // namespace vnh::core
