#pragma once

// The CUDA driver version as the GPU preflight reports it. On the host device runtime
// the "driver" is the runtime itself and reports the toolkit version it emulates.

#include <cstdint>

#include "core/export.hpp"

namespace vnh::core {

struct CudaVersionInfo {
    std::int32_t driver_version = 0;  // 1000 * major + 10 * minor, e.g. 12080
    std::int32_t major = 0;
    std::int32_t minor = 0;
    bool meets_minimum = false;       // at least CUDA 12.8
    bool query_failed = false;        // then major, minor and meets_minimum are 0 and false
};

inline constexpr std::int32_t kMinimumCudaDriverVersion = 12080;

// Fields derived from a driver version number.
[[nodiscard]] VNH_CORE_API CudaVersionInfo cuda_version_info_from(std::int32_t driver_version) noexcept;

[[nodiscard]] VNH_CORE_API CudaVersionInfo check_cuda_version() noexcept;

} // namespace vnh::core
