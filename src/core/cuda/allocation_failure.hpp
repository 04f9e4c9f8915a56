#pragma once

// The kinds of memory an allocation can concern, the record of one failed allocation,
// and the exception thrown when an allocation runs out of memory.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/export.hpp"

namespace vnh::core {

enum class MemoryDomain : std::uint8_t {
    CudaDevice = 0,
    CudaVmm = 1,
    VulkanDevice = 2,
    PinnedHost = 3,
    PageableHost = 4,
};

// "cuda-device", "cuda-vmm", "vulkan-device", "pinned-host", "pageable-host"; any
// other value is "unknown". Never null.
VNH_CORE_API const char* to_string(MemoryDomain domain) noexcept;

// Device heaps are the domains whose free memory the device reports.
constexpr bool is_device_heap(MemoryDomain domain) noexcept {
    return static_cast<std::uint8_t>(domain) < 3;
}

struct AllocationFailure {
    MemoryDomain domain = MemoryDomain::CudaDevice;
    std::uint64_t requested_bytes = 0;
    std::uint64_t alignment = 0;         // 0 when none was asked for
    std::int32_t device = -1;            // -1 when unknown
    cuda::Stream stream = nullptr;
    const char* label = nullptr;         // static text, may be null
    const char* operation = nullptr;     // static text, may be null
    std::int64_t native_status = 0;      // a CUDA status for the CUDA domains
};

// "{domain} out of memory: failed to allocate {MiB:.1f} MiB for '{label}' (op '{operation}',
// device {device}, native {native})"; null texts print as empty.
VNH_CORE_API std::string format_allocation_failure(const AllocationFailure& failure);

class VNH_CORE_API MemoryAllocationError : public std::runtime_error {
public:
    explicit MemoryAllocationError(const AllocationFailure& failure);
    MemoryAllocationError(const MemoryAllocationError&) = default;
    MemoryAllocationError(MemoryAllocationError&&) = default;
    MemoryAllocationError& operator=(const MemoryAllocationError&) = default;
    MemoryAllocationError& operator=(MemoryAllocationError&&) = default;
    ~MemoryAllocationError() override;

    [[nodiscard]] MemoryDomain domain() const noexcept { return failure_.domain; }
    [[nodiscard]] const AllocationFailure& failure() const noexcept { return failure_; }
    [[nodiscard]] std::uint64_t requested_bytes() const noexcept { return failure_.requested_bytes; }

private:
    AllocationFailure failure_;
};

} // namespace vnh::core
