// The CUDA memory sample and the figures that other code pushes into the profiler.

#include <utility>

#include "diagnostics/detail/vram_profiler_state.hpp"
#include "diagnostics/vram_profiler.hpp"

namespace vnh::diagnostics {

namespace {

// The default pool's used and reserved bytes; false when any query fails.
bool measure_default_pool(std::uint64_t& used, std::uint64_t& reserved) noexcept {
    return detail::quiet_cuda_call([&] {
               int device = 0;
               cuda::Status status = cuda::get_device(&device);
               cuda::MemPool pool = nullptr;
               if (status == cuda::Status::Success) {
                   status = cuda::device_get_default_mem_pool(&pool, device);
               }
               std::uint64_t used_value = 0;
               std::uint64_t reserved_value = 0;
               if (status == cuda::Status::Success) {
                   status = cuda::mem_pool_get_attribute(pool, cuda::MemPoolAttr::UsedMemCurrent, &used_value);
               }
               if (status == cuda::Status::Success) {
                   status = cuda::mem_pool_get_attribute(pool, cuda::MemPoolAttr::ReservedMemCurrent, &reserved_value);
               }
               if (status == cuda::Status::Success) {
                   used = used_value;
                   reserved = reserved_value;
               }
               return status;
           }) == cuda::Status::Success;
}

// A ledger input is kept twice: as given, and in the sample that readers see between samples.
void set_ledger_input(detail::VramProfilerState& s, std::uint64_t detail::VramProfilerState::*input,
                      std::uint64_t CudaMemorySample::*field, std::uint64_t bytes) {
    std::lock_guard guard(s.lock);
    s.*input = bytes;
    s.sample.*field = bytes;
    s.bumpGeneration();
}

} // namespace

void VramProfiler::sampleCudaMemory() {
    auto& s = *state_;
    if (!s.isOn()) {
        return;
    }
    std::uint64_t device_used = 0;
    std::uint64_t device_total = 0;
    bool device_valid = false;
    {
        std::size_t free_bytes = 0;
        std::size_t total_bytes = 0;
        const auto status = detail::quiet_cuda_call([&] { return cuda::mem_get_info(&free_bytes, &total_bytes); });
        if (status == cuda::Status::Success && total_bytes >= free_bytes) {
            device_used = total_bytes - free_bytes;
            device_total = total_bytes;
            device_valid = true;
        }
    }
    std::uint64_t pool_used = 0;
    std::uint64_t pool_reserved = 0;
    const bool pool_valid = measure_default_pool(pool_used, pool_reserved);

    {
        std::lock_guard guard(s.lock);
        auto& sample = s.sample;
        if (device_valid) {
            sample.device_used_bytes = device_used;
            sample.device_total_bytes = device_total;
            sample.device_valid = true;
        }
        if (pool_valid) {
            sample.pool_used_bytes = pool_used;
            sample.pool_reserved_bytes = pool_reserved;
            sample.pool_valid = true;
        }
        if (sample.pool_valid) {
            sample.pool_free_bytes = detail::saturating_sub(sample.pool_reserved_bytes, sample.pool_used_bytes);
        }
        sample.pool_bucket_cache_bytes = s.pool_bucket_cache_input.load(std::memory_order_relaxed);
        sample.pool_bucket_live_waste_bytes = s.pool_bucket_live_waste_input.load(std::memory_order_relaxed);
        sample.slab_reserved_bytes = s.slab_reserved_input;
        sample.context_baseline_bytes = s.context_baseline_input;
        sample.warmup_delta_bytes = s.warmup_delta_input;
        sample.pinned_host_active_bytes = s.pinned_host_active_input;
        sample.pinned_host_cached_bytes = s.pinned_host_cached_input;
        sample.pinned_host_peak_bytes = s.pinned_host_peak_input;
        sample.vulkan_vma_used_bytes = s.vulkan_vma_used_input;
        sample.vulkan_vma_block_bytes = s.vulkan_vma_block_input;
        sample.exportable_splat_bytes = s.exportable_splat_input;
        sample.shared_scratch_bytes = s.shared_scratch_input;
        s.bumpGeneration();
    }
    drainGpuEvents();
}

void VramProfiler::captureCudaDeviceBaseline() {
    auto& s = *state_;
    std::uint64_t used = 0;
    if (!detail::measure_device_used(used)) {
        return;
    }
    std::lock_guard guard(s.lock);
    if (s.device_baseline_bytes == 0) {
        s.device_baseline_bytes = used;
    }
    s.bumpGeneration();
}

void VramProfiler::captureCudaWarmupDelta() {
    auto& s = *state_;
    std::uint64_t used = 0;
    if (!detail::measure_device_used(used)) {
        return;
    }
    std::lock_guard guard(s.lock);
    if (s.warmup_delta_input != 0 || s.device_baseline_bytes == 0) {
        return;
    }
    if (used > s.device_baseline_bytes) {
        s.warmup_delta_input = used - s.device_baseline_bytes;
        s.sample.warmup_delta_bytes = s.warmup_delta_input;
    }
    s.bumpGeneration();
}

std::uint64_t VramProfiler::cudaDeviceBaselineBytes() const {
    std::lock_guard guard(state_->lock);
    return state_->device_baseline_bytes;
}

void VramProfiler::recordCudaPhaseBytes(std::string_view phase, std::uint64_t bytes) {
    auto& s = *state_;
    std::lock_guard guard(s.lock);
    auto it = s.cuda_phases.find(phase);
    if (it == s.cuda_phases.end()) {
        it = s.cuda_phases.try_emplace(std::string{phase}, bytes).first;
    }
    it->second = bytes;
    auto& sample = s.sample;
    if (phase == "primary_context") {
        sample.primary_context_bytes = bytes;
    } else if (phase == "default_pool") {
        sample.default_pool_bytes = bytes;
    } else if (phase == "printf_fifo") {
        sample.printf_fifo_bytes = bytes;
    } else if (phase == "stack_reserve") {
        sample.stack_reserve_bytes = bytes;
    } else if (phase == "malloc_heap") {
        sample.malloc_heap_bytes = bytes;
    } else if (phase == "curand_load") {
        sample.curand_load_bytes = bytes;
    }
    s.bumpGeneration();
}

void VramProfiler::setCudaContextBaselineBytes(std::uint64_t bytes) {
    set_ledger_input(*state_, &detail::VramProfilerState::context_baseline_input, &CudaMemorySample::context_baseline_bytes, bytes);
}

void VramProfiler::setCudaPoolBucketCacheBytes(std::uint64_t bytes) noexcept {
    state_->pool_bucket_cache_input.store(bytes, std::memory_order_relaxed);
}

void VramProfiler::setCudaPoolBucketLiveWasteBytes(std::uint64_t bytes) noexcept {
    state_->pool_bucket_live_waste_input.store(bytes, std::memory_order_relaxed);
}

void VramProfiler::setCudaSlabReservedBytes(std::uint64_t bytes) {
    set_ledger_input(*state_, &detail::VramProfilerState::slab_reserved_input, &CudaMemorySample::slab_reserved_bytes, bytes);
}

void VramProfiler::setExportableSplatBytes(std::uint64_t bytes) {
    set_ledger_input(*state_, &detail::VramProfilerState::exportable_splat_input, &CudaMemorySample::exportable_splat_bytes, bytes);
}

void VramProfiler::setPinnedHostMemory(std::uint64_t active_bytes, std::uint64_t cached_bytes,
                                       std::uint64_t peak_bytes) {
    auto& s = *state_;
    std::lock_guard guard(s.lock);
    s.pinned_host_active_input = active_bytes;
    s.pinned_host_cached_input = cached_bytes;
    s.pinned_host_peak_input = peak_bytes;
    s.sample.pinned_host_active_bytes = active_bytes;
    s.sample.pinned_host_cached_bytes = cached_bytes;
    s.sample.pinned_host_peak_bytes = peak_bytes;
    s.bumpGeneration();
}

void VramProfiler::setSharedScratchBytes(std::uint64_t bytes) {
    set_ledger_input(*state_, &detail::VramProfilerState::shared_scratch_input, &CudaMemorySample::shared_scratch_bytes, bytes);
}

void VramProfiler::setVulkanVmaBlockBytes(std::uint64_t bytes) {
    set_ledger_input(*state_, &detail::VramProfilerState::vulkan_vma_block_input, &CudaMemorySample::vulkan_vma_block_bytes, bytes);
}

void VramProfiler::setVulkanVmaUsed(std::uint64_t bytes) {
    set_ledger_input(*state_, &detail::VramProfilerState::vulkan_vma_used_input, &CudaMemorySample::vulkan_vma_used_bytes, bytes);
}

void VramProfiler::setTrainingStateLedger(const TrainingStateLedger& ledger) {
    auto& s = *state_;
    if (!s.isOn()) {
        return;
    }
    std::lock_guard guard(s.lock);
    s.training_state = ledger;
    s.bumpGeneration();
}

TrainingStateLedger VramProfiler::trainingStateLedger() const {
    std::lock_guard guard(state_->lock);
    return state_->training_state;
}

void VramProfiler::updateProcessMemory(std::uint64_t process_usage_bytes, std::uint64_t device_used_bytes,
                                       std::uint64_t device_total_bytes, std::string device_name) {
    auto& s = *state_;
    if (!s.isOn()) {
        return;
    }
    std::lock_guard guard(s.lock);
    auto& sample = s.sample;
    sample.process_usage_bytes = process_usage_bytes;
    sample.process_device_used_bytes = device_used_bytes;
    sample.process_device_total_bytes = device_total_bytes;
    sample.device_name = std::move(device_name);
    sample.process_valid = process_usage_bytes != 0 || device_used_bytes != 0 || device_total_bytes != 0;
    if (!sample.device_valid && device_used_bytes != 0 && device_total_bytes != 0) {
        sample.device_used_bytes = device_used_bytes;
        sample.device_total_bytes = device_total_bytes;
        sample.device_valid = true;
    }
    s.bumpGeneration();
}

} // namespace vnh::diagnostics
