#include "core/tensor/kernels/matmul.hpp"

#include "core/cuda/runtime/launch.hpp"
#include "core/cuda_diagnostics.hpp"

namespace vnh::core::tensor_ops {

void launch_matmul(const float* left, const float* right, float* out, const MatmulShape& shape, cuda::Stream stream) {
    if (shape.outputs() == 0) return;
    (void)cuda::launch_elements(
        shape.outputs(), [shape, left, right, out](std::size_t i) { matmul_kernel(shape, left, right, out, i); },
        stream, shape.inner == 0 ? 1 : shape.inner);
    VNH_CUDA_LAUNCH_CHECK(stream, "tensor.matmul");
}

void host_matmul(const float* left, const float* right, float* out, const MatmulShape& shape) {
    cuda::host_for_each(
        shape.outputs(), [shape, left, right, out](std::size_t i) { matmul_kernel(shape, left, right, out, i); },
        shape.inner == 0 ? 1 : shape.inner);
}

} // namespace vnh::core::tensor_ops
