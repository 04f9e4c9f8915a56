#pragma once

// Storage services of the tensor library: the live-pool facade (a null-safe free that
// skips a pool already shut down), scoped temporary pool blocks, process-wide device
// memory figures, and the shared owner of tensor storage.

#include <cstdint>
#include <memory>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/export.hpp"
#include "core/cuda/memory_pool.hpp"
#include "core/tensor/tensor.hpp"

namespace vnh::core {

// The pool while it is live: null before the first Tensor storage request and after
// Tensor::shutdown_memory_pool, so late frees during teardown go nowhere.
[[nodiscard]] VNH_CORE_API CudaMemoryPool* try_live_cuda_memory_pool() noexcept;
// The pool, created when needed, published as live.
VNH_CORE_API CudaMemoryPool& live_cuda_memory_pool();
// Frees a pool block on `stream` through the live pool; nothing for null or no live pool.
VNH_CORE_API void safe_cuda_pool_deallocate(void* ptr, cuda::Stream stream) noexcept;

// A temporary pool block of a tensor operation, freed through the live pool when the
// scope ends.
class VNH_CORE_API ScopedPoolBlock {
public:
    ScopedPoolBlock() noexcept = default;
    ScopedPoolBlock(void* ptr, std::uint64_t bytes, cuda::Stream stream) noexcept
        : ptr_(ptr), bytes_(bytes), stream_(stream) {}
    ScopedPoolBlock(const ScopedPoolBlock&) = delete;
    ScopedPoolBlock& operator=(const ScopedPoolBlock&) = delete;
    ~ScopedPoolBlock() { reset(); }

    void reset() noexcept;
    [[nodiscard]] void* get() const noexcept { return ptr_; }
    [[nodiscard]] std::uint64_t bytes() const noexcept { return bytes_; }

private:
    void* ptr_ = nullptr;
    std::uint64_t bytes_ = 0;
    cuda::Stream stream_ = nullptr;
};

// Device memory totals of the current device.
struct VNH_CORE_API MemoryInfo {
    std::uint64_t free_bytes = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t allocated_bytes = 0; // total - free
    std::int32_t device_id = -1; // -1: the CPU

    // Zero counts on the CPU.
    [[nodiscard]] static MemoryInfo cpu() noexcept { return MemoryInfo{}; }
    // A checked cudaMemGetInfo of the current device.
    [[nodiscard]] static MemoryInfo cuda();
    // "Memory Info - Device: 0, Allocated: 1.00 MB, Free: ..., Total: ..." at info level.
    void log() const;
};

namespace detail {

// The storage handle of zero-byte tensors: valid, owns nothing, releases nothing.
[[nodiscard]] VNH_CORE_API std::shared_ptr<void> empty_storage_sentinel();

} // namespace detail

// The storage handle runs `release` when its last holder goes; the metadata is created
// with the storage so that views of one tensor never race to create it.
template <class Release>
void Tensor::adopt_storage(void* data, Release&& release) {
    // Should the control block fail to allocate, shared_ptr runs the release itself.
    storage_ = std::shared_ptr<void>(data, std::forward<Release>(release));
    storage_meta_ = std::make_shared<StorageMeta>();
    data_ = data;
}

} // namespace vnh::core
