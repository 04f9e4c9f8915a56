#include "core/cuda/cuda_event_pool.hpp"

#include "core/cuda_error.hpp"
#include "core/logger/logger.hpp"

namespace vnh::core {
namespace {

std::atomic<bool> g_acquire_failure_for_testing{false};

// A destroy that fails because the runtime is unloading or CUDA is gone has nothing left
// to release: release paths count these as success.
bool destroy_failure_is_benign(cuda::Status status) noexcept {
    return status == cuda::Status::CudartUnloading || is_cuda_unavailable_error(status);
}

void destroy_event(cuda::Event event, std::string_view call_text) noexcept {
    const cuda::Status status = cuda::event_destroy(event);
    if (is_cuda_success(status)) {
        return;
    }
    if (!destroy_failure_is_benign(status)) {
        ensure_cuda_success(status, call_text, {}, VNH_SOURCE_SITE(), CudaFailureDisposition::ReportAlways);
    }
    (void)cuda::get_last_error();
}

}  // namespace

void set_cuda_event_acquire_failure_for_testing(bool fail) noexcept {
    g_acquire_failure_for_testing.store(fail, std::memory_order_release);
}

CudaEventPool::CudaEventPool() { free_list_.reserve(MAX_POOL_SIZE); }

CudaEventPool::~CudaEventPool() { shutdown(); }

CudaEventPool& CudaEventPool::instance() {
    static CudaEventPool pool;
    return pool;
}

cuda::Event CudaEventPool::acquire() noexcept {
    if (g_acquire_failure_for_testing.load(std::memory_order_acquire)) {
        return nullptr;
    }
    if (!shut_down_.load(std::memory_order_acquire)) {
        const std::lock_guard lock(mutex_);
        if (!free_list_.empty()) {
            const cuda::Event event = free_list_.back();
            free_list_.pop_back();
            stats_.reused.fetch_add(1, std::memory_order_relaxed);
            return event;
        }
    }
    cuda::Event event = nullptr;
    const cuda::Status status = cuda::event_create_with_flags(&event, cuda::event_disable_timing);
    if (is_cuda_success(status)) {
        stats_.created.fetch_add(1, std::memory_order_relaxed);
        return event;
    }
    ensure_cuda_success(status, "cudaEventCreateWithFlags(tensor event pool)", "fallback=stream synchronization",
                        VNH_SOURCE_SITE(), CudaFailureDisposition::Report);
    // Reported and handled by the caller's synchronisation: the next check must not see it as pending.
    (void)cuda::get_last_error();
    return nullptr;
}

void CudaEventPool::release(cuda::Event event) noexcept {
    if (event == nullptr) {
        return;
    }
    if (!shut_down_.load(std::memory_order_acquire)) {
        const std::lock_guard lock(mutex_);
        if (free_list_.size() < MAX_POOL_SIZE) {
            free_list_.push_back(event);  // capacity reserved up front: never allocates
            return;
        }
    }
    destroy_event(event, "cudaEventDestroy(tensor event pool release)");
}

void CudaEventPool::shutdown() noexcept {
    bool expected = false;
    if (!shut_down_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
        return;
    }
    const std::lock_guard lock(mutex_);
    for (const cuda::Event event : free_list_) {
        destroy_event(event, "cudaEventDestroy(tensor event pool shutdown)");
    }
    free_list_.clear();
}

std::uint64_t CudaEventPool::pooled_count() const {
    const std::lock_guard lock(mutex_);
    return free_list_.size();
}

}  // namespace vnh::core
