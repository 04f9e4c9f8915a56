#pragma once

// Services shared by the tensor kernel launchers: the kernel-launch counter, scratch
// buffers from the stream-ordered pool and the CUB-style workspace (size query, allocate,
// run), with a switch that makes workspace allocations fail for failure-path tests.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/contract.hpp"
#include "core/cuda/runtime/device_runtime.hpp"
#include "core/cuda_diagnostics.hpp"
#include "core/cuda_error.hpp"
#include "core/export.hpp"
#include "core/cuda/cuda_diagnostic_format.hpp"
#include "core/tensor/tensor_storage.hpp"

namespace vnh::core {

// Hooks that do nothing before an allocation.
struct NoCudaAllocationHooks {
    static void before_allocate(std::string_view /*label*/) noexcept {}
};

// Owner of one device allocation, released ordered on the stream it was allocated on.
// The pointer is null exactly when the size is 0.
template <class Allocator, class Hooks>
class UniqueCudaAllocation {
public:
    UniqueCudaAllocation() noexcept = default;
    UniqueCudaAllocation(const UniqueCudaAllocation&) = delete;
    UniqueCudaAllocation& operator=(const UniqueCudaAllocation&) = delete;
    UniqueCudaAllocation(UniqueCudaAllocation&& other) noexcept
        : ptr_(std::exchange(other.ptr_, nullptr)), bytes_(std::exchange(other.bytes_, 0)),
          stream_(std::exchange(other.stream_, nullptr)) {}
    UniqueCudaAllocation& operator=(UniqueCudaAllocation&& other) noexcept {
        if (this != &other) {
            reset();
            ptr_ = std::exchange(other.ptr_, nullptr);
            bytes_ = std::exchange(other.bytes_, 0);
            stream_ = std::exchange(other.stream_, nullptr);
        }
        return *this;
    }
    ~UniqueCudaAllocation() { reset(); }

    void allocate(std::uint64_t bytes, cuda::Stream stream, const char* label) {
        VNH_CONTRACT(ptr_ == nullptr, "CUDA allocation already owns memory");
        VNH_CONTRACT(bytes > 0, "CUDA allocation requires a nonzero size");
        Hooks::before_allocate(label);
        void* ptr = Allocator::allocate(bytes, stream, label);
        if (ptr == nullptr) [[unlikely]] {
            detail::assertion_failed(VNH_BOUNDARY_CONTRACT_NAME, "ptr_ != nullptr",
                                     format_null_allocation(label, bytes), VNH_SOURCE_SITE());
        }
        ptr_ = ptr;
        bytes_ = bytes;
        stream_ = stream;
    }

    void reset() noexcept {
        if (ptr_ != nullptr) {
            safe_cuda_pool_deallocate(ptr_, stream_);
        }
        ptr_ = nullptr;
        bytes_ = 0;
        stream_ = nullptr;
    }

    [[nodiscard]] void* get() const noexcept { return ptr_; }
    [[nodiscard]] std::uint64_t size() const noexcept { return bytes_; }
    [[nodiscard]] cuda::Stream stream() const noexcept { return stream_; }

private:
    static std::string format_null_allocation(const char* label, std::uint64_t bytes) {
        return format_cuda_diagnostic("CUDA allocation for '{}' returned null ({} bytes)", label, bytes);
    }

    void* ptr_ = nullptr;
    std::uint64_t bytes_ = 0;
    cuda::Stream stream_ = nullptr;
};

// Scratch memory of one device-algorithm call. `operation(scratch, bytes&)` performs the
// call on the stream; with a null scratch pointer it only reports the size it needs.
template <class Allocation, class Traits>
class CudaCubWorkspace {
public:
    template <class Operation>
    CudaCubWorkspace(std::string_view name, cuda::Stream stream, Operation&& operation) : name_(name) {
        {
            const SourceSite site = VNH_SOURCE_SITE();
            const char* call = "query(nullptr, bytes_)";
            const CudaCheckState state = prepare_cuda_check(call, site, nullptr);
            const cuda::Status status = operation(nullptr, bytes_);
            check(status, state, call, format_cuda_diagnostic("{} workspace query", name_), site);
        }
        VNH_CONTRACT_TEXT(bytes_ > 0, "bytes_ > 0", name_ + " returned an empty workspace for a nonempty operation");
        allocation_.allocate(bytes_, stream, Traits::allocation_label);
    }

    template <class Operation>
    void run(Operation&& operation) {
        const SourceSite site = VNH_SOURCE_SITE();
        const char* call = "operation(allocation_.get(), bytes_)";
        const CudaCheckState state = prepare_cuda_check(call, site, nullptr);
        std::uint64_t bytes = bytes_;
        const cuda::Status status = operation(allocation_.get(), bytes);
        check(status, state, call,
              format_cuda_diagnostic("{} CUB workspace operation: {}", Traits::component, name_), site);
    }

    [[nodiscard]] std::uint64_t bytes() const noexcept { return bytes_; }
    [[nodiscard]] void* data() const noexcept { return allocation_.get(); }

private:
    static void check(cuda::Status status, const CudaCheckState& state, const char* call, const std::string& message,
                      const SourceSite& site) {
        record_cuda_breadcrumb(call, site.file, site.line, nullptr, 0, 0, 0);
        if (is_cuda_success(status) && !cuda_sync_debug_enabled()) {
            return;
        }
        const CudaCheckCompletion completion = complete_cuda_check(status, state);
        if (is_cuda_success(completion.status)) {
            return;
        }
        report_cuda_check_failure(completion, state, call, message, site);
    }

    std::string name_;
    std::uint64_t bytes_ = 0;
    Allocation allocation_;
};

namespace tensor_ops {

// Adds `count` to the launch counter and to the lazy telemetry's kernel count.
VNH_CORE_API void record_tensor_kernel_launch(std::uint64_t count) noexcept;
// Zeroes the launch counter only; the telemetry keeps its count.
VNH_CORE_API void reset_tensor_kernel_launch_count() noexcept;
[[nodiscard]] VNH_CORE_API std::uint64_t tensor_kernel_launch_count() noexcept;

// While set, every tensor workspace allocation is a contract failure. Tests only.
VNH_CORE_API void set_cub_workspace_failure_for_testing(bool forced) noexcept;
[[nodiscard]] VNH_CORE_API bool cub_workspace_failure_is_forced() noexcept;

// Stateless allocator over the tensor memory pool, booked under the caller's label.
struct VNH_CORE_API MemoryPoolCudaAllocator {
    [[nodiscard]] static void* allocate(std::uint64_t bytes, cuda::Stream stream, const char* label);
};

struct VNH_CORE_API TensorCubAllocationHooks {
    static void before_allocate(std::string_view label);
};

struct TensorCubWorkspaceTraits {
    static constexpr const char* component = "tensor";
    static constexpr const char* allocation_label = "tensor.cub_workspace";
};

// Plain pool-backed buffer for small one-off device scratch; the failure switch does not reach it.
using PoolCudaBuffer = UniqueCudaAllocation<MemoryPoolCudaAllocator, NoCudaAllocationHooks>;
using TensorCubWorkspace = CudaCubWorkspace<UniqueCudaAllocation<MemoryPoolCudaAllocator, TensorCubAllocationHooks>,
                                            TensorCubWorkspaceTraits>;

} // namespace tensor_ops
} // namespace vnh::core
