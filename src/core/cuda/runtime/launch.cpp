// Launch checks, kernel attributes and the per-thread block shared memory.

#include <mutex>
#include <new>
#include <unordered_map>

#include <tbb/info.h>

#include "core/cuda/runtime/launch.hpp"
#include "core/cuda/runtime/no_destructor.hpp"
#include "core/cuda/runtime/runtime_internal.hpp"

namespace vnh::cuda {

using namespace internal;

namespace {

struct KernelAttributes {
    std::mutex mutex;
    std::unordered_map<const void*, std::size_t> max_dynamic_shared;
};

KernelAttributes& kernel_attributes() noexcept {
    static NoDestructor<KernelAttributes> instance;
    return instance.get();
}

struct alignas(256) SharedMemoryBlock {
    std::byte bytes[max_dynamic_shared_bytes_optin];
};

bool within(const Dim3& d, const Dim3& limit) noexcept {
    return d.x <= limit.x && d.y <= limit.y && d.z <= limit.z;
}

}  // namespace

Status func_set_attribute(const void* func, FuncAttribute attr, int value) noexcept {
    if (func == nullptr) return record(Status::InvalidDeviceFunction);
    switch (attr) {
        case FuncAttribute::MaxDynamicSharedMemorySize: {
            if (value < 0 || static_cast<std::size_t>(value) > max_dynamic_shared_bytes_optin) {
                return record(Status::InvalidValue);
            }
            KernelAttributes& k = kernel_attributes();
            std::lock_guard lock(k.mutex);
            try {
                k.max_dynamic_shared[func] = static_cast<std::size_t>(value);
            } catch (const std::bad_alloc&) {
                return record(Status::MemoryAllocation);
            }
            return Status::Success;
        }
        case FuncAttribute::PreferredSharedMemoryCarveout:
            // A hint the host has no use for; CUDA accepts -1 (default) and 0..100 percent.
            return value >= -1 && value <= 100 ? Status::Success : record(Status::InvalidValue);
    }
    return record(Status::InvalidValue);
}

std::size_t func_max_dynamic_shared_bytes(const void* func) noexcept {
    KernelAttributes& k = kernel_attributes();
    std::lock_guard lock(k.mutex);
    const auto it = k.max_dynamic_shared.find(func);
    if (it == k.max_dynamic_shared.end() || it->second < default_max_dynamic_shared_bytes) {
        return default_max_dynamic_shared_bytes;
    }
    return it->second;
}

Status validate_launch(const LaunchConfig& config, const void* func) noexcept {
    const Dim3& g = config.grid;
    const Dim3& b = config.block;
    if (g.count() == 0 || b.count() == 0) return record(Status::InvalidConfiguration);
    if (!within(b, max_block_dim) || b.count() > max_threads_per_block) return record(Status::InvalidConfiguration);
    if (!within(g, max_grid_dim)) return record(Status::InvalidConfiguration);
    if (config.shared_bytes > default_max_dynamic_shared_bytes &&
        config.shared_bytes > func_max_dynamic_shared_bytes(func)) {
        return record(Status::InvalidValue);
    }
    if (const Status st = validate_stream(config.stream); st != Status::Success) return record(st);
    return Status::Success;
}

namespace detail {

std::size_t worker_count() noexcept {
    static const std::size_t count = [] {
        const int n = tbb::info::default_concurrency();
        return n > 0 ? static_cast<std::size_t>(n) : std::size_t{1};
    }();
    return count;
}

void* block_shared_memory(std::size_t bytes) noexcept {
    if (bytes > max_dynamic_shared_bytes_optin) return nullptr;
    thread_local std::unique_ptr<SharedMemoryBlock> block;
    if (!block) {
        try {
            block = std::make_unique_for_overwrite<SharedMemoryBlock>();
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }
    return block->bytes;
}

Status check_launch_stream(Stream stream) noexcept { return record(validate_stream(stream)); }

Status reject(Status status) noexcept { return record(status); }

}  // namespace detail

}  // namespace vnh::cuda
