#pragma once

// The process-wide authority on running out of memory. For now it only answers the two
// questions the allocation path asks: whether a simulated failure should be injected
// (never) and whether a relief round makes a retry worthwhile (never).

#include <cstdint>

#include "core/export.hpp"
#include "core/cuda/allocation_failure.hpp"

namespace vnh::core {

// Where a pressure episode was started.
enum class PressureContext : std::uint8_t {
    Allocation = 0, // tensor storage allocation
    Frame = 1,      // the viewer after a failed frame
};

class VNH_CORE_API MemoryPressureCoordinator {
public:
    static MemoryPressureCoordinator& instance();

    MemoryPressureCoordinator(const MemoryPressureCoordinator&) = delete;
    MemoryPressureCoordinator& operator=(const MemoryPressureCoordinator&) = delete;

    // True when the next allocation of `bytes` in `domain` must fail as if out of memory.
    [[nodiscard]] bool probe_should_fail(MemoryDomain domain, std::uint64_t bytes) const noexcept;

    // Tries to free memory after `failure`; true when the caller should retry once.
    [[nodiscard]] bool relieve_and_should_retry(const AllocationFailure& failure, PressureContext context) noexcept;

private:
    MemoryPressureCoordinator() = default;
    ~MemoryPressureCoordinator() = default;
};

} // namespace vnh::core
