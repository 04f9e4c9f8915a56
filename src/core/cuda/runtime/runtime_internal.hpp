#pragma once

// Shared internals of the host device runtime (not exported).

#include <cstddef>
#include <cstdint>

#include "core/cuda/runtime/address_space.hpp"
#include "core/cuda/runtime/device_runtime.hpp"

namespace vnh::cuda::internal {

// Stores a failure as the calling thread's last error (NotReady is not an error) and
// returns it, so call sites read `return record(Status::InvalidValue);`.
Status record(Status status) noexcept;

// Device capacity accounting: every device allocation charges its bytes before it
// takes memory and refunds them when the memory is gone.
bool charge_device_bytes(std::size_t bytes) noexcept;
void refund_device_bytes(std::size_t bytes) noexcept;
std::size_t device_capacity() noexcept;

// True when the injected failure picks this allocation.
bool injected_allocation_failure(unsigned kind) noexcept;

SlotArena& device_arena() noexcept;

// Called at synchronisation points: the default pool lets go of cached memory above
// its release threshold.
void release_pool_excess() noexcept;

// Success for the default-stream handles and live streams, InvalidResourceHandle
// otherwise. Does not record the error.
Status validate_stream(Stream stream) noexcept;

inline constexpr int host_device_ordinal = 0;

}  // namespace vnh::cuda::internal
