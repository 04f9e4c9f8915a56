#include "core/tensor/launch_config.hpp"

#include <algorithm>
#include <limits>

#include "core/contract.hpp"
#include "core/cuda_error.hpp"

namespace vnh::core {

GPUConfig gpu_config_from_properties(const cuda::DeviceProp& prop) noexcept {
    GPUConfig config;
    config.device_id = 0;
    config.sm_count = prop.multi_processor_count;
    config.max_threads_per_sm = prop.max_threads_per_multiprocessor;
    config.max_threads_per_block = prop.max_threads_per_block;
    config.shared_mem_per_block = static_cast<std::int32_t>(prop.shared_mem_per_block);
    config.warp_size = prop.warp_size;
    config.compute_capability = prop.major * 100 + prop.minor * 10;
    return config;
}

GPUConfig query_gpu_config(DevicePropertiesQuery query) {
    cuda::DeviceProp prop;
    // Device 0 whatever device is current: the launchers size grids for one device.
    const cuda::Status status = query(&prop, 0);
    if (status == cuda::Status::Success) {
        return gpu_config_from_properties(prop);
    }
    ensure_cuda_success(status, "cudaGetDeviceProperties(tensor GPU configuration)",
                        "device=0, fallback=conservative defaults", VNH_SOURCE_SITE(),
                        CudaFailureDisposition::Report);
    return GPUConfig::fallback();
}

const GPUConfig& GPUConfig::get() {
    // Function-local static: concurrent first callers wait for one query; a report that
    // unwinds leaves it uninitialised so that the next call tries again.
    static const GPUConfig config = query_gpu_config(&cuda::get_device_properties);
    return config;
}

int optimal_grid_size(std::size_t work_items, int block_size, const GPUConfig& config) {
    VNH_CONTRACT(block_size > 0, "Launch block size must be positive");
    if (work_items == 0) return 0;
    const auto block = static_cast<std::uint64_t>(block_size);
    // Work beyond the signed 32-bit block range saturates; the cap is far below it anyway.
    const std::uint64_t blocks = work_items / block + (work_items % block != 0 ? 1 : 0);
    const auto blocks32 = static_cast<std::int64_t>(
        std::min<std::uint64_t>(blocks, static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())));
    // Resident-thread capacity in 64 bits so that large devices cannot overflow the product.
    const std::int64_t resident =
        static_cast<std::int64_t>(config.sm_count) * static_cast<std::int64_t>(config.max_threads_per_sm);
    const std::int64_t cap = std::clamp<std::int64_t>(resident / block_size, 0, std::numeric_limits<std::int32_t>::max());
    return static_cast<int>(std::min(blocks32, cap));
}

int optimal_grid_size(std::size_t work_items, int block_size) {
    return optimal_grid_size(work_items, block_size, GPUConfig::get());
}

}  // namespace vnh::core
