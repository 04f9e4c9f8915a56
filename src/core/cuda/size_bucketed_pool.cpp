#include "core/cuda/size_bucketed_pool.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "core/cuda/cuda_event_pool.hpp"
#include "core/cuda/cuda_stream_context.hpp"
#include "core/cuda/checked_cuda.hpp"
#include "diagnostics/vram_profiler.hpp"

namespace vnh::core {

using memory_detail::report_failure;
using memory_detail::run_checked;

namespace {

struct CachedBlock {
    void* ptr = nullptr;
    cuda::Stream stream = nullptr;
};

std::uint64_t rounding_waste(std::uint64_t bytes) noexcept {
    return round_bucket_size(bytes) - bytes;
}

// Stream-ordered release of a block leaving the cache; failures are reported, never thrown.
void free_cached_block(const CachedBlock& block, std::uint64_t bytes, const char* call_text,
                       const SourceSite& site) noexcept {
    const auto call = run_checked(call_text, site, block.stream,
                                  [&] { return cuda::free_async(block.ptr, block.stream); });
    report_failure(call, call_text, CudaFailureDisposition::ReportAlways, site, "ptr={}, bytes={}, stream={}",
                   block.ptr, bytes, block.stream);
}

} // namespace

// Cache-line aligned so that threads working on neighbouring sizes do not contend.
struct alignas(64) SizeBucketedPool::Bucket {
    std::mutex mutex;
    std::vector<CachedBlock> entries; // oldest first
    std::uint64_t cached_bytes = 0;
    std::uint64_t block_size = 0;
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
    std::uint64_t last_use = 0;

    Bucket() { entries.reserve(4); }
};

SizeBucketedPool& SizeBucketedPool::instance() {
    // What the pool calls while it tears down must outlive it.
    diagnostics::VramProfiler::instance();
    CudaEventPool::instance();
    static SizeBucketedPool pool;
    return pool;
}

SizeBucketedPool::SizeBucketedPool() : buckets_(std::make_unique<std::array<Bucket, kBucketCount>>()) {}

SizeBucketedPool::~SizeBucketedPool() {
    if (mark_shut_down()) {
        trim_cache();
    }
}

bool SizeBucketedPool::mark_shut_down() noexcept {
    bool expected = false;
    return shut_down_.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
}

void SizeBucketedPool::publish_figures() noexcept {
    auto& profiler = diagnostics::VramProfiler::instance();
    profiler.setCudaPoolBucketCacheBytes(cached_bytes_.load(std::memory_order_relaxed));
    profiler.setCudaPoolBucketLiveWasteBytes(live_waste_bytes_.load(std::memory_order_relaxed));
}

void SizeBucketedPool::release_cached_bytes(std::uint64_t rounded) noexcept {
    std::uint64_t current = cached_bytes_.load(std::memory_order_relaxed);
    while (!cached_bytes_.compare_exchange_weak(current, current >= rounded ? current - rounded : 0,
                                                std::memory_order_relaxed)) {
    }
}

void* SizeBucketedPool::allocate(std::uint64_t bytes, cuda::Stream stream) {
    record_cuda_breadcrumb("tensor.bucket.allocate", __FILE__, __LINE__, stream);
    const std::uint64_t index = bucket_index(bytes);
    if (index >= kBucketCount) {
        return nullptr;
    }
    const std::uint64_t rounded = round_bucket_size(bytes);
    Bucket& bucket = (*buckets_)[index];

    CachedBlock block;
    {
        std::lock_guard lock(bucket.mutex);
        bucket.block_size = rounded;
        if (bucket.entries.empty()) {
            ++bucket.misses;
            return nullptr;
        }
        auto chosen = std::find_if(bucket.entries.rbegin(), bucket.entries.rend(),
                                   [stream](const CachedBlock& entry) { return entry.stream == stream; });
        auto position = chosen != bucket.entries.rend() ? std::prev(chosen.base()) : std::prev(bucket.entries.end());
        block = *position;
        bucket.entries.erase(position);
        bucket.cached_bytes -= rounded;
        ++bucket.hits;
        bucket.last_use = clock_.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    release_cached_bytes(rounded);
    live_waste_bytes_.fetch_add(rounded - bytes, std::memory_order_relaxed);
    publish_figures();

    // The block may still be in use by work queued on its last stream.
    if (block.stream != stream) {
        bridgeStreams(block.stream, stream);
    }
    return block.ptr;
}

bool SizeBucketedPool::cache_free(void* ptr, std::uint64_t bytes, cuda::Stream stream) {
    const std::uint64_t index = bucket_index(bytes);
    if (index >= kBucketCount) {
        return false;
    }
    const std::uint64_t rounded = round_bucket_size(bytes);
    live_waste_bytes_.fetch_sub(rounded - bytes, std::memory_order_relaxed);
    publish_figures();

    const std::uint64_t budget = current_cache_budget();
    Bucket& bucket = (*buckets_)[index];
    {
        std::lock_guard lock(bucket.mutex);
        bucket.block_size = rounded;

        // A large size that has shown no reuse yet is not worth displacing the cache for.
        if (budget / 2 < rounded && bucket.hits == 0 && bucket.misses <= 1) {
            free_cached_block({ptr, stream}, rounded, "cudaFreeAsync(size-bucket probationary block)",
                              VNH_SOURCE_SITE());
            publish_figures();
            return true;
        }

        const std::size_t limit = bucket_entry_limit(rounded);
        while (bucket.entries.size() >= limit) {
            const CachedBlock oldest = bucket.entries.front();
            bucket.entries.erase(bucket.entries.begin());
            bucket.cached_bytes -= rounded;
            release_cached_bytes(rounded);
            record_cuda_breadcrumb("tensor.bucket.evict", __FILE__, __LINE__, oldest.stream,
                                   reinterpret_cast<std::uintptr_t>(oldest.ptr), rounded, 0);
            free_cached_block(oldest, rounded, "cudaFreeAsync(size-bucket entry eviction)", VNH_SOURCE_SITE());
        }

        bucket.entries.push_back({ptr, stream});
        bucket.cached_bytes += rounded;
        cached_bytes_.fetch_add(rounded, std::memory_order_relaxed);
    }
    enforce_cache_budget();
    publish_figures();
    return true;
}

void SizeBucketedPool::deallocate(void* ptr, std::uint64_t bytes, cuda::Stream stream) {
    record_cuda_breadcrumb("tensor.bucket.free", __FILE__, __LINE__, stream);
    if (ptr == nullptr) {
        return;
    }
    if (cache_free(ptr, bytes, stream)) {
        return;
    }
    note_uncached_free(bytes);
    free_cached_block({ptr, stream}, bytes, "cudaFreeAsync(size-bucket uncached block)", VNH_SOURCE_SITE());
}

std::uint64_t SizeBucketedPool::current_cache_budget() {
    const auto capped = [this](std::uint64_t budget) {
        return training_active_.load(std::memory_order_relaxed) ? std::min(budget, kTrainingCacheBudget) : budget;
    };
    std::uint64_t stored = budget_.load(std::memory_order_acquire);
    if (stored != 0) {
        return capped(stored);
    }

    std::size_t free_bytes = 0;
    std::size_t total_bytes = 0;
    const SourceSite site = VNH_SOURCE_SITE();
    const auto call = run_checked("cudaMemGetInfo(size-bucket cache budget)", site, nullptr,
                                  [&] { return cuda::mem_get_info(&free_bytes, &total_bytes); });
    std::uint64_t computed = kFallbackCacheBudget;
    if (!call.ok()) {
        report_failure(call, "cudaMemGetInfo(size-bucket cache budget)", CudaFailureDisposition::Report, site,
                       "fallback_budget_bytes={}", kFallbackCacheBudget);
    } else {
        computed = cache_budget_for_total_memory(total_bytes);
    }

    std::uint64_t expected = 0;
    budget_.compare_exchange_strong(expected, computed, std::memory_order_acq_rel);
    return capped(budget_.load(std::memory_order_acquire));
}

void SizeBucketedPool::enforce_cache_budget() {
    const std::uint64_t budget = current_cache_budget();
    while (cached_bytes_.load(std::memory_order_relaxed) > budget) {
        // Least recently used first; among equals the larger block, then the lower index.
        std::size_t chosen = kBucketCount;
        std::uint64_t chosen_use = 0;
        std::uint64_t chosen_size = 0;
        for (std::size_t i = 0; i < kBucketCount; ++i) {
            Bucket& bucket = (*buckets_)[i];
            std::lock_guard lock(bucket.mutex);
            if (bucket.entries.empty() || bucket.block_size == 0) {
                continue;
            }
            if (chosen == kBucketCount || bucket.last_use < chosen_use ||
                (bucket.last_use == chosen_use && bucket.block_size > chosen_size)) {
                chosen = i;
                chosen_use = bucket.last_use;
                chosen_size = bucket.block_size;
            }
        }
        if (chosen == kBucketCount) {
            return;
        }

        Bucket& bucket = (*buckets_)[chosen];
        CachedBlock victim;
        std::uint64_t victim_bytes = 0;
        {
            std::lock_guard lock(bucket.mutex);
            if (bucket.entries.empty()) {
                continue;
            }
            victim = bucket.entries.front();
            bucket.entries.erase(bucket.entries.begin());
            victim_bytes = bucket.block_size;
            bucket.cached_bytes -= victim_bytes;
            release_cached_bytes(victim_bytes);
        }
        record_cuda_breadcrumb("tensor.bucket.budget_evict", __FILE__, __LINE__, victim.stream,
                               reinterpret_cast<std::uintptr_t>(victim.ptr), victim_bytes, 0);
        free_cached_block(victim, victim_bytes, "cudaFreeAsync(size-bucket budget eviction)", VNH_SOURCE_SITE());
    }
}

void SizeBucketedPool::trim_cache() {
    for (Bucket& bucket : *buckets_) {
        std::lock_guard lock(bucket.mutex);
        for (const CachedBlock& entry : bucket.entries) {
            record_cuda_breadcrumb("tensor.bucket.trim", __FILE__, __LINE__, entry.stream,
                                   reinterpret_cast<std::uintptr_t>(entry.ptr), bucket.block_size, 0);
            free_cached_block(entry, bucket.block_size, "cudaFreeAsync(size-bucket cache trim)", VNH_SOURCE_SITE());
        }
        bucket.entries.clear();
        // Subtract what this bucket held rather than zeroing the total afterwards, so
        // blocks cached by other threads meanwhile stay counted.
        release_cached_bytes(bucket.cached_bytes);
        bucket.cached_bytes = 0;
    }
    publish_figures();
}

void SizeBucketedPool::reassign_cached_streams(cuda::Stream stream) {
    for (Bucket& bucket : *buckets_) {
        std::lock_guard lock(bucket.mutex);
        for (CachedBlock& entry : bucket.entries) {
            entry.stream = stream;
        }
    }
}

void SizeBucketedPool::forget_stream(cuda::Stream stream) {
    for (Bucket& bucket : *buckets_) {
        std::lock_guard lock(bucket.mutex);
        for (CachedBlock& entry : bucket.entries) {
            if (entry.stream == stream) {
                entry.stream = nullptr;
            }
        }
    }
}

void SizeBucketedPool::note_fresh_block(std::uint64_t bytes) {
    live_waste_bytes_.fetch_add(rounding_waste(bytes), std::memory_order_relaxed);
    publish_figures();
}

void SizeBucketedPool::note_uncached_free(std::uint64_t bytes) {
    live_waste_bytes_.fetch_sub(rounding_waste(bytes), std::memory_order_relaxed);
    publish_figures();
}

void SizeBucketedPool::set_training_active(bool active) {
    const bool was_active = training_active_.exchange(active, std::memory_order_acq_rel);
    if (active && !was_active) {
        enforce_cache_budget();
        publish_figures();
    }
}

SizeBucketedPool::BucketFigures SizeBucketedPool::bucket_figures(std::size_t index) const {
    if (index >= kBucketCount) {
        return {};
    }
    Bucket& bucket = (*buckets_)[index];
    std::lock_guard lock(bucket.mutex);
    return {bucket.entries.size(), bucket.cached_bytes, bucket.block_size,
            bucket.hits,           bucket.misses,       bucket.last_use};
}

void SizeBucketedPool::reset_for_testing() {
    trim_cache();
    for (Bucket& bucket : *buckets_) {
        std::lock_guard lock(bucket.mutex);
        bucket.block_size = 0;
        bucket.hits = 0;
        bucket.misses = 0;
        bucket.last_use = 0;
    }
    training_active_.store(false, std::memory_order_relaxed);
    budget_.store(0, std::memory_order_release);
    clock_.store(1, std::memory_order_relaxed);
    cached_bytes_.store(0, std::memory_order_relaxed);
    live_waste_bytes_.store(0, std::memory_order_relaxed);
    publish_figures();
}

void SizeBucketedPool::set_cache_budget_for_testing(std::uint64_t bytes) noexcept {
    budget_.store(bytes, std::memory_order_release);
}

} // namespace vnh::core
