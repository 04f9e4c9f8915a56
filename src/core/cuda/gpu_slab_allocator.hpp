#pragma once

// Serves device blocks of at most 256 KiB from slabs of up to 8 MiB, in 11 power-of-two
// size classes with per-stream free lists. Blocks are handed out and returned without a
// CUDA call; only growing the cache allocates.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/export.hpp"

namespace vnh::core {

inline constexpr int kSlabClassCount = 11;
inline constexpr std::uint64_t kSlabMinBlockBytes = 256;
inline constexpr std::uint64_t kSlabMaxBlockBytes = 256 * 1024;
inline constexpr std::uint64_t kSlabBlocksTarget = 1024;
inline constexpr std::uint64_t kSlabMinBytes = 256 * 1024;
inline constexpr std::uint64_t kSlabMaxBytes = 8 * 1024 * 1024;

// The class of a request: 0 up to 256 bytes, else the smallest c with 256 * 2^c >= bytes;
// -1 for 0 bytes or more than 256 KiB.
constexpr int slab_size_class(std::uint64_t bytes) noexcept {
    if (bytes == 0 || bytes > kSlabMaxBlockBytes) {
        return -1;
    }
    int size_class = 0;
    while ((kSlabMinBlockBytes << size_class) < bytes) {
        ++size_class;
    }
    return size_class;
}

constexpr std::uint64_t slab_block_bytes(int size_class) noexcept {
    return kSlabMinBlockBytes << size_class;
}

// 1024 blocks, kept between 256 KiB and 8 MiB and cut to whole blocks.
constexpr std::uint64_t slab_bytes(int size_class) noexcept {
    const std::uint64_t block = slab_block_bytes(size_class);
    std::uint64_t bytes = block * kSlabBlocksTarget;
    bytes = bytes < kSlabMinBytes ? kSlabMinBytes : bytes;
    bytes = bytes > kSlabMaxBytes ? kSlabMaxBytes : bytes;
    return bytes / block * block;
}

constexpr std::uint64_t slab_blocks(int size_class) noexcept {
    return slab_bytes(size_class) / slab_block_bytes(size_class);
}

class VNH_CORE_API GPUSlabAllocator {
public:
    static GPUSlabAllocator& instance();

    GPUSlabAllocator(const GPUSlabAllocator&) = delete;
    GPUSlabAllocator& operator=(const GPUSlabAllocator&) = delete;

    // A block for `bytes` (at most 256 KiB), preferring one last freed on `stream`; null
    // when disabled or when no slab can be had.
    [[nodiscard]] void* allocate(std::uint64_t bytes, cuda::Stream stream);
    // Returns a block to the free list of `stream`.
    void deallocate(void* ptr, std::uint64_t bytes, cuda::Stream stream);

    // Moves every per-stream free list into the shared lists.
    void merge_stream_lists();
    // Moves the free lists of `stream` into the shared lists; the stream is about to go.
    void release_stream(cuda::Stream stream);
    // Frees slabs whose blocks are all free.
    void reclaim_empty_slabs();
    // Frees every slab. Disable the allocator first: its free lists still name the blocks.
    void cleanup();

    [[nodiscard]] bool enabled() const noexcept { return enabled_.load(std::memory_order_acquire); }
    void disable() noexcept { enabled_.store(false, std::memory_order_release); }
    // Sets the shut-down flag once; true for the caller that set it.
    bool mark_shut_down() noexcept;
    [[nodiscard]] bool is_shut_down() const noexcept { return shut_down_.load(std::memory_order_acquire); }

    [[nodiscard]] std::uint64_t reserved_bytes() const noexcept { return reserved_bytes_.load(std::memory_order_relaxed); }
    [[nodiscard]] std::uint64_t free_count(int size_class) const noexcept;
    [[nodiscard]] std::size_t slab_count() const;

private:
    GPUSlabAllocator();
    ~GPUSlabAllocator();

    bool allocate_slab(int size_class);
    void* take_block(int size_class, cuda::Stream stream);
    void publish_figures() noexcept;

    struct SizeClass;
    struct Slab {
        void* base = nullptr;
        std::uint64_t bytes = 0;
        int size_class = 0;
    };

    std::unique_ptr<std::array<SizeClass, kSlabClassCount>> classes_;
    std::vector<Slab> slabs_;
    mutable std::mutex slabs_mutex_;
    std::mutex growth_mutex_;
    std::atomic<std::uint64_t> reserved_bytes_{0};
    std::atomic<bool> enabled_{false};
    std::atomic<bool> shut_down_{false};
};

} // namespace vnh::core
