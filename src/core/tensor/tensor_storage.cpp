#include "core/tensor/tensor_storage.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <sstream>
#include <stdexcept>

#include "core/checked_arithmetic.hpp"
#include "core/contract.hpp"
#include "core/cuda_error.hpp"
#include "core/logger/logger.hpp"
#include "core/process_teardown.hpp"
#include "core/cuda/cuda_stream_context.hpp"
#include "core/cuda/gpu_slab_allocator.hpp"
#include "core/cuda/size_bucketed_pool.hpp"
#include "core/tensor/lazy/lazy_telemetry.hpp"
#include "core/tensor/tensor.hpp"
#include "diagnostics/vram_profiler.hpp"

namespace vnh::core {

namespace {

struct StorageCounters {
    std::atomic<std::uint64_t> live_bytes{0};
    std::atomic<std::uint64_t> live_allocations{0};
    std::atomic<std::uint64_t> total_bytes{0};
    std::atomic<std::uint64_t> total_allocations{0};
};

std::array<StorageCounters, 2> g_storage_counters;

constexpr std::array<const char*, 2> kAccountingLabels = {"cuda_direct", "vulkan_external"};

std::atomic<CudaMemoryPool*> g_live_pool{nullptr};

double to_mib(std::uint64_t bytes) {
    return static_cast<double>(bytes) / 1048576.0;
}

// Frees cached device memory of every tier; counted as one training-churn trim.
void trim_cached_device_memory() {
    const auto start = std::chrono::steady_clock::now();
    ensure_cuda_success(cuda::device_synchronize(), "cudaDeviceSynchronize(memory-pool trim)", {},
                        VNH_SOURCE_SITE(), CudaFailureDisposition::Report);
    SizeBucketedPool::instance().trim_cache();
    GPUSlabAllocator::instance().reclaim_empty_slabs();
    cuda::MemPool pool = nullptr;
    if (cuda::device_get_default_mem_pool(&pool, 0) == cuda::Status::Success) {
        (void)cuda::mem_pool_trim_to(pool, 0);
    } else {
        (void)cuda::get_last_error();
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    TrainingChurnMetrics::instance().record_trim(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000));
}

} // namespace

// --- live pool facade --------------------------------------------------------------------

CudaMemoryPool* try_live_cuda_memory_pool() noexcept {
    return g_live_pool.load(std::memory_order_acquire);
}

CudaMemoryPool& live_cuda_memory_pool() {
    CudaMemoryPool& pool = CudaMemoryPool::instance();
    g_live_pool.store(&pool, std::memory_order_release);
    return pool;
}

void safe_cuda_pool_deallocate(void* ptr, cuda::Stream stream) noexcept {
    if (ptr == nullptr) {
        return;
    }
    CudaMemoryPool* pool = try_live_cuda_memory_pool();
    if (pool == nullptr || pool->is_shut_down()) {
        return;
    }
    pool->deallocate(ptr, stream);
}

std::shared_ptr<void> detail::empty_storage_sentinel() {
    static std::byte sentinel{};
    return std::shared_ptr<void>(&sentinel, [](void*) noexcept {});
}

void ScopedPoolBlock::reset() noexcept {
    if (ptr_ != nullptr) {
        safe_cuda_pool_deallocate(ptr_, stream_);
    }
    ptr_ = nullptr;
    bytes_ = 0;
    stream_ = nullptr;
}

// --- storage size and accounting -------------------------------------------------------------

std::uint64_t Tensor::storage_allocation_bytes(const TensorShape& shape, std::uint64_t capacity, DataType dtype) {
    VNH_CONTRACT(is_supported_dtype(dtype), "tensor storage allocation received an invalid dtype");
    const std::uint64_t element_bytes = dtype_size(dtype);
    if (shape.rank() == 0) {
        VNH_CONTRACT(capacity == 0, "scalar tensor storage cannot have row capacity");
        return checked_product(shape.elements(), element_bytes, "scalar tensor storage");
    }
    std::uint64_t row = 1;
    for (std::uint64_t i = 1; i < shape.rank(); ++i) {
        row = checked_product(row, shape.dims()[i], "tensor row");
    }
    const std::uint64_t rows = capacity == 0 ? shape.dims()[0] : capacity;
    VNH_CONTRACT(rows >= shape.dims()[0], "tensor capacity cannot be smaller than its logical row count");
    const std::uint64_t elements = checked_product(rows, row, "tensor storage element count");
    return checked_product(elements, element_bytes, "tensor storage byte count");
}

void Tensor::record_storage_allocation(StorageAccountingKind kind, std::uint64_t bytes) noexcept {
    const auto index = static_cast<std::size_t>(kind);
    if (bytes == 0 || index >= g_storage_counters.size()) {
        return;
    }
    StorageCounters& counters = g_storage_counters[index];
    counters.live_bytes.fetch_add(bytes, std::memory_order_relaxed);
    counters.total_bytes.fetch_add(bytes, std::memory_order_relaxed);
    counters.live_allocations.fetch_add(1, std::memory_order_relaxed);
    counters.total_allocations.fetch_add(1, std::memory_order_relaxed);
}

void Tensor::record_storage_deallocation(StorageAccountingKind kind, std::uint64_t bytes) noexcept {
    const auto index = static_cast<std::size_t>(kind);
    if (bytes == 0 || index >= g_storage_counters.size()) {
        return;
    }
    StorageCounters& counters = g_storage_counters[index];
    // A release larger than what is live clamps at 0, also under concurrent releases.
    std::uint64_t live = counters.live_bytes.load(std::memory_order_relaxed);
    while (!counters.live_bytes.compare_exchange_weak(live, live >= bytes ? live - bytes : 0,
                                                       std::memory_order_relaxed)) {
    }
    std::uint64_t allocations = counters.live_allocations.load(std::memory_order_relaxed);
    while (allocations > 0 &&
           !counters.live_allocations.compare_exchange_weak(allocations, allocations - 1, std::memory_order_relaxed)) {
    }
}

std::string Tensor::storage_memory_summary() {
    std::string out = "Tensor storage accounting: ";
    for (std::size_t i = 0; i < g_storage_counters.size(); ++i) {
        const StorageCounters& c = g_storage_counters[i];
        if (i != 0) {
            out += "; ";
        }
        fmt::format_to(std::back_inserter(out), "{}: live={:.2f} MiB/{} allocs, total={:.2f} MiB/{} allocs",
                       kAccountingLabels[i], to_mib(c.live_bytes.load(std::memory_order_relaxed)),
                       c.live_allocations.load(std::memory_order_relaxed),
                       to_mib(c.total_bytes.load(std::memory_order_relaxed)),
                       c.total_allocations.load(std::memory_order_relaxed));
    }
    return out;
}

void Tensor::log_storage_memory(std::string_view label) {
    if (label.empty()) {
        VNH_LOG_INFO("{}", storage_memory_summary());
    } else {
        VNH_LOG_INFO("{} - {}", label, storage_memory_summary());
    }
}

void Tensor::log_storage_memory() {
    log_storage_memory(std::string_view{});
}

// --- pool facade ---------------------------------------------------------------------------

void Tensor::trim_memory_pool() {
    trim_device_memory_pool();
    // The pinned host cache is not cached separately: pinned blocks go back at release.
}

void Tensor::trim_device_memory_pool() {
    (void)live_cuda_memory_pool();
    trim_cached_device_memory();
}

void Tensor::trim_memory_pool_if_reserved_unused_exceeds(std::uint64_t threshold_bytes) {
    (void)live_cuda_memory_pool();
    cuda::MemPool pool = nullptr;
    if (cuda::device_get_default_mem_pool(&pool, 0) != cuda::Status::Success) {
        (void)cuda::get_last_error();
        return;
    }
    std::uint64_t reserved = 0;
    std::uint64_t used = 0;
    if (cuda::mem_pool_get_attribute(pool, cuda::MemPoolAttr::ReservedMemCurrent, &reserved) !=
            cuda::Status::Success ||
        cuda::mem_pool_get_attribute(pool, cuda::MemPoolAttr::UsedMemCurrent, &used) != cuda::Status::Success) {
        (void)cuda::get_last_error();
        return;
    }
    if (reserved > used && reserved - used > threshold_bytes) {
        trim_cached_device_memory();
    }
}

void Tensor::set_memory_pool_iteration(std::int32_t /*iteration*/) {
    // The pool keeps no per-iteration record; only its existence is guaranteed here.
    (void)live_cuda_memory_pool();
}

void Tensor::shutdown_memory_pool() {
    if (g_live_pool.exchange(nullptr, std::memory_order_acq_rel) != nullptr) {
        vnh::core::shutdown_memory_pool();
    }
}

void Tensor::relabel_allocation_for_profiler() noexcept {
    if (device_ != Device::CUDA || data_ == nullptr || state_ == nullptr || state_->name.empty()) {
        return;
    }
    try {
        diagnostics::VramProfiler::instance().relabelAllocation(data_, state_->name);
    } catch (...) {
    }
}

// --- memory figures --------------------------------------------------------------------------

MemoryInfo MemoryInfo::cuda() {
    std::size_t free_bytes = 0;
    std::size_t total_bytes = 0;
    const auto call = detail::run_checked_cuda_call("cudaMemGetInfo(&free_bytes, &total_bytes)", nullptr,
                                                    VNH_SOURCE_SITE(),
                                                    [&] { return cuda::mem_get_info(&free_bytes, &total_bytes); });
    if (!call.ok()) {
        report_cuda_check_failure(call.completion, call.state, "cudaMemGetInfo(&free_bytes, &total_bytes)", {},
                                  VNH_SOURCE_SITE());
    }
    MemoryInfo info;
    info.free_bytes = free_bytes;
    info.total_bytes = total_bytes;
    info.allocated_bytes = total_bytes - free_bytes;
    info.device_id = 0;
    return info;
}

void MemoryInfo::log() const {
    VNH_LOG_INFO("Memory Info - Device: {}, Allocated: {:.2f} MB, Free: {:.2f} MB, Total: {:.2f} MB", device_id,
                 to_mib(allocated_bytes), to_mib(free_bytes), to_mib(total_bytes));
}

} // namespace vnh::core

