#include "core/cuda/memory_pool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "core/allocation_counters.hpp"
#include "core/cuda_breadcrumbs.hpp"
#include "core/cuda_error.hpp"
#include "core/logger/logger.hpp"
#include "core/memory_pressure.hpp"
#include "core/cuda/cuda_event_pool.hpp"
#include "core/cuda/cuda_stream_context.hpp"
#include "core/cuda/checked_cuda.hpp"
#include "core/cuda/gpu_slab_allocator.hpp"
#include "core/cuda/size_bucketed_pool.hpp"
#include "diagnostics/vram_profiler.hpp"

namespace vnh::core {

using memory_detail::report_failure;
using memory_detail::run_checked;

namespace {

// The runtime version this library was built against.
constexpr int kBuiltCudaRuntimeVersion = 12080;

thread_local std::string t_allocation_label;

std::atomic<CudaMemoryPool*> g_published_pool{nullptr};

std::atomic<bool> g_record_stream_miss_logged{false};
std::atomic<bool> g_rehome_stream_miss_logged{false};

void set_status(cuda::Status* status_out, cuda::Status status) noexcept {
    if (status_out != nullptr) {
        *status_out = status;
    }
}

std::uintptr_t address_of(const void* ptr) noexcept {
    return reinterpret_cast<std::uintptr_t>(ptr);
}

// A caching tier that cannot get host memory for its bookkeeping simply has no block;
// the next tier serves the request.
template <typename Ask>
void* ask_tier(Ask&& ask) noexcept {
    try {
        return ask();
    } catch (...) {
        return nullptr;
    }
}

// A failure we recover from by trying the next tier must not linger as the thread's
// pending error: later checks would blame themselves for it.
void clear_handled_error() noexcept {
    cuda::get_last_error();
}

// The checks every allocating entry makes first. True when the request ends here with no
// block and `*status_out` set: an empty request, a pool already shut down (logged as
// `shutdown_message`), or an unavailable device.
bool allocation_refused(std::uint64_t bytes, const std::atomic<bool>& shut_down, const char* shutdown_message,
                        cuda::Status* status_out) noexcept {
    set_status(status_out, cuda::Status::Success);
    if (bytes == 0) {
        return true;
    }
    if (shut_down.load(std::memory_order_acquire)) {
        VNH_LOG_ERROR("{}", shutdown_message);
        set_status(status_out, cuda::Status::Unknown);
        return true;
    }
    if (cuda_is_unavailable()) {
        set_status(status_out, cuda::Status::InitializationError);
        return true;
    }
    return false;
}

} // namespace

// Records are spread over shards so that threads allocating in parallel rarely meet on
// one mutex; each shard's mutex is "the table mutex" for the pointers it holds. Nodes
// of freed records are kept for reuse, so steady-state allocation does not allocate.
struct CudaMemoryPool::Table {
    static constexpr std::size_t kShardCount = 64;
    static constexpr std::size_t kSpareNodes = 64;

    using Map = std::unordered_map<const void*, AllocationInfo>;

    struct alignas(64) Shard {
        std::mutex mutex;
        Map records;
        std::vector<Map::node_type> spare;

        Shard() { spare.reserve(kSpareNodes); }
    };

    std::array<Shard, kShardCount> shards;

    Shard& shard_for(const void* ptr) noexcept {
        // Blocks are at least 256-byte aligned; mix the remaining bits.
        const std::uint64_t key = (address_of(ptr) >> 8) * 0x9E3779B97F4A7C15ull;
        return shards[key >> 58];
    }

    // Applies `update` to the record of `ptr` under its shard's lock; false when there is none.
    template <class Update>
    bool update_record(const void* ptr, Update&& update) {
        Shard& shard = shard_for(ptr);
        std::lock_guard lock(shard.mutex);
        const auto found = shard.records.find(ptr);
        if (found == shard.records.end()) {
            return false;
        }
        update(found->second);
        return true;
    }
};

// --- labels -------------------------------------------------------------------------

CudaMemoryPool::LabelGuard::LabelGuard(std::string_view label) : saved_(std::move(t_allocation_label)) {
    t_allocation_label.clear();
    if (!label.empty()) {
        t_allocation_label.assign(label);
    }
}

CudaMemoryPool::LabelGuard::~LabelGuard() {
    t_allocation_label = std::move(saved_);
}

std::string_view CudaMemoryPool::current_label() noexcept {
    return t_allocation_label;
}

// --- life cycle -----------------------------------------------------------------------

CudaMemoryPool& CudaMemoryPool::instance() {
    // Everything the pool calls while it shuts down must outlive it.
    diagnostics::VramProfiler::instance();
    CudaEventPool::instance();
    GPUSlabAllocator::instance();
    SizeBucketedPool::instance();
    static CudaMemoryPool* const pool = [] {
        static CudaMemoryPool created;
        g_published_pool.store(&created, std::memory_order_release);
        return &created;
    }();
    return *pool;
}

CudaMemoryPool::CudaMemoryPool() : table_(std::make_unique<Table>()) {
    configure();
}

CudaMemoryPool::~CudaMemoryPool() {
    shutdown();
}

void CudaMemoryPool::configure() {
    int device = 0;
    {
        const SourceSite site = VNH_SOURCE_SITE();
        const auto call = run_checked("cudaGetDevice(memory pool configuration)", site, nullptr,
                                      [&] { return cuda::get_device(&device); });
        if (!call.ok()) {
            report_failure(call, "cudaGetDevice(memory pool configuration)", CudaFailureDisposition::Report, site);
            clear_handled_error();
            return;
        }
    }
    cuda::MemPool pool = nullptr;
    {
        const SourceSite site = VNH_SOURCE_SITE();
        const auto call = run_checked("cudaDeviceGetDefaultMemPool(memory pool configuration)", site, nullptr,
                                      [&] { return cuda::device_get_default_mem_pool(&pool, device); });
        if (!call.ok()) {
            report_failure(call, "cudaDeviceGetDefaultMemPool(memory pool configuration)",
                           CudaFailureDisposition::Report, site, "device={}", device);
            clear_handled_error();
            return;
        }
    }
    {
        std::uint64_t threshold = kDefaultPoolReleaseThreshold;
        const SourceSite site = VNH_SOURCE_SITE();
        const auto call = run_checked("cudaMemPoolSetAttribute(release threshold)", site, nullptr, [&] {
            return cuda::mem_pool_set_attribute(pool, cuda::MemPoolAttr::ReleaseThreshold, &threshold);
        });
        if (!call.ok()) {
            report_failure(call, "cudaMemPoolSetAttribute(release threshold)", CudaFailureDisposition::Report, site,
                           "device={}, threshold_bytes={}", device, kDefaultPoolReleaseThreshold);
            clear_handled_error();
            return;
        }
    }
    VNH_LOG_DEBUG("CUDA memory pool configured for device {} (CUDA {})", device, kBuiltCudaRuntimeVersion);
    slab_routing_enabled_.store(true, std::memory_order_release);
    VNH_LOG_DEBUG("Slab allocator enabled (lazy, ≤256KB)");
    VNH_LOG_DEBUG("Size-bucketed pool enabled (256KB-16GB, reduces fragmentation)");
}

// --- allocation -----------------------------------------------------------------------

void* CudaMemoryPool::allocate(std::uint64_t bytes, cuda::Stream stream) {
    unretire_stream(stream);
    return allocate_cuda_storage(bytes, stream, CudaStorageMode::Pooled, "tensor.storage", "tensor.allocate");
}

void* CudaMemoryPool::try_allocate(std::uint64_t bytes, cuda::Stream stream, cuda::Status* status_out) noexcept {
    try {
        unretire_stream(stream);
    } catch (...) {
        // Only a failed lookup of the retired set; the stream is usable either way.
    }
    record_cuda_breadcrumb("tensor.pool.allocate", __FILE__, __LINE__, stream);
    if (allocation_refused(bytes, shut_down_, "Attempted to allocate CUDA memory after shutdown!", status_out)) {
        return nullptr;
    }

    std::shared_lock routing(routing_lock_);

    if (bytes <= kSlabRouteMaxBytes && slab_routing_enabled_.load(std::memory_order_acquire)) {
        if (void* block = ask_tier([&] { return GPUSlabAllocator::instance().allocate(bytes, stream); })) {
            slab_allocs_.fetch_add(1, std::memory_order_relaxed);
            slab_bytes_.fetch_add(bytes, std::memory_order_relaxed);
            return adopt(block, bytes, AllocMethod::Slab, stream, status_out);
        }
    }

    if (bytes <= kMaxBucketedBytes) {
        SizeBucketedPool& buckets = SizeBucketedPool::instance();
        if (void* block = ask_tier([&] { return buckets.allocate(bytes, stream); })) {
            bucket_hits_.fetch_add(1, std::memory_order_relaxed);
            bucket_bytes_.fetch_add(bytes, std::memory_order_relaxed);
            return adopt(block, bytes, AllocMethod::Bucketed, stream, status_out);
        }
        const std::uint64_t rounded = round_bucket_size(bytes);
        void* block = nullptr;
        const SourceSite site = VNH_SOURCE_SITE();
        const auto call = run_checked("cudaMallocAsync(bucket)", site, stream,
                                      [&] { return cuda::malloc_async(&block, rounded, stream); });
        if (call.ok()) {
            const std::uint64_t waste = rounded - bytes;
            buckets.note_fresh_block(bytes);
            alloc_counter::record_site(alloc_counter::Site::PoolBucket, 1);
            bucket_allocs_.fetch_add(1, std::memory_order_relaxed);
            bucket_bytes_.fetch_add(bytes, std::memory_order_relaxed);
            bucket_waste_bytes_.fetch_add(waste, std::memory_order_relaxed);
            return adopt(block, bytes, AllocMethod::Bucketed, stream, status_out);
        }
        report_failure(call, "cudaMallocAsync(bucket)", CudaFailureDisposition::Report, site, "bucket_bytes={}",
                       rounded);
        clear_handled_error();
    }

    {
        void* block = nullptr;
        const SourceSite site = VNH_SOURCE_SITE();
        const auto call = run_checked("cudaMallocAsync(direct async tier)", site, stream,
                                      [&] { return cuda::malloc_async(&block, bytes, stream); });
        if (call.ok()) {
            alloc_counter::record_site(alloc_counter::Site::PoolAsync, 1);
            async_allocs_.fetch_add(1, std::memory_order_relaxed);
            async_bytes_.fetch_add(bytes, std::memory_order_relaxed);
            return adopt(block, bytes, AllocMethod::Async, stream, status_out);
        }
        report_failure(call, "cudaMallocAsync(direct async tier)", CudaFailureDisposition::Report, site,
                       "requested_bytes={}", bytes);
        clear_handled_error();
    }

    return try_allocate_direct(bytes, status_out);
}

void* CudaMemoryPool::try_allocate_direct(std::uint64_t bytes, cuda::Status* status_out) noexcept {
    void* block = nullptr;
    const SourceSite site = VNH_SOURCE_SITE();
    const auto call = run_checked("cudaMalloc(direct tier)", site, nullptr, [&] { return cuda::malloc(&block, bytes); });
    if (!call.ok()) {
        set_status(status_out, call.completion.status);
        report_failure(call, "cudaMalloc(direct tier)", CudaFailureDisposition::Report, site, "requested_bytes={}",
                       bytes);
        return nullptr;
    }
    alloc_counter::record_site(alloc_counter::Site::PoolDirect, 1);
    direct_allocs_.fetch_add(1, std::memory_order_relaxed);
    direct_bytes_.fetch_add(bytes, std::memory_order_relaxed);
    return adopt(block, bytes, AllocMethod::Direct, nullptr, status_out);
}

void* CudaMemoryPool::try_allocate_exact_async(std::uint64_t bytes, cuda::Stream stream,
                                               cuda::Status* status_out) noexcept {
    try {
        unretire_stream(stream);
    } catch (...) {
    }
    record_cuda_breadcrumb("tensor.pool.allocate_exact_async", __FILE__, __LINE__, stream);
    if (allocation_refused(bytes, shut_down_, "Attempted to allocate exact CUDA storage after shutdown!",
                           status_out)) {
        return nullptr;
    }

    std::shared_lock routing(routing_lock_);
    void* block = nullptr;
    const SourceSite site = VNH_SOURCE_SITE();
    const auto call = run_checked("cudaMallocAsync(exact tier)", site, stream,
                                  [&] { return cuda::malloc_async(&block, bytes, stream); });
    if (!call.ok()) {
        set_status(status_out, call.completion.status);
        report_failure(call, "cudaMallocAsync(exact tier)", CudaFailureDisposition::Report, site,
                       "requested_bytes={}", bytes);
        return nullptr;
    }
    alloc_counter::record_site(alloc_counter::Site::PoolAsync, 1);
    async_allocs_.fetch_add(1, std::memory_order_relaxed);
    async_bytes_.fetch_add(bytes, std::memory_order_relaxed);
    return adopt(block, bytes, AllocMethod::Async, stream, status_out);
}

void* CudaMemoryPool::adopt(void* ptr, std::uint64_t bytes, AllocMethod method, cuda::Stream stream,
                            cuda::Status* status_out) noexcept {
    if (track_allocation(ptr, bytes, method, stream)) {
        return ptr;
    }
    // Without a record the block could never be freed by its tier: give it back now.
    AllocationInfo info;
    info.bytes = bytes;
    info.method = method;
    info.owner_stream = stream;
    free_routed(ptr, info);
    set_status(status_out, cuda::Status::MemoryAllocation);
    return nullptr;
}

bool CudaMemoryPool::track_allocation(void* ptr, std::uint64_t bytes, AllocMethod method,
                                      cuda::Stream stream) noexcept {
    Table::Shard& shard = table_->shard_for(ptr);
    std::lock_guard lock(shard.mutex);
    try {
        auto existing = shard.records.find(ptr);
        if (existing != shard.records.end()) {
            existing->second.bytes = bytes;
            existing->second.method = method;
            existing->second.owner_stream = stream;
            existing->second.recorded_streams.clear();
        } else if (!shard.spare.empty()) {
            Table::Map::node_type node = std::move(shard.spare.back());
            shard.spare.pop_back();
            node.key() = ptr;
            AllocationInfo& info = node.mapped();
            info.bytes = bytes;
            info.method = method;
            info.owner_stream = stream;
            info.recorded_streams.clear();
            shard.records.insert(std::move(node));
        } else {
            shard.records.emplace(ptr, AllocationInfo{bytes, method, stream, {}});
        }
    } catch (...) {
        return false;
    }
    try {
        diagnostics::VramProfiler::instance().recordAllocation(ptr, bytes, to_vram_method(method), current_label());
    } catch (...) {
        // The profiler's account is informational; the allocation stands.
    }
    return true;
}

bool CudaMemoryPool::take_allocation(void* ptr, AllocationInfo& info) noexcept {
    Table::Shard& shard = table_->shard_for(ptr);
    std::lock_guard lock(shard.mutex);
    auto found = shard.records.find(ptr);
    if (found == shard.records.end()) {
        return false;
    }
    info.bytes = found->second.bytes;
    info.method = found->second.method;
    info.owner_stream = found->second.owner_stream;
    info.recorded_streams.swap(found->second.recorded_streams);
    Table::Map::node_type node = shard.records.extract(found);
    if (shard.spare.size() < Table::kSpareNodes) {
        node.mapped().recorded_streams.clear();
        shard.spare.push_back(std::move(node));
    }
    try {
        diagnostics::VramProfiler::instance().recordDeallocation(ptr);
    } catch (...) {
    }
    return true;
}

// --- release ----------------------------------------------------------------------------

void CudaMemoryPool::deallocate(void* ptr, cuda::Stream stream) noexcept {
    record_cuda_breadcrumb("tensor.pool.free", __FILE__, __LINE__, stream);
    if (ptr == nullptr || shut_down_.load(std::memory_order_acquire)) {
        // Memory still held at shutdown is left to process exit.
        return;
    }
    std::shared_lock routing(routing_lock_);
    AllocationInfo info;
    if (deallocations_suspended_.load(std::memory_order_acquire)) {
        take_allocation(ptr, info);
        return;
    }
    if (take_allocation(ptr, info)) {
        free_routed(ptr, info);
        return;
    }
    const SourceSite site = VNH_SOURCE_SITE();
    const auto call = run_checked("CUDA memory-pool untracked free", site, stream,
                                  [&] { return cuda::free_async(ptr, stream); });
    report_failure(call, "CUDA memory-pool untracked free", CudaFailureDisposition::ReportAlways, site,
                   "ptr={}, stream={}", ptr, stream);
}

void CudaMemoryPool::deallocate(void* ptr, std::uint64_t /*bytes*/, cuda::Stream stream) noexcept {
    deallocate(ptr, stream);
}

void CudaMemoryPool::free_routed(void* ptr, AllocationInfo& info) noexcept {
    const cuda::Stream owner = info.owner_stream;
    try {
        // The owner's release must not overtake work other streams still do on the block.
        for (cuda::Stream user : info.recorded_streams) {
            if (user != nullptr && user != owner && !is_stream_retired(user)) {
                bridgeStreams(user, owner);
            }
        }

        switch (info.method) {
        case AllocMethod::Slab:
            GPUSlabAllocator::instance().deallocate(ptr, info.bytes, owner);
            return;
        case AllocMethod::Bucketed: {
            record_cuda_breadcrumb("tensor.bucket.free", __FILE__, __LINE__, owner);
            SizeBucketedPool& buckets = SizeBucketedPool::instance();
            if (buckets.cache_free(ptr, info.bytes, owner)) {
                return;
            }
            buckets.note_uncached_free(info.bytes);
            const SourceSite site = VNH_SOURCE_SITE();
            const auto call = run_checked("cudaFreeAsync(size-bucket uncached block)", site, owner,
                                          [&] { return cuda::free_async(ptr, owner); });
            report_failure(call, "cudaFreeAsync(size-bucket uncached block)", CudaFailureDisposition::ReportAlways,
                           site, "ptr={}, bytes={}, stream={}", ptr, info.bytes, owner);
            return;
        }
        case AllocMethod::Async: {
            const SourceSite site = VNH_SOURCE_SITE();
            const auto call = run_checked("CUDA memory-pool async-tier free", site, owner,
                                          [&] { return cuda::free_async(ptr, owner); });
            report_failure(call, "CUDA memory-pool async-tier free", CudaFailureDisposition::ReportAlways, site,
                           "ptr={}, bytes={}, stream={}", ptr, info.bytes, owner);
            return;
        }
        case AllocMethod::Direct: {
            const SourceSite site = VNH_SOURCE_SITE();
            const auto call = run_checked("cudaFree(memory-pool direct tier)", site, nullptr,
                                          [&] { return cuda::free(ptr); });
            report_failure(call, "cudaFree(memory-pool direct tier)", CudaFailureDisposition::ReportAlways, site,
                           "ptr={}, bytes={}", ptr, info.bytes);
            return;
        }
        }
    } catch (const std::exception& error) {
        VNH_LOG_ERROR("CUDA memory-pool release of ptr={:#x} failed: {}", address_of(ptr), error.what());
    } catch (...) {
        VNH_LOG_ERROR("CUDA memory-pool release of ptr={:#x} failed", address_of(ptr));
    }
}

// --- streams ------------------------------------------------------------------------------

void CudaMemoryPool::record_stream(void* ptr, cuda::Stream stream) noexcept {
    try {
        unretire_stream(stream);
    } catch (...) {
    }
    if (ptr == nullptr) {
        return;
    }
    const bool known = table_->update_record(ptr, [&](AllocationInfo& info) {
        auto& users = info.recorded_streams;
        if (stream != info.owner_stream && std::find(users.begin(), users.end(), stream) == users.end()) {
            try {
                users.push_back(stream);
            } catch (...) {
                VNH_LOG_ERROR("CUDA memory-pool record_stream could not record stream={:#x} for ptr={:#x}",
                              address_of(stream), address_of(ptr));
            }
        }
    });
    if (!known && !g_record_stream_miss_logged.exchange(true, std::memory_order_relaxed)) {
        VNH_LOG_WARN("CUDA memory-pool record_stream missed allocation (ptr={:#x}, stream={:#x})", address_of(ptr),
                     address_of(stream));
    }
}

void CudaMemoryPool::rehome_stream(void* ptr, cuda::Stream stream) noexcept {
    try {
        unretire_stream(stream);
    } catch (...) {
    }
    if (ptr == nullptr) {
        return;
    }
    const bool known = table_->update_record(ptr, [&](AllocationInfo& info) {
        if (stream == info.owner_stream) {
            return;
        }
        auto& users = info.recorded_streams;
        try {
            if (std::find(users.begin(), users.end(), info.owner_stream) == users.end()) {
                users.push_back(info.owner_stream);
            }
            std::erase(users, stream);
            info.owner_stream = stream;
        } catch (...) {
            // Without the old owner among the users its work could be overtaken:
            // keep the block where it is.
            VNH_LOG_ERROR("CUDA memory-pool rehome_stream could not move ptr={:#x} to stream={:#x}", address_of(ptr),
                          address_of(stream));
        }
    });
    if (!known && !g_rehome_stream_miss_logged.exchange(true, std::memory_order_relaxed)) {
        VNH_LOG_WARN("CUDA memory-pool rehome_stream missed allocation (ptr={:#x}, stream={:#x})", address_of(ptr),
                     address_of(stream));
    }
}

void CudaMemoryPool::release_stream(cuda::Stream stream) noexcept {
    if (stream == nullptr) {
        return;
    }
    std::unique_lock routing(routing_lock_);
    {
        const SourceSite site = VNH_SOURCE_SITE();
        const auto call = run_checked("cudaStreamSynchronize(stream)", site, stream,
                                      [&] { return cuda::stream_synchronize(stream); });
        report_failure(call, "cudaStreamSynchronize(stream)", CudaFailureDisposition::Report, site,
                       "releasing CUDA memory-pool stream={}", stream);
    }
    for (Table::Shard& shard : table_->shards) {
        std::lock_guard lock(shard.mutex);
        for (auto& [ptr, info] : shard.records) {
            std::erase(info.recorded_streams, stream);
            if (info.owner_stream == stream) {
                info.owner_stream = nullptr;
            }
        }
    }
    GPUSlabAllocator::instance().release_stream(stream);
    SizeBucketedPool::instance().forget_stream(stream);
    clear_handled_error();
    try {
        retire_stream(stream);
    } catch (...) {
        VNH_LOG_ERROR("CUDA memory-pool could not retire stream={:#x}", address_of(stream));
    }
}

// --- teardown -----------------------------------------------------------------------------

void CudaMemoryPool::suspend_deallocations_for_process_exit() noexcept {
    deallocations_suspended_.store(true, std::memory_order_release);
}

void CudaMemoryPool::shutdown() noexcept {
    bool expected = false;
    if (!shut_down_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
        return;
    }
    VNH_LOG_INFO("Shutting down CudaMemoryPool...");
    if (deallocations_suspended_.load(std::memory_order_acquire)) {
        return;
    }
    GPUSlabAllocator& slabs = GPUSlabAllocator::instance();
    SizeBucketedPool& buckets = SizeBucketedPool::instance();
    {
        const SourceSite site = VNH_SOURCE_SITE();
        const auto call = run_checked("cudaDeviceSynchronize(memory-pool shutdown)", site, nullptr,
                                      [] { return cuda::device_synchronize(); });
        if (call.ok()) {
            slabs.merge_stream_lists();
            buckets.reassign_cached_streams(nullptr);
        } else {
            report_failure(call, "cudaDeviceSynchronize(memory-pool shutdown)", CudaFailureDisposition::Report, site);
            clear_handled_error();
        }
    }
    if (buckets.mark_shut_down()) {
        buckets.trim_cache();
    }
    if (slabs.mark_shut_down()) {
        slabs.disable();
        slabs.cleanup();
    }
    CudaEventPool::instance().shutdown();
}

void shutdown_memory_pool() noexcept {
    if (CudaMemoryPool* pool = g_published_pool.exchange(nullptr, std::memory_order_acq_rel)) {
        pool->shutdown();
    }
}

// --- observation ----------------------------------------------------------------------------

CudaMemoryPool::Counters CudaMemoryPool::counters() const noexcept {
    constexpr auto relaxed = std::memory_order_relaxed;
    return {slab_allocs_.load(relaxed),   slab_bytes_.load(relaxed),         bucket_allocs_.load(relaxed),
            bucket_hits_.load(relaxed),   bucket_bytes_.load(relaxed),       bucket_waste_bytes_.load(relaxed),
            async_allocs_.load(relaxed),  async_bytes_.load(relaxed),        direct_allocs_.load(relaxed),
            direct_bytes_.load(relaxed)};
}

std::optional<CudaMemoryPool::AllocationInfo> CudaMemoryPool::find_allocation(const void* ptr) const {
    Table::Shard& shard = table_->shard_for(ptr);
    std::lock_guard lock(shard.mutex);
    auto found = shard.records.find(ptr);
    if (found == shard.records.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::size_t CudaMemoryPool::live_allocation_count() const {
    std::size_t count = 0;
    for (Table::Shard& shard : table_->shards) {
        std::lock_guard lock(shard.mutex);
        count += shard.records.size();
    }
    return count;
}

diagnostics::VramAllocationMethod CudaMemoryPool::to_vram_method(AllocMethod method) noexcept {
    switch (method) {
    case AllocMethod::Slab:
        return diagnostics::VramAllocationMethod::Slab;
    case AllocMethod::Bucketed:
        return diagnostics::VramAllocationMethod::Bucketed;
    case AllocMethod::Async:
        return diagnostics::VramAllocationMethod::Async;
    case AllocMethod::Direct:
        return diagnostics::VramAllocationMethod::Direct;
    }
    return diagnostics::VramAllocationMethod::Unknown;
}

// --- storage front door --------------------------------------------------------------------

void* try_allocate_direct_cuda_storage(std::uint64_t bytes, cuda::Status* status_out) noexcept {
    set_status(status_out, cuda::Status::Success);
    void* block = nullptr;
    const SourceSite site = VNH_SOURCE_SITE();
    const auto call = run_checked("cudaMalloc(direct tensor storage)", site, nullptr,
                                  [&] { return cuda::malloc(&block, bytes); });
    if (call.ok()) {
        alloc_counter::record_site(alloc_counter::Site::ZerosDirect, 1);
        return block;
    }
    set_status(status_out, call.completion.status);
    report_failure(call, "cudaMalloc(direct tensor storage)", CudaFailureDisposition::Report, site,
                   "requested_bytes={}", bytes);
    if (block != nullptr) {
        const SourceSite free_site = VNH_SOURCE_SITE();
        const auto release = run_checked("cudaFree(failed direct tensor storage allocation)", free_site, nullptr,
                                         [&] { return cuda::free(block); });
        report_failure(release, "cudaFree(failed direct tensor storage allocation)",
                       CudaFailureDisposition::ReportAlways, free_site);
    }
    return nullptr;
}

void* allocate_cuda_storage(std::uint64_t bytes, cuda::Stream stream, CudaStorageMode mode, const char* label,
                            const char* operation) {
    if (bytes == 0) {
        return nullptr;
    }
    const auto unavailable = [&] {
        return MemoryAllocationError(AllocationFailure{MemoryDomain::CudaDevice, bytes, 0, -1, stream, label,
                                                       operation, static_cast<std::int64_t>(cuda::Status::InitializationError)});
    };
    if (cuda_is_unavailable()) {
        throw unavailable();
    }

    MemoryPressureCoordinator& pressure = MemoryPressureCoordinator::instance();
    const auto attempt = [&](cuda::Status& status) -> void* {
        status = cuda::Status::Success;
        if (pressure.probe_should_fail(MemoryDomain::CudaDevice, bytes)) {
            status = cuda::Status::MemoryAllocation;
            return nullptr;
        }
        switch (mode) {
        case CudaStorageMode::Direct:
            return try_allocate_direct_cuda_storage(bytes, &status);
        case CudaStorageMode::ExactAsync:
            return CudaMemoryPool::instance().try_allocate_exact_async(bytes, stream, &status);
        case CudaStorageMode::Pooled:
            break;
        }
        return CudaMemoryPool::instance().try_allocate(bytes, stream, &status);
    };
    // Anything but out of memory is not a matter for the pressure round.
    const auto throw_unless_out_of_memory = [&](cuda::Status status) {
        if (cuda_is_unavailable()) {
            throw unavailable();
        }
        if (status == cuda::Status::MemoryAllocation) {
            return;
        }
        const char* label_text = label ? label : "";
        const char* operation_text = operation ? operation : "";
        if (status != cuda::Status::Success) {
            throw std::runtime_error(fmt::format(
                "CUDA allocation failed with {} ({}): requested_bytes={}, label='{}', operation='{}'",
                cuda::get_error_name(status), cuda::get_error_string(status), bytes, label_text, operation_text));
        }
        throw std::runtime_error(
            fmt::format("CUDA allocator returned no storage without a CUDA error: requested_bytes={}, label='{}', "
                        "operation='{}'",
                        bytes, label_text, operation_text));
    };

    cuda::Status status = cuda::Status::Success;
    if (void* block = attempt(status)) {
        return block;
    }
    // The failure travels in the exception from here on; it must not stay pending.
    clear_handled_error();
    throw_unless_out_of_memory(status);

    int device = 0;
    if (cuda::get_device(&device) != cuda::Status::Success) {
        device = 0;
        clear_handled_error();
    }
    const AllocationFailure failure{MemoryDomain::CudaDevice, bytes,     0,         device,
                                    stream,                   label,     operation, static_cast<std::int64_t>(cuda::Status::MemoryAllocation)};

    void* block = nullptr;
    if (pressure.relieve_and_should_retry(failure, PressureContext::Allocation)) {
        block = attempt(status);
    }
    clear_handled_error();
    if (block != nullptr) {
        return block;
    }
    throw_unless_out_of_memory(status);
    throw MemoryAllocationError(failure);
}

// --- training churn ---------------------------------------------------------------------------

TrainingChurnMetrics& TrainingChurnMetrics::instance() noexcept {
    static TrainingChurnMetrics metrics;
    return metrics;
}

} // namespace vnh::core
