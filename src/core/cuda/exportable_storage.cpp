#include "core/cuda/exportable_storage.hpp"

namespace vnh::core {

namespace {
constexpr std::uint64_t kFallbackGranularity = std::uint64_t{2} << 20;
} // namespace

std::uint64_t exportable_allocation_granularity(int device) noexcept {
    cuda::MemAllocationProp prop{};
    prop.type = cuda::MemAllocationType::Pinned;
    prop.location.type = cuda::MemLocationType::Device;
    prop.location.id = device;
    prop.requested_handle_types = exportable_handle_type;
    std::size_t granularity = 0;
    if (cuda::mem_get_allocation_granularity(&granularity, &prop, cuda::MemAllocationGranularityFlags::Minimum) !=
            cuda::DriverStatus::Success ||
        granularity == 0) {
        return kFallbackGranularity;
    }
    return granularity;
}

} // namespace vnh::core
