#include "core/cuda/gpu_slab_allocator.hpp"

#include <algorithm>
#include <unordered_map>

#include "core/allocation_counters.hpp"
#include "core/cuda/cuda_event_pool.hpp"
#include "core/cuda/cuda_stream_context.hpp"
#include "core/cuda/checked_cuda.hpp"
#include "diagnostics/vram_profiler.hpp"

namespace vnh::core {

using memory_detail::report_failure;
using memory_detail::run_checked;

struct alignas(64) GPUSlabAllocator::SizeClass {
    std::mutex mutex;
    // Blocks last freed on a stream, reused last-in first-out.
    std::unordered_map<cuda::Stream, std::vector<void*>> stream_lists;
    // Blocks tied to no stream: fresh slabs and merged lists.
    std::vector<void*> shared;
    // Blocks in all lists; read without the lock as a fast empty test.
    std::atomic<std::uint64_t> free_count{0};
};

namespace {

bool inside(const void* ptr, const void* base, std::uint64_t bytes) noexcept {
    const auto p = reinterpret_cast<std::uintptr_t>(ptr);
    const auto b = reinterpret_cast<std::uintptr_t>(base);
    return p >= b && p - b < bytes;
}

void subtract_saturating(std::atomic<std::uint64_t>& counter, std::uint64_t amount) noexcept {
    std::uint64_t current = counter.load(std::memory_order_relaxed);
    while (!counter.compare_exchange_weak(current, current >= amount ? current - amount : 0,
                                          std::memory_order_relaxed)) {
    }
}

} // namespace

GPUSlabAllocator& GPUSlabAllocator::instance() {
    diagnostics::VramProfiler::instance();
    CudaEventPool::instance();
    static GPUSlabAllocator allocator;
    return allocator;
}

GPUSlabAllocator::GPUSlabAllocator() : classes_(std::make_unique<std::array<SizeClass, kSlabClassCount>>()) {
    int device_count = 0;
    const SourceSite site = VNH_SOURCE_SITE();
    const auto call = run_checked("cudaGetDeviceCount(GPU slab allocator)", site, nullptr,
                                  [&] { return cuda::get_device_count(&device_count); });
    if (!call.ok()) {
        report_failure(call, "cudaGetDeviceCount(GPU slab allocator)", CudaFailureDisposition::Report, site,
                       "fallback=disable slab allocator");
        return;
    }
    if (device_count <= 0) {
        VNH_LOG_DEBUG("GPUSlabAllocator: No CUDA devices available");
        return;
    }
    for (int c = 0; c < kSlabClassCount; ++c) {
        (*classes_)[c].shared.reserve(slab_blocks(c));
    }
    enabled_.store(true, std::memory_order_release);
    VNH_LOG_DEBUG("GPUSlabAllocator: lazy initialization enabled");
}

GPUSlabAllocator::~GPUSlabAllocator() {
    if (mark_shut_down()) {
        disable();
        cleanup();
    }
}

bool GPUSlabAllocator::mark_shut_down() noexcept {
    bool expected = false;
    return shut_down_.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
}

void GPUSlabAllocator::publish_figures() noexcept {
    try {
        diagnostics::VramProfiler::instance().setCudaSlabReservedBytes(reserved_bytes_.load(std::memory_order_relaxed));
    } catch (...) {
        // The figure is informational; losing one update is harmless.
    }
}

void* GPUSlabAllocator::allocate(std::uint64_t bytes, cuda::Stream stream) {
    if (!enabled()) {
        return nullptr;
    }
    const int size_class = slab_size_class(bytes);
    if (size_class < 0) {
        return nullptr;
    }
    if (void* block = take_block(size_class, stream)) {
        return block;
    }
    {
        std::lock_guard growth(growth_mutex_);
        if ((*classes_)[size_class].free_count.load(std::memory_order_acquire) == 0 && !allocate_slab(size_class)) {
            return nullptr;
        }
    }
    return take_block(size_class, stream);
}

void* GPUSlabAllocator::take_block(int size_class, cuda::Stream stream) {
    SizeClass& cls = (*classes_)[size_class];
    if (cls.free_count.load(std::memory_order_acquire) == 0) {
        return nullptr;
    }
    void* block = nullptr;
    cuda::Stream previous_owner = stream;
    {
        std::lock_guard lock(cls.mutex);
        if (auto own = cls.stream_lists.find(stream); own != cls.stream_lists.end() && !own->second.empty()) {
            block = own->second.back();
            own->second.pop_back();
        } else if (!cls.shared.empty()) {
            block = cls.shared.back();
            cls.shared.pop_back();
        } else {
            auto fullest = cls.stream_lists.end();
            for (auto it = cls.stream_lists.begin(); it != cls.stream_lists.end(); ++it) {
                if (!it->second.empty() && (fullest == cls.stream_lists.end() || it->second.size() > fullest->second.size())) {
                    fullest = it;
                }
            }
            if (fullest != cls.stream_lists.end()) {
                block = fullest->second.back();
                fullest->second.pop_back();
                previous_owner = fullest->first;
            }
        }
        if (block != nullptr) {
            cls.free_count.fetch_sub(1, std::memory_order_acq_rel);
        }
    }
    // A block stolen from another stream may still be in use by that stream's work.
    if (block != nullptr && previous_owner != stream) {
        bridgeStreams(previous_owner, stream);
    }
    return block;
}

bool GPUSlabAllocator::allocate_slab(int size_class) {
    record_cuda_breadcrumb("tensor.slab.allocate", __FILE__, __LINE__, nullptr);
    const std::uint64_t bytes = slab_bytes(size_class);
    void* base = nullptr;
    const SourceSite site = VNH_SOURCE_SITE();
    const auto call = run_checked("cudaMalloc(GPU slab)", site, nullptr, [&] { return cuda::malloc(&base, bytes); });
    if (!call.ok()) {
        report_failure(call, "cudaMalloc(GPU slab)", CudaFailureDisposition::Report, site,
                       "slab_bytes={}, size_class={}", bytes, size_class);
        // The pool falls through to its next tier; the failure is handled.
        cuda::get_last_error();
        return false;
    }
    alloc_counter::record_site(alloc_counter::Site::Slab, 1);

    const std::uint64_t block = slab_block_bytes(size_class);
    const std::uint64_t count = bytes / block;
    SizeClass& cls = (*classes_)[size_class];
    // Room is made before anything is published, so a slab is either fully listed or
    // handed straight back.
    bool listed = false;
    {
        std::lock_guard lock(slabs_mutex_);
        try {
            slabs_.push_back({base, bytes, size_class});
            listed = true;
        } catch (...) {
        }
    }
    if (listed) {
        std::lock_guard lock(cls.mutex);
        try {
            cls.shared.reserve(cls.shared.size() + count);
            // Ascending addresses, so the highest block is handed out first.
            for (std::uint64_t i = 0; i < count; ++i) {
                cls.shared.push_back(static_cast<char*>(base) + i * block);
            }
            cls.free_count.fetch_add(count, std::memory_order_acq_rel);
        } catch (...) {
            listed = false;
        }
    }
    if (!listed) {
        {
            std::lock_guard lock(slabs_mutex_);
            std::erase_if(slabs_, [base](const Slab& slab) { return slab.base == base; });
        }
        const SourceSite free_site = VNH_SOURCE_SITE();
        const auto release = run_checked("cudaFree(GPU slab)", free_site, nullptr, [&] { return cuda::free(base); });
        report_failure(release, "cudaFree(GPU slab)", CudaFailureDisposition::ReportAlways, free_site,
                       "ptr={}, bytes={}, size_class={}", base, bytes, size_class);
        return false;
    }
    reserved_bytes_.fetch_add(bytes, std::memory_order_relaxed);
    publish_figures();
    return true;
}

void GPUSlabAllocator::deallocate(void* ptr, std::uint64_t bytes, cuda::Stream stream) {
    const int size_class = slab_size_class(bytes);
    if (size_class < 0 || ptr == nullptr) {
        return;
    }
    SizeClass& cls = (*classes_)[size_class];
    std::lock_guard lock(cls.mutex);
    cls.stream_lists[stream].push_back(ptr);
    cls.free_count.fetch_add(1, std::memory_order_acq_rel);
}

void GPUSlabAllocator::merge_stream_lists() {
    for (SizeClass& cls : *classes_) {
        std::lock_guard lock(cls.mutex);
        for (auto& [stream, blocks] : cls.stream_lists) {
            cls.shared.insert(cls.shared.end(), blocks.begin(), blocks.end());
        }
        cls.stream_lists.clear();
    }
}

void GPUSlabAllocator::release_stream(cuda::Stream stream) {
    for (SizeClass& cls : *classes_) {
        std::lock_guard lock(cls.mutex);
        auto it = cls.stream_lists.find(stream);
        if (it == cls.stream_lists.end()) {
            continue;
        }
        cls.shared.insert(cls.shared.end(), it->second.begin(), it->second.end());
        cls.stream_lists.erase(it);
    }
}

void GPUSlabAllocator::reclaim_empty_slabs() {
    record_cuda_breadcrumb("tensor.slab.reclaim", __FILE__, __LINE__, nullptr);
    std::lock_guard growth(growth_mutex_);

    std::vector<Slab> empty;
    {
        std::lock_guard slabs_lock(slabs_mutex_);
        for (const Slab& slab : slabs_) {
            SizeClass& cls = (*classes_)[slab.size_class];
            std::lock_guard lock(cls.mutex);
            const auto in_slab = [&slab](const void* block) { return inside(block, slab.base, slab.bytes); };
            std::uint64_t free_blocks = static_cast<std::uint64_t>(std::count_if(cls.shared.begin(), cls.shared.end(), in_slab));
            for (const auto& [stream, blocks] : cls.stream_lists) {
                free_blocks += static_cast<std::uint64_t>(std::count_if(blocks.begin(), blocks.end(), in_slab));
            }
            const std::uint64_t blocks_in_slab = slab.bytes / slab_block_bytes(slab.size_class);
            if (free_blocks != blocks_in_slab) {
                continue;
            }
            std::erase_if(cls.shared, in_slab);
            for (auto it = cls.stream_lists.begin(); it != cls.stream_lists.end();) {
                std::erase_if(it->second, in_slab);
                it = it->second.empty() ? cls.stream_lists.erase(it) : std::next(it);
            }
            subtract_saturating(cls.free_count, blocks_in_slab);
            empty.push_back(slab);
        }
    }

    std::uint64_t reclaimed = 0;
    std::vector<void*> freed;
    for (const Slab& slab : empty) {
        const SourceSite site = VNH_SOURCE_SITE();
        const auto call = run_checked("cudaFree(GPU slab reclaim)", site, nullptr, [&] { return cuda::free(slab.base); });
        if (call.ok()) {
            reclaimed += slab.bytes;
            freed.push_back(slab.base);
        } else {
            report_failure(call, "cudaFree(GPU slab reclaim)", CudaFailureDisposition::ReportAlways, site,
                           "ptr={}, bytes={}, size_class={}", slab.base, slab.bytes, slab.size_class);
        }
    }
    if (!freed.empty()) {
        std::lock_guard slabs_lock(slabs_mutex_);
        std::erase_if(slabs_, [&freed](const Slab& slab) {
            return std::find(freed.begin(), freed.end(), slab.base) != freed.end();
        });
    }
    if (reclaimed > 0) {
        subtract_saturating(reserved_bytes_, reclaimed);
        publish_figures();
        VNH_LOG_DEBUG("GPUSlabAllocator: reclaimed {} bytes of fully-empty slabs ({:.2f} MB still reserved)", reclaimed,
                      static_cast<double>(reserved_bytes_.load(std::memory_order_relaxed)) / 1048576.0);
    }
}

void GPUSlabAllocator::cleanup() {
    record_cuda_breadcrumb("tensor.slab.free", __FILE__, __LINE__, nullptr);
    std::lock_guard growth(growth_mutex_);
    std::lock_guard slabs_lock(slabs_mutex_);
    for (const Slab& slab : slabs_) {
        const SourceSite site = VNH_SOURCE_SITE();
        const auto call = run_checked("cudaFree(GPU slab)", site, nullptr, [&] { return cuda::free(slab.base); });
        report_failure(call, "cudaFree(GPU slab)", CudaFailureDisposition::ReportAlways, site,
                       "ptr={}, bytes={}, size_class={}", slab.base, slab.bytes, slab.size_class);
    }
    slabs_.clear();
    reserved_bytes_.store(0, std::memory_order_relaxed);
    publish_figures();
}

std::uint64_t GPUSlabAllocator::free_count(int size_class) const noexcept {
    if (size_class < 0 || size_class >= kSlabClassCount) {
        return 0;
    }
    return (*classes_)[size_class].free_count.load(std::memory_order_acquire);
}

std::size_t GPUSlabAllocator::slab_count() const {
    std::lock_guard lock(slabs_mutex_);
    return slabs_.size();
}

} // namespace vnh::core
