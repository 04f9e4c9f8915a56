#include "core/tensor/kernels/launch_support.hpp"

#include <atomic>
#include <string>

#include "core/cuda/cuda_stream_context.hpp"
#include "core/cuda/memory_pool.hpp"
#include "core/tensor/lazy/lazy_telemetry.hpp"

namespace vnh::core::tensor_ops {
namespace {

std::atomic<std::uint64_t> g_launch_count{0};
std::atomic<bool> g_cub_failure_forced{false};

} // namespace

void record_tensor_kernel_launch(std::uint64_t count) noexcept {
    g_launch_count.fetch_add(count, std::memory_order_relaxed);
    internal::telemetry_record_kernel_launch(count);
}

void reset_tensor_kernel_launch_count() noexcept { g_launch_count.store(0, std::memory_order_relaxed); }

std::uint64_t tensor_kernel_launch_count() noexcept { return g_launch_count.load(std::memory_order_relaxed); }

void set_cub_workspace_failure_for_testing(bool forced) noexcept {
    g_cub_failure_forced.store(forced, std::memory_order_relaxed);
}

bool cub_workspace_failure_is_forced() noexcept { return g_cub_failure_forced.load(std::memory_order_relaxed); }

void* MemoryPoolCudaAllocator::allocate(std::uint64_t bytes, cuda::Stream stream, const char* label) {
    const CudaMemoryPool::LabelGuard booking(label != nullptr ? label : "");
    // Published as live, so that the release path finds the pool even in a process that
    // has not made a device tensor yet.
    (void)live_cuda_memory_pool();
    unretire_stream(stream);
    void* ptr = allocate_cuda_storage(bytes, stream, CudaStorageMode{}, "tensor.storage", "tensor.allocate");
    VNH_CONTRACT(ptr != nullptr, std::string(label != nullptr ? label : "") + " CUDA pool allocation failed");
    return ptr;
}

void TensorCubAllocationHooks::before_allocate(std::string_view /*label*/) {
    VNH_CONTRACT(!cub_workspace_failure_is_forced(), "tensor CUB workspace allocation failure injected");
}

} // namespace vnh::core::tensor_ops
