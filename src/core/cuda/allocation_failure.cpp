#include "core/cuda/allocation_failure.hpp"

#include <fmt/format.h>

namespace vnh::core {

const char* to_string(MemoryDomain domain) noexcept {
    switch (domain) {
    case MemoryDomain::CudaDevice:
        return "cuda-device";
    case MemoryDomain::CudaVmm:
        return "cuda-vmm";
    case MemoryDomain::VulkanDevice:
        return "vulkan-device";
    case MemoryDomain::PinnedHost:
        return "pinned-host";
    case MemoryDomain::PageableHost:
        return "pageable-host";
    }
    return "unknown";
}

std::string format_allocation_failure(const AllocationFailure& failure) {
    const double mib = static_cast<double>(failure.requested_bytes) / 1048576.0;
    return fmt::format("{} out of memory: failed to allocate {:.1f} MiB for '{}' (op '{}', device {}, native {})",
                       to_string(failure.domain), mib, failure.label ? failure.label : "",
                       failure.operation ? failure.operation : "", failure.device, failure.native_status);
}

MemoryAllocationError::MemoryAllocationError(const AllocationFailure& failure)
    : std::runtime_error(format_allocation_failure(failure)), failure_(failure) {}

MemoryAllocationError::~MemoryAllocationError() = default;

} // namespace vnh::core
