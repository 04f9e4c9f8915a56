#include "core/tensor/kernels/prior_resample.hpp"

#include "core/cuda/runtime/launch.hpp"
#include "core/cuda_diagnostics.hpp"

namespace vnh::core::tensor_ops {

void launch_prior_resample(const float* src, float* dst, const PriorResamplePass& pass, cuda::Stream stream) {
    const std::uint64_t count = pass.planes * static_cast<std::uint64_t>(pass.out_width) *
                                static_cast<std::uint64_t>(pass.out_height);
    if (count == 0) return;
    (void)cuda::launch_index(cuda::config_for(count, 256, stream),
                             [pass, src, dst](std::size_t i) { prior_resample_kernel(pass, src, dst, i); });
    VNH_CUDA_LAUNCH_CHECK(stream, "Prior resample kernel launch");
}

} // namespace vnh::core::tensor_ops
