#pragma once

// A process-wide cache of stream-ordered device blocks of rounded sizes from 256 KiB up,
// kept in 128 buckets under a byte budget with least-recently-used eviction. Training and
// rendering allocate and free the same sizes every iteration; this cache lets them do so
// without calling the allocator.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/export.hpp"

namespace vnh::core {

inline constexpr std::uint64_t kKiB = 1024;
inline constexpr std::uint64_t kMiB = 1024 * kKiB;
inline constexpr std::uint64_t kGiB = 1024 * kMiB;

inline constexpr std::size_t kBucketCount = 128;
// The smallest bucketed block; smaller requests are rounded up to it.
inline constexpr std::uint64_t kMinBucketBytes = 256 * kKiB;
// The largest request the memory pool sends to the bucket tier.
inline constexpr std::uint64_t kMaxBucketedBytes = 16 * kGiB;
// The cache budget while training is running.
inline constexpr std::uint64_t kTrainingCacheBudget = 48 * kMiB;
// Used when the device's memory cannot be read.
inline constexpr std::uint64_t kFallbackCacheBudget = 256 * kMiB;

namespace bucket_detail {

constexpr std::uint64_t ceil_div(std::uint64_t value, std::uint64_t step) noexcept {
    return value / step + (value % step != 0 ? 1 : 0);
}

// The rounding step and the index offset of the size class of `bytes`.
struct SizeStep {
    std::uint64_t step;
    std::uint64_t index_offset; // added to rounded / step; subtracted when negative
    bool subtract;
};

constexpr SizeStep size_step(std::uint64_t bytes) noexcept {
    if (bytes <= 1 * kMiB) {
        return {256 * kKiB, 1, true};
    }
    if (bytes <= 16 * kMiB) {
        return {1 * kMiB, 3, false};
    }
    if (bytes <= 256 * kMiB) {
        return {16 * kMiB, 19, false};
    }
    if (bytes <= 1 * kGiB) {
        return {64 * kMiB, 32, false};
    }
    if (bytes <= 8 * kGiB) {
        return {256 * kMiB, 44, false};
    }
    return {1 * kGiB, 68, false};
}

} // namespace bucket_detail

// The block size a request of `bytes` is served with. Saturates at the largest value
// for requests too large to round (those are never bucketed).
constexpr std::uint64_t round_bucket_size(std::uint64_t bytes) noexcept {
    if (bytes <= kMinBucketBytes) {
        return kMinBucketBytes;
    }
    const auto s = bucket_detail::size_step(bytes);
    const std::uint64_t steps = bucket_detail::ceil_div(bytes, s.step);
    if (steps > std::numeric_limits<std::uint64_t>::max() / s.step) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return steps * s.step;
}

// The bucket of a request of `bytes`; above 127 means the size is not bucketed.
// Indices 4, 20 and 36 are never produced.
constexpr std::uint64_t bucket_index(std::uint64_t bytes) noexcept {
    if (bytes <= kMinBucketBytes) {
        return 0;
    }
    const auto s = bucket_detail::size_step(bytes);
    const std::uint64_t steps = bucket_detail::ceil_div(bytes, s.step);
    return s.subtract ? steps - s.index_offset : steps + s.index_offset;
}

// How many cached blocks a bucket of this block size may hold.
constexpr std::size_t bucket_entry_limit(std::uint64_t rounded_bytes) noexcept {
    if (rounded_bytes <= 16 * kMiB) {
        return 4;
    }
    if (rounded_bytes <= 64 * kMiB) {
        return 3;
    }
    if (rounded_bytes <= 256 * kMiB) {
        return 2;
    }
    return 1;
}

// The cache budget of a device with `total_bytes` of memory: 1/96 of it, kept between
// 64 MiB and 256 MiB; 256 MiB when the total is unknown (0).
constexpr std::uint64_t cache_budget_for_total_memory(std::uint64_t total_bytes) noexcept {
    if (total_bytes == 0) {
        return kFallbackCacheBudget;
    }
    const std::uint64_t share = total_bytes / 96;
    if (share < 64 * kMiB) {
        return 64 * kMiB;
    }
    if (share > 256 * kMiB) {
        return 256 * kMiB;
    }
    return share;
}

class VNH_CORE_API SizeBucketedPool {
public:
    // A copy of one bucket's figures, for statistics and tests.
    struct BucketFigures {
        std::size_t entries = 0;
        std::uint64_t cached_bytes = 0;
        std::uint64_t block_size = 0;
        std::uint64_t hits = 0;
        std::uint64_t misses = 0;
        std::uint64_t last_use = 0;
    };

    static SizeBucketedPool& instance();

    SizeBucketedPool(const SizeBucketedPool&) = delete;
    SizeBucketedPool& operator=(const SizeBucketedPool&) = delete;

    // A cached block for `bytes`, preferring one last used on `stream`; null on a miss.
    // A block taken from another stream is ordered after that stream's work.
    [[nodiscard]] void* allocate(std::uint64_t bytes, cuda::Stream stream);
    // Keeps or frees a block of the requested size `bytes`; false when the size is not
    // bucketed (the caller then frees it).
    bool cache_free(void* ptr, std::uint64_t bytes, cuda::Stream stream);
    // Caches the block, or frees it on `stream` when its size is not bucketed.
    void deallocate(void* ptr, std::uint64_t bytes, cuda::Stream stream);

    [[nodiscard]] std::uint64_t current_cache_budget();
    // Evicts least recently used blocks until the cache fits its budget.
    void enforce_cache_budget();
    // Frees every cached block.
    void trim_cache();
    // Gives every cached block the stream `stream` (after a device-wide synchronisation).
    void reassign_cached_streams(cuda::Stream stream);
    // Gives cached blocks of `stream` the legacy default stream; the stream is about to go.
    void forget_stream(cuda::Stream stream);
    // Rounding waste of blocks handed out: added for a new block, removed when a block is
    // freed without going through cache_free.
    void note_fresh_block(std::uint64_t bytes);
    void note_uncached_free(std::uint64_t bytes);
    // While training runs the budget is at most 48 MiB.
    void set_training_active(bool active);

    // Sets the shut-down flag once; true for the caller that set it.
    bool mark_shut_down() noexcept;
    [[nodiscard]] bool is_shut_down() const noexcept { return shut_down_.load(std::memory_order_acquire); }

    [[nodiscard]] bool training_active() const noexcept { return training_active_.load(std::memory_order_relaxed); }
    [[nodiscard]] std::uint64_t cached_bytes() const noexcept { return cached_bytes_.load(std::memory_order_relaxed); }
    // Wraps like the counter it reads; a negative balance shows as a huge value.
    [[nodiscard]] std::uint64_t live_waste_bytes() const noexcept {
        return live_waste_bytes_.load(std::memory_order_relaxed);
    }
    [[nodiscard]] BucketFigures bucket_figures(std::size_t index) const;

    // Tests: frees the cache and forgets every statistic, the budget and training mode.
    void reset_for_testing();
    // Tests: replaces the stored budget (0 makes the next read compute it again).
    void set_cache_budget_for_testing(std::uint64_t bytes) noexcept;

private:
    SizeBucketedPool();
    ~SizeBucketedPool();

    void publish_figures() noexcept;
    // Removes `rounded` from the pool's count without wrapping below zero.
    void release_cached_bytes(std::uint64_t rounded) noexcept;

    struct Bucket;
    std::unique_ptr<std::array<Bucket, kBucketCount>> buckets_;
    std::atomic<bool> shut_down_{false};
    std::atomic<bool> training_active_{false};
    std::atomic<std::uint64_t> budget_{0};
    std::atomic<std::uint64_t> clock_{1};
    std::atomic<std::uint64_t> cached_bytes_{0};
    std::atomic<std::uint64_t> live_waste_bytes_{0};
};

} // namespace vnh::core
