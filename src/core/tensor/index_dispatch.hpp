#pragma once

// The one way tensor code runs an index kernel where a tensor lives. Kernels are plain
// functions of an index (VNH_HOST_DEVICE, no exceptions), written once for both devices:
//   - Device::CUDA: a launch of the host device's index form on `stream`, with the
//     device's flush-to-zero and denormals-are-zero, then the launch check under `label`;
//   - Device::CPU: the same chunking on the pool in exact IEEE arithmetic, so host
//     tensors never see device rounding.
// `work` is the number of elements one index handles (1 for element kernels; a row's
// length for row kernels; a task's share for chunked folds): chunks are sized in work,
// so the grain rule is the launcher's and lives in one place. Which chunk runs on which
// thread never changes what an index writes, so results do not depend on thread count.

#include <cstdint>
#include <source_location>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/cuda/runtime/launch.hpp"
#include "core/cuda_diagnostics.hpp"
#include "core/logger/logger.hpp"
#include "core/tensor/dtype.hpp"

namespace vnh::core::tensor_ops {

template <class Kernel>
void for_each_index(Device device, cuda::Stream stream, std::uint64_t count, const Kernel& kernel, const char* label,
                    std::uint64_t work = 1, const SourceSite& site = SourceSite::from(std::source_location::current())) {
    if (count == 0) return;
    if (device == Device::CUDA) {
        (void)cuda::launch_elements(count, kernel, stream, work);
        cuda_launch_check(stream, label, site);
        return;
    }
    cuda::host_for_each(count, kernel, work);
}

// Host memory only (no tensor device to choose by).
template <class Kernel>
void for_each_host_index(std::uint64_t count, const Kernel& kernel, std::uint64_t work = 1) {
    cuda::host_for_each(count, kernel, work);
}

} // namespace vnh::core::tensor_ops
