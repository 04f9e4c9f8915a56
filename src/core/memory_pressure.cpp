#include "core/memory_pressure.hpp"

namespace vnh::core {

MemoryPressureCoordinator& MemoryPressureCoordinator::instance() {
    static MemoryPressureCoordinator coordinator;
    return coordinator;
}

bool MemoryPressureCoordinator::probe_should_fail(MemoryDomain, std::uint64_t) const noexcept {
    return false;
}

bool MemoryPressureCoordinator::relieve_and_should_retry(const AllocationFailure&, PressureContext) noexcept {
    return false;
}

} // namespace vnh::core
