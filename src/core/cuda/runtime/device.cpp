// Device and version queries: the host presents itself as one device.

#include <cstdio>
#include <thread>

#include <tbb/info.h>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/cuda/runtime/launch.hpp"
#include "core/cuda/runtime/runtime_internal.hpp"

namespace vnh::cuda {

using namespace internal;

namespace {

constexpr int toolkit_version = 12080;

}  // namespace

Status get_device_count(int* count) noexcept {
    if (count == nullptr) return record(Status::InvalidValue);
    *count = 1;
    return Status::Success;
}

Status get_device(int* device) noexcept {
    if (device == nullptr) return record(Status::InvalidValue);
    *device = host_device_ordinal;
    return Status::Success;
}

Status set_device(int device) noexcept {
    if (device != host_device_ordinal) return record(Status::InvalidDevice);
    return Status::Success;
}

Status get_device_properties(DeviceProp* prop, int device) noexcept {
    if (prop == nullptr) return record(Status::InvalidValue);
    if (device != host_device_ordinal) return record(Status::InvalidDevice);
    DeviceProp p;
    std::snprintf(p.name, sizeof p.name, "%s", "Host device (CPU)");
    p.total_global_mem = device_capacity();
    p.shared_mem_per_block = default_max_dynamic_shared_bytes;
    p.shared_mem_per_block_optin = max_dynamic_shared_bytes_optin;
    p.shared_mem_per_multiprocessor = std::size_t{100} * 1024;
    p.regs_per_block = 65536;
    p.warp_size = 32;
    p.max_threads_per_block = static_cast<int>(max_threads_per_block);
    p.max_threads_dim[0] = static_cast<int>(max_block_dim.x);
    p.max_threads_dim[1] = static_cast<int>(max_block_dim.y);
    p.max_threads_dim[2] = static_cast<int>(max_block_dim.z);
    p.max_grid_size[0] = static_cast<int>(max_grid_dim.x);
    p.max_grid_size[1] = static_cast<int>(max_grid_dim.y);
    p.max_grid_size[2] = static_cast<int>(max_grid_dim.z);
    p.multi_processor_count = static_cast<int>(detail::worker_count());
    p.max_threads_per_multiprocessor = 1536;
    p.major = 8;
    p.minor = 6;
    p.l2_cache_size = 6 * 1024 * 1024;
    p.unified_addressing = 1;
    p.managed_memory = 0;
    p.concurrent_kernels = 1;
    p.async_engine_count = 2;
    p.memory_pools_supported = 1;
    *prop = p;
    return Status::Success;
}

Status runtime_get_version(int* version) noexcept {
    if (version == nullptr) return record(Status::InvalidValue);
    *version = toolkit_version;
    return Status::Success;
}

Status driver_get_version(int* version) noexcept {
    if (version == nullptr) return record(Status::InvalidValue);
    *version = toolkit_version;
    return Status::Success;
}

}  // namespace vnh::cuda
