#include "core/image_io/cuda_version.hpp"

#include "core/cuda/runtime/device_runtime.hpp"

namespace vnh::core {

CudaVersionInfo cuda_version_info_from(std::int32_t driver_version) noexcept {
    CudaVersionInfo info;
    info.driver_version = driver_version;
    info.major = driver_version / 1000;
    info.minor = (driver_version % 1000) / 10;
    info.meets_minimum = driver_version >= kMinimumCudaDriverVersion;
    return info;
}

CudaVersionInfo check_cuda_version() noexcept {
    int version = 0;
    if (cuda::driver_get_version(&version) != cuda::Status::Success) {
        CudaVersionInfo failed;
        failed.query_failed = true;
        return failed;
    }
    return cuda_version_info_from(version);
}

} // namespace vnh::core
