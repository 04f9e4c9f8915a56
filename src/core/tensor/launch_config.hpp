#pragma once

// Launch sizing of the element-wise launchers: the properties of device 0, read once
// per process, and the grid rule that caps a launch at what the device keeps resident.
// Kernels launched with such a grid cover their work with grid-stride loops.

#include <cstddef>
#include <cstdint>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/export.hpp"

namespace vnh::core {

struct GPUConfig {
    std::int32_t device_id = 0;
    std::int32_t sm_count = 0;
    std::int32_t max_threads_per_sm = 0;
    std::int32_t max_threads_per_block = 0;
    std::int32_t shared_mem_per_block = 0;  // bytes
    std::int32_t warp_size = 32;
    std::int32_t compute_capability = 0;  // major * 100 + minor * 10 (8.6 -> 860)

    // The record used when device 0 cannot be queried: a conservative data-centre part.
    [[nodiscard]] static constexpr GPUConfig fallback() noexcept {
        return GPUConfig{0, 108, 2048, 1024, 49152, 32, 800};
    }

    // The process-wide record, queried from device 0 on the first call. Never fails: a
    // failed query is reported once and the fallback record is kept for the process.
    [[nodiscard]] VNH_CORE_API static const GPUConfig& get();

    friend constexpr bool operator==(const GPUConfig&, const GPUConfig&) noexcept = default;
};

using DevicePropertiesQuery = cuda::Status (*)(cuda::DeviceProp* prop, int device) noexcept;

// Builds a record from one query of device 0; get() uses the runtime's query. A failed
// query is reported (report-and-continue) and yields GPUConfig::fallback().
[[nodiscard]] VNH_CORE_API GPUConfig query_gpu_config(DevicePropertiesQuery query);

// The record's fields for a successful query.
[[nodiscard]] VNH_CORE_API GPUConfig gpu_config_from_properties(const cuda::DeviceProp& prop) noexcept;

// Blocks of block_size threads for work_items items: ceil(work / block) capped at
// sm_count * max_threads_per_sm / block_size. 0 for no work; callers raise it to 1.
// block_size must be positive.
[[nodiscard]] VNH_CORE_API int optimal_grid_size(std::size_t work_items, int block_size, const GPUConfig& config);
[[nodiscard]] VNH_CORE_API int optimal_grid_size(std::size_t work_items, int block_size);

}  // namespace vnh::core
