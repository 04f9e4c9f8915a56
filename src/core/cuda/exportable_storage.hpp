#pragma once

// Exportable device blocks: one virtual address range reserved once, backed by physical
// chunks that another graphics API can import through a shareable handle, so that device
// addresses stay put while the block grows.
//
// Only the block record and the granularity query live here so far; reserving and
// committing blocks are not built yet.

#include <cstdint>
#include <memory>
#include <vector>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/export.hpp"

namespace vnh::core {

// Chunks are exported as POSIX file descriptors: the only shareable handle type the Linux
// driver interface (and the host device) offers.
inline constexpr cuda::MemAllocationHandleType exportable_handle_type =
    cuda::MemAllocationHandleType::PosixFileDescriptor;

// A committed chunk of a block, in increasing offset order within the block.
struct ExportableChunk {
    std::uint64_t offset = 0;          // from the start of the reservation
    std::uint64_t size = 0;
    int shareable_fd = -1;             // the chunk's exported handle; -1 when not exported
    std::uint64_t allocation_size = 0; // equals size
};

struct ExportableBlock {
    cuda::DevicePtr device_ptr = 0;    // start of the reservation
    std::uint64_t reserved_bytes = 0;  // size of the reserved address range
    std::uint64_t committed_bytes = 0; // sum of the chunk sizes
    std::vector<ExportableChunk> chunks;
    // Whatever releases the reservation and its chunks when the last block reference goes.
    std::shared_ptr<void> owner;
};

// The driver's minimum allocation granularity for pinned device memory on `device` that is
// shareable with exportable_handle_type; 2 MiB when the query fails or reports 0.
[[nodiscard]] VNH_CORE_API std::uint64_t exportable_allocation_granularity(int device) noexcept;

} // namespace vnh::core
