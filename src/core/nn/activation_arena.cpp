#include "core/nn/activation_arena.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <utility>

#include "core/contract.hpp"
#include "core/cuda_error.hpp"
#include "core/cuda/checked_cuda.hpp"
#include "core/cuda/memory_pool.hpp"
#include "core/cuda/size_bucketed_pool.hpp"
#include "core/tensor/tensor.hpp"  // tensor_storage.hpp builds on it
#include "core/tensor/tensor_storage.hpp"

namespace vnh::core::nn {
namespace {

thread_local ActivationArena* t_current_arena = nullptr;

// The largest multiple of the alignment: offsets saturate there instead of wrapping, so
// an absurd request can only make the next growth fail loudly.
constexpr std::uint64_t kMaxOffset = std::numeric_limits<std::uint64_t>::max() & ~(ActivationArena::kAlignment - 1);

constexpr std::uint64_t round_up_saturating(std::uint64_t bytes) noexcept {
    if (bytes > kMaxOffset) {
        return kMaxOffset;
    }
    return (bytes + ActivationArena::kAlignment - 1) & ~(ActivationArena::kAlignment - 1);
}

constexpr std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) noexcept {
    return b > kMaxOffset - std::min(a, kMaxOffset) ? kMaxOffset : a + b;
}

// Returns the default pool's cached memory to the device before a new block is carved,
// so the block does not compete with memory nobody uses. Failures are reported only.
void trim_default_pool(const char* reason) noexcept {
    using memory_detail::report_failure;
    using memory_detail::run_checked;
    int device = 0;
    {
        const SourceSite site = VNH_SOURCE_SITE();
        const auto call = run_checked("cudaGetDevice(default memory pool)", site, nullptr,
                                      [&] { return cuda::get_device(&device); });
        if (!call.ok()) {
            report_failure(call, "cudaGetDevice(default memory pool)", CudaFailureDisposition::Report, site,
                           "context={}", reason);
            (void)cuda::get_last_error();
            return;
        }
    }
    cuda::MemPool pool = nullptr;
    {
        const SourceSite site = VNH_SOURCE_SITE();
        const auto call = run_checked("cudaDeviceGetDefaultMemPool", site, nullptr,
                                      [&] { return cuda::device_get_default_mem_pool(&pool, device); });
        if (!call.ok()) {
            report_failure(call, "cudaDeviceGetDefaultMemPool", CudaFailureDisposition::Report, site,
                           "device={}, context={}", device, reason);
            (void)cuda::get_last_error();
            return;
        }
    }
    const SourceSite site = VNH_SOURCE_SITE();
    const auto call = run_checked("cudaMemPoolTrimTo", site, nullptr, [&] { return cuda::mem_pool_trim_to(pool, 0); });
    if (!call.ok()) {
        report_failure(call, "cudaMemPoolTrimTo", CudaFailureDisposition::Report, site, "device={}, context={}",
                       device, reason);
        (void)cuda::get_last_error();
    }
}

}  // namespace

void ActivationArena::begin(cuda::Stream stream) noexcept {
    stream_ = stream;
    offset_ = 0;
}

void* ActivationArena::try_alloc(std::uint64_t bytes) noexcept {
    if (bytes == 0) {
        return nullptr;
    }
    const std::uint64_t old = offset_;
    offset_ = add_saturating(old, round_up_saturating(bytes));
    if (capacity_ != 0 && offset_ <= capacity_) {
        return static_cast<std::byte*>(base_) + old;
    }
    high_water_ = std::max(high_water_, offset_);
    return nullptr;
}

void ActivationArena::end() {
    high_water_ = std::max(high_water_, offset_);
    if (high_water_ == 0 || high_water_ <= capacity_) {
        return;
    }
    (void)live_cuda_memory_pool();
    SizeBucketedPool::instance().trim_cache();
    trim_default_pool("memory-pool trim");
    commit();
}

void ActivationArena::commit() {
    const std::uint64_t size = round_up_saturating(std::max(high_water_, kAlignment));
    // The live pool is the one safe_cuda_pool_deallocate returns blocks to.
    (void)live_cuda_memory_pool();
    void* ptr = allocate_cuda_storage(size, stream_, CudaStorageMode::Pooled, "tensor.storage", "tensor.allocate");
    VNH_CONTRACT(ptr != nullptr, "activation arena failed to allocate");
    // Should making the control block fail, shared_ptr itself runs the deleter on the
    // block, so it goes straight back to the pool.
    const cuda::Stream stream = stream_;
    owner_ = std::shared_ptr<void>(ptr, [stream](void* block) noexcept { safe_cuda_pool_deallocate(block, stream); });
    base_ = ptr;
    capacity_ = size;
    offset_ = 0;
}

ActivationArena* ActivationArena::current() noexcept {
    return t_current_arena;
}

void ActivationArena::bind(ActivationArena* arena) noexcept {
    t_current_arena = arena;
}

ActivationArenaGuard::ActivationArenaGuard(ActivationArena& arena) noexcept : previous_(ActivationArena::current()) {
    ActivationArena::bind(&arena);
}

ActivationArenaGuard::~ActivationArenaGuard() {
    ActivationArena::bind(previous_);
}

ArenaAllocation take_activation_arena_bytes(std::uint64_t bytes) noexcept {
    ActivationArena* arena = ActivationArena::current();
    if (arena == nullptr) {
        return {};
    }
    void* ptr = arena->try_alloc(bytes);
    if (ptr == nullptr) {
        return {};
    }
    return {ptr, arena->owner()};
}

}  // namespace vnh::core::nn
